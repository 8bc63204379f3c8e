import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quorvelin import Serial, serial_for_url
from pty_support import pty_pair

# os.fork() warns in a process with threads, and the runtime's workers are threads.
pytestmark = pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")


def reap(pid, limit):
    """The child's exit status, or None when it did not end within `limit` seconds (it is killed)."""
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.001)


def run_in_child(body):
    """Forks; the child runs `body` and exits 0 when it returns true, 1 when false, 2 when it raises."""
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            code = 0 if body() else 1
        finally:
            os._exit(code)
    return pid


@pytest.mark.timeout(60)
def test_children_forked_while_threads_use_a_port_can_still_close_configure_and_open():
    # A child inherits every lock as it was at the moment of fork(); the threads below keep the
    # port's locks busy, so without care some children find one held by a thread they lack.
    port = serial_for_url("loop://", timeout=0.05)
    stop = threading.Event()
    failures = []

    def hammer(action):
        def run():
            try:
                while not stop.is_set():
                    action()
            except Exception as error:  # noqa: BLE001 - reported by the test
                failures.append(error)
        return run

    def poke():
        port.in_waiting
        port.cancel_read()
        port.rts = True

    threads = [threading.Thread(target=hammer(f))
               for f in (lambda: port.write(b"ab"), lambda: port.read(2), poke)]

    def child():
        port.close()
        port.baudrate = 19200
        port.timeout = 1
        fresh = Serial("loop://")
        fresh.dtr = False
        fresh.reset_input_buffer()
        fine = fresh.is_open and fresh.in_waiting == 0 and fresh.dsr is False and fresh.cts is True
        fresh.close()
        return fine and port.baudrate == 19200 and not port.is_open

    for t in threads:
        t.start()
    hung, failed, forks = 0, 0, 0
    started = time.monotonic()
    try:
        while forks < 300 and hung == 0 and time.monotonic() - started < 30:
            forks += 1
            status = reap(run_in_child(child), limit=3)
            if status is None:
                hung += 1
            elif status != 0:
                failed += 1
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        port.close()
    assert failures == []
    assert (hung, failed) == (0, 0), f"after {forks} forks: {hung} child hung, {failed} failed"
    assert forks >= 100, "too few forks in the time given to say anything"


@pytest.mark.timeout(60)
def test_child_closes_a_terminal_that_a_parent_thread_reads():
    with pty_pair() as pty:
        port = Serial(pty.name, timeout=0.01)
        stop = threading.Event()

        def read():
            while not stop.is_set():
                port.read(1)

        def feed():
            while not stop.is_set():
                try:
                    pty.feed(b"x")
                except BlockingIOError:
                    pass  # the reader is behind; the terminal's buffer is full
                time.sleep(0.0005)

        threads = [threading.Thread(target=read), threading.Thread(target=feed)]
        for t in threads:
            t.start()

        def child():
            port.close()
            port.baudrate = 115200
            return not port.is_open

        try:
            statuses = [reap(run_in_child(child), limit=3) for _ in range(50)]
        finally:
            stop.set()
            for t in threads:
                t.join(10)
        assert statuses == [0] * 50
        # The children's closes left the parent's port working.
        pty.feed(b"z")
        assert port.read(1) in (b"x", b"z")
        port.close()


