"""Python code that takes its time on a runtime thread freezes no other port.

A done-callback registered with no loop running runs on a thread of the runtime's callback
pool, never on the worker that completed its Future (the reactor worker for a pty read woken by
readiness, the task worker for a loop:// read woken from a plain thread). What does run on that
worker is the hand-over of a result to an awaiting loop, which a loop of one's own may make
take its time. While either sleeps, or while a burst of callbacks runs, every other port still
wakes and times out promptly.
"""

import asyncio
import os
import threading
import time

import pytest

import quorvelin
from quorvelin import aio
from pty_support import PtyPair, pty_pair

HOLD = 3.0       # how long a held worker stays busy unless the test lets it go
MARGIN = 0.4     # what a held worker may add to a probe's time alone: a helper thread that
                 # came late would not make it
PROMPTLY = HOLD / 2  # what a callback's wait for another port may take: a deadlock takes HOLD
TIMEOUT = 0.2    # the probes' own timeouts


def thread_name():
    with open("/proc/thread-self/comm") as comm:
        return comm.read().strip()


class Completions:
    """Reads on ports whose completion runs on the named worker, each with a done-callback:
    pty reads woken by readiness for the reactor worker, loop:// reads fed from a plain thread
    for the task worker."""

    def __init__(self, which, callbacks):
        self.which = which
        self.ptys = [PtyPair() for _ in callbacks] if which == "reactor worker" else []
        names = [pty.name for pty in self.ptys] or ["loop://"] * len(callbacks)
        self.ports = [aio.Serial(name) for name in names]
        self.futures = [port.read(1) for port in self.ports]
        for future, callback in zip(self.futures, callbacks):
            future.add_done_callback(callback)

    def complete(self):
        """Completes them all, in order, at once."""
        if self.ptys:
            for pty in self.ptys:
                pty.feed(b"x")
        else:
            def feed():
                for port in self.ports:
                    port.write(b"x").wait(5)
            threading.Thread(target=feed).start()

    def close(self):
        for port in self.ports:
            port.close()
        for pty in self.ptys:
            pty.close()


def short_callback_first(which):
    """A callback shorter than the time that brings a helper thread, right before the held one."""
    return [lambda _future: spin(0.002)]


def blocking_call_in_an_earlier_callback(which):
    """An earlier callback on the same worker made a blocking call, and has ended."""
    done = threading.Event()

    def callback(_future):
        with quorvelin.serial_for_url("loop://", timeout=0.05) as port:
            port.read(1)
        done.set()

    earlier = Completions(which, [callback])
    earlier.complete()
    assert done.wait(5), "the earlier callback never ended"
    time.sleep(0.3)  # the helper thread that its blocking call brought has gone again
    earlier.close()
    return []


class Hold:
    """A runtime thread held in Python code until released, for as long as it lives in a `with`."""

    def __init__(self, which):
        self.which = which
        self.started = threading.Event()
        self.release = threading.Event()
        self.ended = threading.Event()
        self.on = None

    def hold(self, *_args):
        """Holds the calling thread: a done-callback, or code a completion runs."""
        self.on = thread_name()
        self.started.set()
        self.release.wait(HOLD)
        self.ended.set()

    def wait_for_the_hold(self, what):
        assert self.started.wait(5), f"the {what} never ran"
        assert self.on == "quorvelin", f"the {what} runs on a runtime thread"

    def let_go(self):
        self.release.set()
        assert self.ended.wait(5)

    def still_busy(self):
        return not self.ended.is_set()


class HeldWorker(Hold):
    """Completes a read whose done-callback then holds its thread until released; `before`
    sets up what happened on that worker first and gives callbacks to run right ahead of it."""

    def __init__(self, which, before=None):
        super().__init__(which)
        self.before = before

    def __enter__(self):
        ahead = self.before(self.which) if self.before else []
        self.completions = Completions(self.which, [*ahead, self.hold])
        self.completions.complete()
        self.wait_for_the_hold("held callback")
        return self

    def __exit__(self, *exc):
        self.let_go()
        self.completions.close()


