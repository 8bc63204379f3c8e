"""Child programs that exit while done-callbacks run on the runtime's threads, for the exit tests
and the exit check under bench/. Each is the source of a whole program, run with the interpreter
under test; `run` starts one and reports how it ended."""

import subprocess
import sys
import textwrap
import time

# A callback held for good, in each way a callback may wait: the interpreter's exit must not
# wait for it beyond its short bound.
HELD = {
    "sleep": "time.sleep(3600)",
    "spin": "while True: pass",
    "blocking read": "quorvelin.Serial('loop://').read(1)",
    "event": "threading.Event().wait()",
}

# How the program ends once the callback is held, and the status that must come of it.
ENDINGS = {
    "sys.exit(5)": ("sys.exit(5)", 5),
    "uncaught exception": ("raise RuntimeError('the program ends here')", 1),
}


def held_callback(held, ending):
    return textwrap.dedent(f"""
        import sys, threading, time
        import quorvelin
        from quorvelin import aio

        started = threading.Event()

        def callback(_future):
            started.set()
            {HELD[held]}

        port = aio.Serial("loop://")
        port.read(1).add_done_callback(callback)
        port.write(b"x")
        assert started.wait(10), "the callback never began"
        print("exiting at", time.monotonic(), flush=True)
        {ENDINGS[ending][0]}
    """)


# A callback under way at the exit ends before the teardown; the one added after it on the same
# Future, not begun yet, never begins.
UNDER_WAY = textwrap.dedent("""
    import sys, threading, time
    from quorvelin import aio

    started = threading.Event()

    def first(_future):
        started.set()
        time.sleep(0.2)
        print("first ended", flush=True)

    port = aio.Serial("loop://")
    future = port.read(1)
    future.add_done_callback(first)
    future.add_done_callback(lambda _future: print("second began", flush=True))
    port.write(b"x")
    assert started.wait(10), "the callback never began"
    sys.exit(5)
""")


def burst(seed):
    """300 pty and 300 loop:// reads completed at once, each with a short callback that builds a
    list and prints it, some collecting garbage; the program exits 0-20 ms after setting them
    off (by `seed`)."""
    return textwrap.dedent(f"""
        import gc, os, random, sys, threading, time
        from quorvelin import aio

        random.seed({seed})

        def callback(future):
            items = [future, list(range(20)), {{"n": 1}}]
            print(len(items), items[1][:3])
            if random.random() < 0.1:
                gc.collect(0)

        masters, ports = [], []
        for _ in range(300):
            master, slave = os.openpty()
            masters.append(master)
            ports.append(aio.Serial(os.ttyname(slave)))
            os.close(slave)
        loops = [aio.Serial("loop://") for _ in range(300)]
        for port in ports + loops:
            port.read(1).add_done_callback(callback)
        for master in masters:
            os.write(master, b"x")
        threading.Thread(target=lambda: [port.write(b"x") for port in loops], daemon=True).start()
        time.sleep(random.uniform(0, 0.02))
        sys.exit(5)
    """)


class Ended:
    """How a child program ended: `status` (None when it had to be killed; negative: the signal
    that ended it), its output, and when it ended (the monotonic clock, shared with the child)."""

    def __init__(self, status, ended_at, out, err):
        self.status, self.ended_at, self.out, self.err = status, ended_at, out, err

    def exit_took(self):
        """From the child's "exiting at" line to its end, in seconds."""
        for line in self.out.splitlines():
            if line.startswith("exiting at "):
                return self.ended_at - float(line.split()[-1])
        raise AssertionError(f"the program never began to exit: {self.out!r} {self.err!r}")


def run(source, timeout, python=sys.executable):
    # -P: the program imports the installed package, not a source tree in the working directory.
    child = subprocess.Popen([python, "-P", "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return Ended(None, time.monotonic(), out, err)
    return Ended(child.returncode, time.monotonic(), out, err)
