"""Counting the runtime's threads (named "quorvelin") of this process, for the tests and the
benches: now, and the most seen at once while a block runs."""

import os
import threading
import time


def count():
    """How many threads of this process are the runtime's."""
    found = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                found += comm.read().strip() == "quorvelin"
        except OSError:
            pass  # ended meanwhile
    return found


class Peak:
    """Samples the count every `every` seconds while it lives; `most` is the largest seen."""

    def __init__(self, every=0.003):
        self.most = count()
        self._every = every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._stop.is_set():
            self.most = max(self.most, count())
            time.sleep(self._every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)
