"""Child side of the out-of-memory tests: `python memory_limit.py ROW` runs one row.

A row makes its big argument first; then, for the one call that must fail, the child caps
its address space (RLIMIT_AS) a fixed headroom above what it uses, so that copying or growing
a buffer for the call cannot be allocated. The row passes when the call raises MemoryError
and the same port (or module) still works afterwards. The cap is lifted right after the
call: the C library's allocator keeps what a failed attempt reserved (a fresh arena), so the
headroom is gone by then, for the runtime's threads too. Exit status: 0 passed, SKIP_STATUS
skipped (the reason on stdout), anything else failed; an abort shows as a negative status.
"""

import asyncio
import contextlib
import errno
import mmap
import os
import resource
import sys
import time

import quorvelin
import quorvelin.aio
from quorvelin.tools import list_ports

SKIP_STATUS = 77
MiB = 1 << 20

# Sizes fit a 32-bit address space too (sys.maxsize == 2**31 - 1 there): the headroom is far
# below what any copy of the argument needs, and the argument itself is made before the cap.
HEADROOM = min(64 * MiB, sys.maxsize // 32)
BIG = 2 * HEADROOM


class SkipRow(Exception):
    pass


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise SkipRow("/proc/self/status has no VmSize line")


@contextlib.contextmanager
def capped(headroom=HEADROOM):
    """Caps the address space `headroom` above the current use, checked to hold, for the block."""
    original = resource.getrlimit(resource.RLIMIT_AS)
    limit = address_space_in_use() + headroom
    if original[1] != resource.RLIM_INFINITY and original[1] < limit:
        raise SkipRow(f"the hard RLIMIT_AS ({original[1]}) leaves no {headroom >> 20} MiB headroom")
    try:
        resource.setrlimit(resource.RLIMIT_AS, (limit, original[1]))
    except (ValueError, OSError) as error:
        raise SkipRow(f"setrlimit(RLIMIT_AS) is refused here: {error}")
    try:
        # The probe maps fresh address space, as the C++ allocator does for a large block
        # (the interpreter's own allocator may serve objects from space it reserved earlier).
        try:
            mapping = mmap.mmap(-1, max(2 * headroom, mmap.PAGESIZE))
        except OSError as error:
            if error.errno != errno.ENOMEM:
                raise
        else:
            mapping.close()
            raise SkipRow("RLIMIT_AS is accepted but not enforced here (a mapping above the limit "
                          "succeeded; user-mode emulators do this)")
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, original)


def expect_memory_error(call, *args):
    with capped():
        try:
            call(*args)
        except MemoryError:
            return
    raise AssertionError(f"{call!r} did not raise MemoryError")


def still_works(port):
    """The same blocking port still writes and reads."""
    assert port.is_open
    port.reset_input_buffer()
    assert port.write(b"still here\n") == 11
    assert port.read(11) == b"still here\n"


def fresh_port_works():
    with quorvelin.serial_for_url("loop://", timeout=1) as port:
        still_works(port)


# Rows over the blocking API. Each gets an open, already used loop:// port and the big data.

def blocking_write_bytes(port, big):
    expect_memory_error(port.write, big)


def blocking_write_str(port, big):
    text = big.decode("ascii")  # an ASCII str: its UTF-8 form is its own storage
    expect_memory_error(port.write, text)


def blocking_write_buffer(port, big):
    view = memoryview(bytearray(big))
    expect_memory_error(port.write, view)


def blocking_read_until(port, big):
    expect_memory_error(port.read_until, big)


def port_name(port, big):
    name = big.decode("ascii")
    expect_memory_error(setattr, port, "port", name)
    assert port.port == "loop://"


def parity_message(port, big):
    # The ValueError would quote the value; quoting it cannot be allocated.
    parity = big.decode("ascii")
    expect_memory_error(setattr, port, "parity", parity)
    assert port.parity == "N"


class HugeRepr:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def timeout_message(port, big):
    value = HugeRepr(big.decode("ascii"))
    expect_memory_error(setattr, port, "timeout", value)
    assert port.timeout == 1


def list_port_info_text(port, big):
    text = big.decode("ascii")
    info = list_ports.ListPortInfo("/dev/ttyS0")
    description = info.description
    expect_memory_error(list_ports.ListPortInfo, text)
    expect_memory_error(setattr, info, "description", text)
    assert info.description == description


def huge_sizes_reserve_nothing(port, big):
    # Sizes are limits, not reservations: each call returns what is there.
    top = sys.maxsize
    with capped():
        port.write(b"a\nb\n")
        assert port.read(top) == b"a\nb\n"
        port.write(b"a\nb\n")
        assert port.readline(top) == b"a\n"
        assert port.readlines(top) == [b"b\n"]
        port.write(b"a\nb\n")
        assert port.read_until(b"\n", top) == b"a\n"


BLOCKING_ROWS = {f.__name__: f for f in [
    blocking_write_bytes, blocking_write_str, blocking_write_buffer, blocking_read_until, port_name,
    parity_message, timeout_message, list_port_info_text, huge_sizes_reserve_nothing,
]}