class HoldingLoop(asyncio.SelectorEventLoop):
    """An event loop whose first thread-safe scheduling from another thread (the hand-over of a
    result, on the worker that completes the awaited Future) holds that thread until released."""

    def __init__(self, holder):
        super().__init__()
        self.holder = holder
        self.held = False

    def call_soon_threadsafe(self, callback, *args, context=None):
        if not self.held and threading.get_ident() != self.holder.loop_thread:
            self.held = True
            self.holder.hold()
        return super().call_soon_threadsafe(callback, *args, context=context)


class HeldByHandOver(Hold):
    """Completes a read awaited on a HoldingLoop: handing it the result holds the completing
    worker itself until released."""

    loop_thread = None

    def __enter__(self):
        if self.which == "task worker":
            self.pty = None
            self.port = aio.Serial("loop://")
        else:
            self.pty = PtyPair()
            self.port = aio.Serial(self.pty.name)
        future = self.port.read(1)
        loop = HoldingLoop(self)
        awaited = threading.Event()

        async def awaiting():
            awaiting_task = asyncio.ensure_future(future)
            await asyncio.sleep(0)  # the task awaits the read by now
            awaited.set()
            return await awaiting_task

        def run():
            self.loop_thread = threading.get_ident()
            try:
                loop.run_until_complete(asyncio.wait_for(awaiting(), HOLD + 5))
            finally:
                loop.close()

        self.runner = threading.Thread(target=run)
        self.runner.start()
        assert awaited.wait(5), "the loop never awaited the read"
        if self.pty is None:
            threading.Thread(target=self.port.write, args=(b"x",)).start()
        else:
            self.pty.feed(b"x")
        self.wait_for_the_hold("hand-over")
        return self

    def __exit__(self, *exc):
        self.let_go()
        self.runner.join(HOLD + 5)
        self.port.close()
        if self.pty is not None:
            self.pty.close()