def test_worker_threads_are_named_by_the_time_the_first_read_returns():
    # Each child is forked before any use, so it starts its own runtime at its first read and
    # looks at its threads' names right away.
    script = textwrap.dedent("""
        import os, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from quorvelin import Serial

        def names_of(tids):
            return sorted(open(f"/proc/self/task/{tid}/comm").read().strip() for tid in tids)

        wrong = 0
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                code = 2
                try:
                    # Only the threads the first use starts: an emulator may run one of its own.
                    before = set(os.listdir("/proc/self/task"))
                    with Serial("loop://", timeout=0) as s:
                        s.read(1)
                        started = set(os.listdir("/proc/self/task")) - before
                        code = 0 if names_of(started) == ["quorvelin", "quorvelin"] else 1
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            wrong += status != 0
        print(wrong)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=50)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"], "children whose threads were not yet named"


def reads_come_promptly(pty, rounds=3):
    """Blocking reads in the parent whose byte comes 50 ms into each: once the inline attempt
    is over, each waits through the runtime's reactor. How long the slowest took."""
    slowest = 0.0
    with Serial(pty.name, timeout=3) as port:
        for _ in range(rounds):
            feed = threading.Timer(0.1, pty.feed, (b"y",))
            started = time.monotonic()
            feed.start()
            assert port.read(1) == b"y", "the child took the parent's wake-up"
            slowest = max(slowest, time.monotonic() - started)
            feed.join()
    return slowest


def fork_in_a_done_callback(in_child):
    """Forks inside a done-callback on a runtime worker; the child runs `in_child` there. The
    child's pid."""
    from quorvelin import aio

    forked = {}
    done = threading.Event()

    def callback(_future):
        pid = os.fork()
        if pid == 0:
            in_child()
            return
        forked["pid"] = pid
        done.set()

    with pty_pair() as first:
        port = aio.Serial(first.name)
        port.read(1).add_done_callback(callback)
        first.feed(b"x")
        assert done.wait(5), "the callback never ran"
        port.close()
    return forked["pid"]


@pytest.mark.timeout(60)
def test_a_child_that_returns_from_a_done_callback_takes_none_of_the_parents_wake_ups():
    # A careless program: the child returns from the callback into the runtime thread it was
    # forked on, whose reactor shares the parent's epoll instance. That thread never drives the
    # runtime again: it ends, and with it the child.
    with pty_pair() as second:
        child = fork_in_a_done_callback(lambda: None)
        assert reads_come_promptly(second) < 1.5
    assert reap(child, limit=10) == 0, "the child did not end by itself"


@pytest.mark.timeout(60)
def test_a_child_that_waits_in_a_done_callback_takes_none_of_the_parents_wake_ups():
    # Waiting for a Future in the child, inside the callback, would bring a helper thread to
    # drive the runtime in the worker's stead, there too, if the child's copy of the runtime
    # were not left alone.
    from quorvelin import aio

    with pty_pair() as idle, pty_pair() as second:
        pending = aio.Serial(idle.name).read(1)
        ready_r, ready_w = os.pipe()

        def in_child():
            try:
                pending.wait(0.2)
            except Exception:  # noqa: BLE001 - the fork error: it can never finish here
                pass
            os.write(ready_w, b"w")
            time.sleep(3)  # while the parent reads
            os._exit(0)

        child = fork_in_a_done_callback(in_child)
        os.close(ready_w)
        assert os.read(ready_r, 1) == b"w"
        os.close(ready_r)
        assert reads_come_promptly(second) < 1.5
        pending.cancel()
    assert reap(child, limit=10) == 0


CALLBACK_FORKS = textwrap.dedent("""
    import os, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    from quorvelin import aio

    # The main thread itself runs a Future's callbacks (it cancels the Future), the first of
    # which forks: the child goes on as this very program, and the callbacks go on with it.
    port = aio.Serial("loop://")
    future = port.read(1)
    forked, ran = [], []
    future.add_done_callback(lambda f: forked.append(os.fork()))
    future.add_done_callback(lambda f: ran.append("after the fork"))
    future.cancel()
    by_cancel = list(ran)
    future.add_done_callback(lambda f: ran.append("added after the fork"))
    ok = by_cancel == ["after the fork"] and ran == ["after the fork", "added after the fork"]
    if forked[0] == 0:
        os._exit(0 if ok else 3)
    _, status = os.waitpid(forked[0], 0)
    print(os.waitstatus_to_exitcode(status), ok)

    # A Future whose callbacks wait in the parent's callback pool when the process forks: they
    # run in the parent alone; in the child they never do, nor one added there.
    runners = min(32, len(os.sched_getaffinity(0)) + 4)
    hold = threading.Event()
    inside = threading.Semaphore(0)
    busy = [aio.Serial("loop://") for _ in range(runners)]
    for other in busy:
        other.read(1).add_done_callback(lambda f: (inside.release(), hold.wait(10)))
        other.write(b"x")
    for _ in range(runners):
        assert inside.acquire(timeout=10)
    read, write = os.pipe()
    future = port.read(1)
    future.add_done_callback(lambda f: os.write(write, str(os.getpid()).encode() + b" "))
    port.write(b"y")
    while not future.done():
        time.sleep(0.001)
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        future.add_done_callback(lambda f: os.write(write, b"child "))
        time.sleep(0.3)
        os._exit(0)
    os.waitpid(pid, 0)
    hold.set()
    time.sleep(0.5)
    os.close(write)
    print(os.read(read, 100).decode().split() == [str(parent)])
""")


@pytest.mark.timeout(60)
def test_callbacks_a_fork_interrupts_run_on_in_a_child_that_goes_on_and_never_in_a_child_of_the_pool():
    result = subprocess.run([sys.executable, "-P", "-c", CALLBACK_FORKS], capture_output=True, text=True, timeout=50)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == "0 True", "in the child that went on, the callbacks after the fork did not run"
    assert lines[1] == "True", "the callbacks that waited for the parent's pool ran in the child"
