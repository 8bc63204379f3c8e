"""Polling a port: reads with timeout=0 and non-blocking writes (write_timeout=0).

Each such call makes a real attempt at the device, whatever earlier calls found: data that
arrives after a read found nothing is read by the next one, and room that the far end makes
after a short write is used by the next write. Both APIs, over pseudo-terminals.
"""

import os
import random
import select
import time

import pytest

import quorvelin
from quorvelin import aio
from pty_support import pty_pair

WAIT = 2.0  # the longest any step waits for the far end to be seen


def blocking_call(method, *args):
    return method(*args)


def aio_call(method, *args):
    return method(*args).wait(WAIT)


APIS = {
    "blocking": (quorvelin.Serial, blocking_call),
    "aio": (aio.Serial, aio_call),
}


@pytest.fixture(params=sorted(APIS))
def api(request):
    return APIS[request.param]


def wait_until(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, "the far end's bytes never showed"
        time.sleep(0.001)


@pytest.mark.parametrize("size", [1, 3, 4096])
def test_a_polling_read_loop_keeps_receiving(api, size):
    cls, call = api
    with pty_pair() as pty:
        port = cls(pty.name, timeout=0)
        try:
            got = b""
            sent = b""
            for message in (b"hello", b"world", b"again!"):
                pty.feed(message)
                sent += message
                wait_until(lambda: port.in_waiting == len(message))
                # More reads than there are bytes: the last ones find nothing, and the next
                # message must still be read after them.
                for _ in range(len(message) + 3):
                    got += call(port.read, size)
            assert got == sent
            assert port.in_waiting == 0
        finally:
            port.close()


def test_a_random_polling_plan_reads_what_is_waiting_at_every_read(api):
    """Every read takes what in_waiting said was there, up to its size: it never answers from
    what an earlier read found."""
    cls, call = api
    rng = random.Random(24)
    with pty_pair() as pty:
        port = cls(pty.name, timeout=0)
        try:
            waiting = 0
            for step in range(300):
                count = rng.choice([1, 2, 7, 100, 1000, 3000])
                # The terminal holds about 4 KiB for the reader: in_waiting counts no more.
                if rng.random() < 0.4 and waiting + count <= 3500:
                    pty.feed(bytes(rng.randrange(256) for _ in range(count)))
                    waiting += count
                    wait_until(lambda: port.in_waiting == waiting)
                else:
                    size = rng.choice([1, 2, 5, 64, 4096, 10000])
                    data = call(port.read, size)
                    assert len(data) == min(size, waiting), f"step {step}: read({size}) with {waiting} waiting"
                    waiting -= len(data)
        finally:
            port.close()


def drain_far_end(pty):
    while select.select([pty.master], [], [], 0.05)[0]:
        os.read(pty.master, 65536)


def test_non_blocking_writes_go_on_after_a_short_one(api):
    cls, call = api
    with pty_pair() as pty:
        port = cls(pty.name, write_timeout=0)
        try:
            first = call(port.write, b"a" * 300_000)
            assert 0 < first < 300_000, "the pty took all of it, so no write was short"
            for _ in range(3):
                drain_far_end(pty)
                wait_until(lambda: port.out_waiting == 0)
                assert call(port.write, b"0123456789") == 10
                assert pty.drain(10) == b"0123456789"
        finally:
            port.close()


def test_a_non_blocking_write_after_the_far_end_made_room_writes(api):
    """Short writes and drains in a random order: once the far end has taken everything, the
    next write is never answered with 0 from what an earlier write found."""
    cls, call = api
    rng = random.Random(8)
    with pty_pair() as pty:
        port = cls(pty.name, write_timeout=0)
        try:
            for step in range(40):
                size = rng.choice([10, 5000, 50_000, 300_000])
                written = call(port.write, b"w" * size)
                if rng.random() < 0.5:
                    drain_far_end(pty)
                    wait_until(lambda: port.out_waiting == 0)
                    assert call(port.write, b"x") == 1, f"step {step}: nothing written to an empty queue"
                assert 0 <= written <= size
        finally:
            port.close()