def spin(seconds):
    """Computes for `seconds`: a callback that never waits in a way the runtime could see."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


BURST = 400        # short callbacks in a burst ...
BRIEF = 0.004      # ... each shorter than the time that brings a helper thread, on each of the
RUNNERS = min(32, len(os.sched_getaffinity(0)) + 4)  # threads that run callbacks at once


class Burst:
    """Completes BURST reads at once whose callbacks each compute for BRIEF on each of the
    threads that run them at once: far longer in all than any probe may take."""

    def __init__(self, which):
        self.done = threading.Semaphore(0)
        self.count = 0
        self.lock = threading.Lock()
        self.completions = Completions(which, [self.callback] * BURST)

    def callback(self, _future):
        spin(BRIEF * RUNNERS)
        with self.lock:
            self.count += 1
        self.done.release()

    def __enter__(self):
        self.completions.complete()
        return self

    def __exit__(self, *exc):
        for _ in range(BURST):
            assert self.done.acquire(timeout=30), "the burst never ended"
        self.completions.close()

    def still_busy(self):
        with self.lock:
            return self.count < BURST


def blocking_read_times_out():
    with pty_pair() as pty, quorvelin.Serial(pty.name, timeout=TIMEOUT) as port:
        assert port.read(1) == b""


def blocking_read_gets_data_that_comes_later():
    with pty_pair() as pty, quorvelin.Serial(pty.name, timeout=HOLD) as port:
        threading.Timer(0.1, pty.feed, (b"d",)).start()  # after the inline attempt's 50 ms
        assert port.read(1) == b"d"


def aio_read_gets_data_that_comes_later():
    with pty_pair() as pty:
        port = aio.Serial(pty.name)
        future = port.read(1)
        time.sleep(0.05)
        pty.feed(b"d")
        assert future.wait(HOLD) == b"d"
        port.close()


def aio_read_times_out_on_a_pty():
    with pty_pair() as pty:
        port = aio.Serial(pty.name, timeout=TIMEOUT)
        assert port.read(1).wait(HOLD) == b""
        port.close()


def aio_read_times_out_on_loop():
    port = aio.Serial("loop://", timeout=TIMEOUT)
    assert port.read(1).wait(HOLD) == b""
    port.close()


def loop_wakes_loop():
    port = aio.Serial("loop://")
    future = port.read(1)
    time.sleep(0.05)
    writer = threading.Thread(target=lambda: port.write(b"w").wait(HOLD))
    writer.start()
    assert future.wait(HOLD) == b"w"
    writer.join(HOLD)
    port.close()


def assert_prompt_while(busy, probe, what):
    """Times `probe` alone, then inside `busy`, which must still be busy when it ends: there it
    may take at most MARGIN more."""
    started = time.monotonic()
    probe()
    alone = time.monotonic() - started
    with busy:
        started = time.monotonic()
        probe()
        took = time.monotonic() - started
        assert busy.still_busy(), "the worker was let go before the probe ended: it proves nothing"
    assert took < alone + MARGIN, f"{probe.__name__} took {took:.2f} s {what}, {alone:.2f} s alone"


PROBES = [
    blocking_read_times_out,
    blocking_read_gets_data_that_comes_later,
    aio_read_gets_data_that_comes_later,
    aio_read_times_out_on_a_pty,
    aio_read_times_out_on_loop,
    loop_wakes_loop,
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("holder", [HeldWorker, HeldByHandOver], ids=["done-callback", "hand-over"])
@pytest.mark.parametrize("which", ["reactor worker", "task worker"])
@pytest.mark.parametrize("probe", PROBES, ids=lambda probe: probe.__name__)
def test_a_held_worker_delays_no_other_port(holder, which, probe):
    assert_prompt_while(holder(which), probe, f"while the {which} was held")


@pytest.mark.timeout(30)
@pytest.mark.parametrize("which", ["reactor worker", "task worker"])
@pytest.mark.parametrize("before", [short_callback_first, blocking_call_in_an_earlier_callback],
                         ids=lambda before: before.__name__)
def test_a_held_worker_delays_no_other_port_whatever_ran_on_it_first(which, before):
    assert_prompt_while(HeldWorker(which, before), aio_read_gets_data_that_comes_later,
                        f"while the {which} was held")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("which", ["reactor worker", "task worker"])
@pytest.mark.parametrize("probe", [blocking_read_times_out, aio_read_gets_data_that_comes_later, aio_read_times_out_on_loop],
                         ids=lambda probe: probe.__name__)
def test_a_burst_of_short_callbacks_delays_no_other_port(which, probe):
    """The callbacks of a burst of completions run beside the other ports' readiness, timers
    and tasks: run in turn ahead of them on the worker, as they once were, they held every
    other port for the whole burst, each too short to bring a helper thread."""
    assert_prompt_while(Burst(which), probe, f"behind a burst on the {which}")


@pytest.mark.timeout(30)
@pytest.mark.parametrize("which", ["reactor worker", "task worker"])
def test_a_callback_added_once_the_future_is_done_runs_after_those_added_before(which):
    """The callbacks added before completion may still wait for a thread of the callback pool,
    behind a burst of others: one added once the Future is done runs after them."""
    order = []
    ran = threading.Semaphore(0)

    def one_of_the_burst(_future):
        spin(0.003)
        ran.release()

    added_before = lambda _future: order.append("added before")  # noqa: E731
    completions = Completions(which, [*[one_of_the_burst] * 30, added_before])
    try:
        target = completions.futures[-1]
        completions.complete()
        deadline = time.monotonic() + 10
        while not target.done():
            assert time.monotonic() < deadline, "the read never completed"
        target.add_done_callback(lambda _future: order.append("added once done"))
        while len(order) < 2:
            assert time.monotonic() < deadline, f"the callbacks never both ran: {order}"
            time.sleep(0.001)
        assert order == ["added before", "added once done"]
    finally:
        for _ in range(30):
            ran.acquire(timeout=10)
        completions.close()


def wait_in_the_callback(other):
    return other.read(1).wait(HOLD)


def run_a_loop_in_the_callback(other):
    async def read():
        return await other.read(1)

    return asyncio.run(asyncio.wait_for(read(), HOLD))


@pytest.mark.timeout(30)
@pytest.mark.parametrize("wait", [run_a_loop_in_the_callback, wait_in_the_callback], ids=lambda w: w.__name__)
def test_a_callback_that_waits_for_another_ports_read_sees_it_finish(wait):
    with pty_pair() as first, pty_pair() as second:
        port = aio.Serial(first.name)
        other = aio.Serial(second.name)
        outcome = {}
        done = threading.Event()

        def callback(_future):
            started = time.monotonic()
            try:
                outcome["value"] = wait(other)
            except BaseException as error:  # reported below, on the test's thread
                outcome["value"] = error
            outcome["took"] = time.monotonic() - started
            done.set()

        port.read(1).add_done_callback(callback)
        first.feed(b"x")
        time.sleep(0.1)  # the callback waits by now
        second.feed(b"y")
        assert done.wait(HOLD + 5)
        port.close()
        other.close()
    assert outcome["value"] == b"y"
    assert outcome["took"] < PROMPTLY


@pytest.mark.timeout(60)
@pytest.mark.parametrize("wait", [run_a_loop_in_the_callback, wait_in_the_callback], ids=lambda w: w.__name__)
def test_callbacks_on_both_workers_that_wait_for_other_ports_see_them_finish(wait):
    """Both workers busy at the same moment, each in a callback that waits for another port's
    read (awaiting it in a loop, or Future.wait()): waiting brings a helper thread in at once,
    so neither callback waits for the other to end."""
    for _ in range(3):
        with pty_pair() as first, pty_pair() as second, pty_pair() as third:
            on_reactor = aio.Serial(first.name)  # completed by readiness: the reactor worker
            on_tasks = aio.Serial("loop://")     # completed from a plain thread: the task worker
            others = [aio.Serial(second.name), aio.Serial(third.name)]
            both_in = threading.Barrier(2)
            outcomes = []
            done = threading.Semaphore(0)

            def callback_awaiting(other):
                def callback(_future):
                    try:
                        both_in.wait(HOLD)
                        started = time.monotonic()
                        value = wait(other)
                        outcomes.append((thread_name(), threading.get_native_id(), value, time.monotonic() - started))
                    except BaseException as error:  # reported below, on the test's thread
                        outcomes.append((thread_name(), threading.get_native_id(), error, None))
                    done.release()
                return callback

            on_reactor.read(1).add_done_callback(callback_awaiting(others[0]))
            on_tasks.read(1).add_done_callback(callback_awaiting(others[1]))
            writer = threading.Thread(target=lambda: on_tasks.write(b"x").wait(HOLD))
            first.feed(b"x")
            writer.start()
            time.sleep(0.1)  # both callbacks await their loops by now
            second.feed(b"a")
            third.feed(b"b")
            assert done.acquire(timeout=HOLD + 5) and done.acquire(timeout=HOLD + 5)
            writer.join(HOLD)
            for port in [on_reactor, on_tasks, *others]:
                port.close()
        values = [outcome[2] for outcome in outcomes]
        assert all(isinstance(value, bytes) for value in values), outcomes
        assert sorted(values) == [b"a", b"b"], outcomes
        assert {outcome[0] for outcome in outcomes} == {"quorvelin"}
        assert len({outcome[1] for outcome in outcomes}) == 2, "both callbacks ran on one thread"
        assert all(outcome[3] < PROMPTLY for outcome in outcomes), outcomes
