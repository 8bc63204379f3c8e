"""The order of a Future's done-callbacks: each runs once, they begin in the order they were
added, whoever runs them (the runtime, a thread that adds one once the Future is done, a
cancel()), and only once the Future's awaiting loops were handed the result."""

import asyncio
import os
import threading
import time

import pytest

from quorvelin import aio
from pty_support import PtyPair, pty_pair

ROUNDS = 50
WAIT = 10.0


def completed_by_the_runtime(kind):
    """A pending read and what completes it on the runtime: readiness for a pty (the reactor
    worker), a write from another thread for loop:// (the task worker)."""
    if kind == "pty":
        pty = PtyPair()
        port = aio.Serial(pty.name)

        def close():
            port.close()
            pty.close()

        return port, lambda: pty.feed(b"x"), close
    port = aio.Serial("loop://")
    return port, lambda: threading.Thread(target=port.write, args=(b"x",)).start(), port.close


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["pty", "loop"])
def test_a_callback_added_by_a_callback_runs_after_those_added_before_it(kind):
    port, complete, close = completed_by_the_runtime(kind)
    try:
        future, log = port.read(1), []
        future.add_done_callback(lambda f: (log.append("first"), f.add_done_callback(lambda f: log.append("late"))))
        future.add_done_callback(lambda f: log.append("second"))
        complete()
        wait_until(lambda: len(log) == 3, f"the callbacks never all ran: {log}")
        time.sleep(0.05)
        assert log == ["first", "second", "late"]
    finally:
        close()


@pytest.mark.timeout(120)
def test_one_threads_callbacks_begin_in_the_order_it_added_them_across_the_completion():
    """One thread adds callbacks 0..49 in turn while the Future completes: whichever of them
    were added before the completion (run by the runtime) and after it (run by this thread, or
    by the runtime's thread still running the earlier ones), they begin in that order, once each.
    The adds are spread out and each callback takes a moment, so that the completion comes in
    the middle of the adds, and the runtime's thread is still running the earlier callbacks
    while this one adds more."""
    port = aio.Serial("loop://")
    disorders = []
    try:
        for round_ in range(ROUNDS):
            future, log = port.read(1), []
            go = threading.Event()

            def write():
                go.wait(WAIT)
                port.write(b"x")

            writer = threading.Thread(target=write)
            writer.start()
            for i in range(50):
                if i == 1:
                    go.set()
                future.add_done_callback(lambda f, i=i: (log.append(i), time.sleep(0.001)))
                time.sleep(0.0002)
            writer.join(WAIT)
            wait_until(lambda: len(log) >= 50, f"round {round_}: {len(log)} of 50 callbacks ran")
            time.sleep(0.001)
            if log != list(range(50)):
                disorders.append((round_, log))
    finally:
        port.close()
    assert not disorders, f"{len(disorders)} of {ROUNDS} rounds out of order, first: {disorders[0]}"


class HandOverLog(asyncio.SelectorEventLoop):
    """An event loop whose thread-safe scheduling takes its time and notes when it is done: the
    moment this loop has been handed a result."""

    def __init__(self, log):
        super().__init__()
        self.log = log

    def call_soon_threadsafe(self, callback, *args, context=None):
        handle = super().call_soon_threadsafe(callback, *args, context=context)
        time.sleep(0.05)
        self.log.append("loop handed the result")
        return handle


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["pty", "loop"])
def test_callbacks_begin_once_the_awaiting_loops_were_handed_the_result(kind):
    """Callbacks added before the completion, and one added by another thread while the result is
    being handed over, begin only once the awaiting loop has the result."""
    port, complete, close = completed_by_the_runtime(kind)
    log = []
    loop = HandOverLog(log)
    try:
        future = port.read(1)
        future.add_done_callback(lambda f: log.append("added before"))

        async def awaiting():
            return await future

        def add_once_done():
            wait_until(future.done, "the read never completed")
            future.add_done_callback(lambda f: log.append("added once done"))

        adder = threading.Thread(target=add_once_done)
        adder.start()
        task = loop.create_task(awaiting())
        loop.call_later(0.05, complete)
        assert loop.run_until_complete(asyncio.wait_for(task, WAIT)) == b"x"
        adder.join(WAIT)
        wait_until(lambda: len(log) == 3, f"the callbacks never all ran: {log}")
        assert log == ["loop handed the result", "added before", "added once done"]
    finally:
        loop.close()
        close()