def run_blocking(row):
    big = bytes(BIG)
    port = quorvelin.serial_for_url("loop://", timeout=1)
    still_works(port)  # the runtime and the port are warm before the cap
    BLOCKING_ROWS[row](port, big)
    still_works(port)
    fresh_port_works()


# Rows over the asyncio API, run inside a loop.

async def aio_round_trip(port):
    assert port.is_open
    assert await port.write(b"still here\n") == 11
    assert await asyncio.wait_for(port.read(11), 10) == b"still here\n"


async def aio_write(big):
    port = quorvelin.aio.serial_for_url("loop://", timeout=1)
    await aio_round_trip(port)
    expect_memory_error(port.write, big)
    await aio_round_trip(port)


async def aio_read_until(big):
    port = quorvelin.aio.serial_for_url("loop://", timeout=1)
    await aio_round_trip(port)
    expect_memory_error(port.read_until, big)
    await aio_round_trip(port)


async def finished_large_result(big):
    # A finished Future holding a large result answers its queries without copying it; only
    # turning it into bytes needs the room.
    with capped():
        pass  # skips here, before the long transfer, where the cap is not enforced
    port = quorvelin.aio.serial_for_url("loop://", timeout=1)
    future = port.read(len(big))
    await asyncio.wait_for(port.write(big), 60)
    for _ in range(6000):
        if future.done():
            break
        await asyncio.sleep(0.01)
    with capped():
        assert future.done() and not future.cancelled()
        assert future.exception() is None

    async def awaited():
        return await future
    # Making the bytes needs the room, unless the interpreter's allocator kept enough from the
    # transfer: either the value or MemoryError, never a crash.
    with capped():
        for make_bytes in [future.result, lambda: future.wait(1)]:
            try:
                assert len(make_bytes()) == len(big)
            except MemoryError:
                pass
        try:
            assert len(await awaited()) == len(big)
        except MemoryError:
            pass
    assert len(future.result()) == len(big)
    await aio_round_trip(port)


class Collector(asyncio.Protocol):
    def __init__(self):
        self.data = bytearray()
        self.more = asyncio.Event()

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.data += data
        self.more.set()

    def connection_lost(self, exc):
        pass


async def received(protocol, size, limit=60):
    async def gather():
        while len(protocol.data) < size:
            protocol.more.clear()
            await protocol.more.wait()
    await asyncio.wait_for(gather(), limit)


async def open_transport():
    loop = asyncio.get_running_loop()
    transport, protocol = await quorvelin.aio.create_serial_connection(loop, Collector, "loop://")
    transport.write(b"warm")
    await received(protocol, 4)
    protocol.data.clear()
    return transport, protocol


async def transport_write_copy(big):
    transport, protocol = await open_transport()
    expect_memory_error(transport.write, big)
    expect_memory_error(transport.writelines, [b"first", big])  # each item is one write
    transport.write(b"after")
    await received(protocol, len(b"first") + len(b"after"))
    assert bytes(protocol.data) == b"firstafter"
    transport.close()


async def transport_write_append(big):
    transport, protocol = await open_transport()
    # A write in flight, then a queued buffer that a further write must grow: the loop does
    # not run in between, so nothing of it leaves meanwhile.
    transport.set_write_buffer_limits(high=len(big) * 4)
    transport.write(b"a" * 4096)
    queued = b"q" * (HEADROOM * 3 // 4)
    transport.write(queued)
    size_before = transport.get_write_buffer_size()
    more = bytes(HEADROOM // 4)
    expect_memory_error(transport.write, more)
    assert transport.get_write_buffer_size() == size_before
    transport.write(b"end")
    expected = b"a" * 4096 + queued + b"end"
    await received(protocol, len(expected))
    assert bytes(protocol.data) == expected
    transport.close()


AIO_ROWS = {f.__name__: f for f in [
    aio_write, aio_read_until, finished_large_result, transport_write_copy, transport_write_append,
]}


def run_aio(row):
    big = bytes(BIG)
    asyncio.run(asyncio.wait_for(AIO_ROWS[row](big), 120))
    fresh_port_works()


# A row that starts the runtime itself, in a fresh process.

def workers_run_before_the_runtime_is_returned():
    # On one CPU a new thread waits until this one blocks. A worker still waiting when the
    # runtime's first use returns would make its first allocation (its thread-local block)
    # under the cap below, which leaves no room: the C library then ends the process.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    port = quorvelin.serial_for_url("loop://", timeout=1)
    assert port.write(b"x") == 1  # the runtime's first use starts it
    with capped(headroom=0):
        time.sleep(0.2)
    assert port.read(1) == b"x"
    still_works(port)


FRESH_ROWS = {f.__name__: f for f in [workers_run_before_the_runtime_is_returned]}

ROWS = sorted([*BLOCKING_ROWS, *AIO_ROWS, *FRESH_ROWS])


def main(row):
    try:
        if row in BLOCKING_ROWS:
            run_blocking(row)
        elif row in FRESH_ROWS:
            FRESH_ROWS[row]()
        else:
            run_aio(row)
    except SkipRow as skip:
        print(skip)
        sys.exit(SKIP_STATUS)
    print("passed")


if __name__ == "__main__":
    main(sys.argv[1])
