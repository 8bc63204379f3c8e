"""Done-callbacks added with no loop running run on the runtime's callback pool: a bounded
number of threads, min(32, CPUs + 4), running them in the order their Futures completed. A burst
of long callbacks grows no thread per callback and delays no other port; callbacks that wait for
each other beyond the bound still run; a worker that is never idle keeps no callback waiting."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvelin
from quorvelin import aio
from pty_support import pty_pair
from runtime_threads import Peak

RUNNERS = min(32, len(os.sched_getaffinity(0)) + 4)
STARVED_AFTER = 0.25   # a stall this long brings one more thread
WORKERS = 2
WAIT = 30.0


def loop_reads(count, callback):
    """`count` loop:// reads with `callback` each, and a function that completes them all at once
    from a plain thread (so on the task worker)."""
    ports = [aio.Serial("loop://") for _ in range(count)]
    for port in ports:
        port.read(1).add_done_callback(callback)

    def complete():
        def feed():
            for port in ports:
                port.write(b"x")
        threading.Thread(target=feed).start()

    return ports, complete


def probe_timeouts(rounds):
    """Blocking and asyncio reads with a 50 ms timeout on a pty nobody writes to; how late the
    latest came."""
    latest = 0.0
    with pty_pair() as pty:
        blocking = quorvelin.Serial(pty.name, timeout=0.05)
        port = aio.Serial(pty.name, timeout=0.05)
        try:
            for _ in range(rounds):
                started = time.monotonic()
                assert blocking.read(1) == b""
                latest = max(latest, time.monotonic() - started - 0.05)
                started = time.monotonic()
                assert port.read(1).wait(WAIT) == b""
                latest = max(latest, time.monotonic() - started - 0.05)
        finally:
            blocking.close()
            port.close()
    return latest


@pytest.mark.timeout(120)
def test_a_burst_of_long_callbacks_runs_on_a_bounded_number_of_threads():
    """Three rounds' worth of callbacks that each sleep (a wait the runtime cannot see) for less
    than a stall: the pool runs the bound at once, and other ports' timeouts come on time."""
    count, length = 3 * RUNNERS, 0.2
    ended = threading.Semaphore(0)

    def callback(_future):
        time.sleep(length)
        ended.release()

    ports, complete = loop_reads(count, callback)
    try:
        with Peak() as peak:
            started = time.monotonic()
            complete()
            late = probe_timeouts(5)
            for _ in range(count):
                assert ended.acquire(timeout=WAIT), "the burst never ended"
            took = time.monotonic() - started
    finally:
        for port in ports:
            port.close()
    # The workers, the callback threads, and room for a helper thread standing in for a worker.
    assert peak.most <= WORKERS + RUNNERS + 2, f"{peak.most} runtime threads for {RUNNERS} callbacks at once"
    assert took >= 3 * length, f"{count} callbacks of {length} s took {took:.2f} s: more than {RUNNERS} ran at once"
    assert late < 0.5, f"a 50 ms timeout came {late:.2f} s late behind the burst"


@pytest.mark.timeout(120)
def test_callbacks_that_wait_for_each_other_beyond_the_bound_still_run():
    """More callbacks than the bound wait for one queued behind them: a stall brings one more
    thread at a time, until the one they wait for runs."""
    waiting = RUNNERS + 1
    handshake = threading.Event()
    outcomes = []
    ended = threading.Semaphore(0)

    def waits(_future):
        outcomes.append(handshake.wait(WAIT))
        ended.release()

    def sets(_future):
        handshake.set()
        ended.release()

    ports = [aio.Serial("loop://") for _ in range(waiting + 1)]
    try:
        for port in ports[:-1]:
            port.read(1).add_done_callback(waits)
        ports[-1].read(1).add_done_callback(sets)
        started = time.monotonic()
        writer = threading.Thread(target=lambda: [port.write(b"x") for port in ports])
        writer.start()
        for _ in range(waiting + 1):
            assert ended.acquire(timeout=WAIT), "callbacks waiting for each other never ended"
        took = time.monotonic() - started
        writer.join(WAIT)
    finally:
        for port in ports:
            port.close()
    assert outcomes == [True] * waiting, "a callback gave up before the one it waited for ran"
    # Two stalls: one thread each for the last waiting callback and for the one they wait for.
    assert took >= 2 * STARVED_AFTER, f"took {took:.2f} s: threads beyond the bound came without a stall"


NEVER_IDLE = textwrap.dedent("""
    import threading, time
    from quorvelin import aio

    def keep_busy():
        ports = [aio.Serial("loop://") for _ in range(100)]
        while True:
            futures = [port.read(1) for port in ports]
            for port in ports:
                port.write(b"x")
            for future in futures:
                future.wait(30)

    for _ in range(6):
        threading.Thread(target=keep_busy, daemon=True).start()
    time.sleep(0.3)
    ports = [aio.Serial("loop://") for _ in range(400)]
    ran = []
    for port in ports:
        port.read(1).add_done_callback(lambda _f: ran.append(time.monotonic()))
    time.sleep(0.05)
    for port in ports:
        port.write(b"x")
    written = time.monotonic()
    deadline = written + 30
    while len(ran) < len(ports) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(len(ran), max(ran) - written)
""")


@pytest.mark.timeout(120)
def test_callbacks_do_not_wait_for_a_worker_that_is_never_idle():
    """Plain threads keep the task worker busy for good with loop:// round trips; 400 reads
    completed there meanwhile have their callbacks run at once, not one every few ms. In a
    process of its own: the runtime must start out with no helper thread at hand."""
    result = subprocess.run([sys.executable, "-c", NEVER_IDLE], capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    ran, spread = result.stdout.split()
    assert int(ran) == 400, f"{ran} of 400 callbacks ran"
    # One callback per 5 ms of a never idle worker would take up to 2 s.
    assert float(spread) < 0.4, f"the callbacks of 400 reads ended {float(spread):.2f} s after the last write"