def fill_the_callback_pool(hold):
    """Completes as many reads as the pool runs callbacks at once, each held until `hold` is set;
    returns their ports once every one is inside its callback."""
    runners = min(32, len(os.sched_getaffinity(0)) + 4)
    inside = threading.Semaphore(0)
    ports = [aio.Serial("loop://") for _ in range(runners)]
    for port in ports:
        port.read(1).add_done_callback(lambda f: (inside.release(), hold.wait(WAIT)))
    for port in ports:
        port.write(b"x")
    for _ in range(runners):
        assert inside.acquire(timeout=WAIT), "the pool never ran the held callbacks"
    return ports


@pytest.mark.timeout(60)
def test_a_callback_added_while_the_earlier_ones_wait_for_the_pool_runs_after_them():
    """The earlier callbacks of a done Future wait in the pool's queue: one added meanwhile, on an
    event loop's thread, neither runs them there (they may wait for that very loop) nor itself
    ahead of them; it joins them, and once the pool has run them, it runs on its loop."""
    hold = threading.Event()
    busy = fill_the_callback_pool(hold)
    port = aio.Serial("loop://")
    loop = asyncio.new_event_loop()
    looping = threading.Thread(target=loop.run_forever)
    looping.start()
    log = []
    try:
        future = port.read(1)
        future.add_done_callback(lambda f: log.append(("added before", threading.get_ident())))
        port.write(b"y")
        wait_until(future.done, "the read never completed")

        async def add():
            started = time.monotonic()
            future.add_done_callback(lambda f: log.append(("added once done", threading.get_ident())))
            return threading.get_ident(), time.monotonic() - started, list(log)

        loop_thread, took, seen = asyncio.run_coroutine_threadsafe(add(), loop).result(WAIT)
        assert seen == [] and took < 0.2, "the adding thread ran callbacks that wait for the pool"
        hold.set()
        wait_until(lambda: len(log) == 2, "the callbacks never both ran")
        assert [what for what, _ in log] == ["added before", "added once done"]
        assert log[0][1] != loop_thread and log[1][1] == loop_thread
    finally:
        hold.set()
        loop.call_soon_threadsafe(loop.stop)
        looping.join(WAIT)
        loop.close()
        for other in busy + [port]:
            other.close()


@pytest.mark.timeout(60)
def test_a_callback_added_while_the_completing_worker_schedules_loop_callbacks_runs_on_the_pool():
    """A Future whose callbacks all run on loops has them scheduled by the worker that completes
    it; one added meanwhile with no loop running joins them and runs on the pool, not on the
    worker (whose readiness and timers would wait for it)."""
    seen = {}

    class SlowScheduling(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, context=None):
            seen.setdefault("worker", threading.get_ident())
            handle = super().call_soon_threadsafe(callback, *args, context=context)
            time.sleep(0.2)
            return handle

    with pty_pair() as pty:
        port = aio.Serial(pty.name)
        loop = SlowScheduling()
        try:
            future = port.read(1)

            async def add_on_the_loop():
                future.add_done_callback(lambda f: None)

            loop.run_until_complete(add_on_the_loop())
            ran = threading.Event()

            def add_once_scheduling_began():
                wait_until(lambda: "worker" in seen, "the worker never scheduled the loop's callback")
                future.add_done_callback(lambda f: (seen.setdefault("late", threading.get_ident()), ran.set()))

            adder = threading.Thread(target=add_once_scheduling_began)
            adder.start()
            pty.feed(b"x")
            assert ran.wait(WAIT), "the late callback never ran"
            adder.join(WAIT)
            assert seen["late"] != seen["worker"], "a worker ran a callback added with no loop running"
        finally:
            loop.close()
            port.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["pty", "loop"])
def test_a_callback_added_with_no_loop_runs_on_the_pool_not_on_the_completing_worker(kind):
    """The worker that completes a Future hands its awaiting loop the result itself (which a loop
    of one's own may see), but leaves a callback added with no loop running to the pool."""
    port, complete, close = completed_by_the_runtime(kind)
    seen = {}

    class NotesTheHandOver(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, context=None):
            seen.setdefault("completing worker", threading.get_ident())
            return super().call_soon_threadsafe(callback, *args, context=context)

    loop = NotesTheHandOver()
    try:
        future = port.read(1)
        future.add_done_callback(lambda f: seen.setdefault("callback", threading.get_ident()))

        async def awaiting():
            return await future

        task = loop.create_task(awaiting())
        loop.call_later(0.05, complete)
        assert loop.run_until_complete(asyncio.wait_for(task, WAIT)) == b"x"
        wait_until(lambda: "callback" in seen, "the callback never ran")
        assert seen["callback"] != seen["completing worker"]
    finally:
        loop.close()
        close()
