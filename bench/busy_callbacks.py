"""How late another port is while a burst of slow done-callbacks runs, against the same burst
of callbacks that do nothing, side by side in one run.

A done-callback added with no event loop running is called on a thread of the runtime's
callback pool (once, before that, on the runtime worker that completed its Future). Each
scenario completes N Futures at once whose callbacks busy-spin for a while (the burst) and times
a probe on another port meanwhile; the reference is the same N with callbacks
that do nothing. The probe's lateness is what it took beyond its own due time:

  pty4, pty20       50 pty reads completed at once, callbacks of 4 / 20 ms; probe: another
                    pty's read, woken by a byte written right after the burst's bytes
                    (lateness: from that write until the probe's wait() returns)
  aio_timeout       the same burst of 4 ms; probe: an aio read with timeout=0.1 on an idle pty,
                    started just before the burst (lateness: elapsed - 0.1 s)
  blocking_timeout  the same; probe: quorvelin.Serial(pty, timeout=0.1).read(1) on a plain
                    thread (lateness: elapsed - 0.1 s)
  loop4, loop1000   50 / 1000 loop:// reads completed by writes from a plain Python thread, so
                    on the worker that takes operations handed over from other threads; probe:
                    another loop:// read completed by a write from another plain thread right
                    after (lateness: from that write until the probe's wait() returns)

Reading it: the reference shows what the probe costs anyway; a burst lateness near the burst's
whole length (N times one callback) means every other port waited for the burst. The printed
bound, 5 ms plus one callback, is what a runtime that hands a busy worker's share to a helper
should stay within; one that runs no callback on a worker stays near the reference.

Every measurement runs in a process of its own; the two sides alternate, the order reversing
every round; each line gives the min, median and max over the rounds.

Run after `bash scripts/install.sh`:
    .venv/bin/python bench/busy_callbacks.py   # --rounds N, --rounds-loop1000 N, --only NAME...
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

# name: (ports in the burst, callback length in seconds, probe, what it is)
SCENARIOS = {
    "pty4": (50, 0.004, "pty", "50 pty reads; probe: another pty's read woken right after"),
    "pty20": (50, 0.020, "pty", "50 pty reads; probe: another pty's read woken right after"),
    "aio_timeout": (50, 0.004, "aio_timeout", "50 pty reads; probe: an aio read's timeout of 0.1 s"),
    "blocking_timeout": (50, 0.004, "blocking_timeout",
                         "50 pty reads; probe: a blocking read's timeout of 0.1 s on a plain thread"),
    "loop4": (50, 0.004, "loop", "50 loop:// reads fed from a thread; probe: another loop:// read"),
    "loop1000": (1000, 0.004, "loop", "1000 loop:// reads fed from a thread; probe: another loop:// read"),
}
SIDES = ("reference", "burst")
PROBE_TIMEOUT = 0.1
SETTLE = 0.2  # lets the pending reads reach the runtime before the burst starts
WAIT = 10.0  # any single wait longer than this is a hang, not a figure


def spin(seconds):
    # Busy, as a callback that computes: it never waits in a way the runtime could notice.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


def fail(message):
    print(message, file=sys.stderr)
    os._exit(1)  # not through the ports' close, which might wait for a stuck worker


def measure(name, side):
    """In the child process: one burst (or its reference) and one probe; the lateness in s."""
    import quorvelin
    from quorvelin import aio

    count, length, probe_kind, _ = SCENARIOS[name]
    if side == "reference":
        length = 0.0
    done = threading.Semaphore(0)

    def callback(future):
        spin(length)
        done.release()

    fds = []
    if probe_kind == "loop":
        ports = [aio.Serial("loop://") for _ in range(count)]
        probe_port = aio.Serial("loop://")
    else:
        ptys = [os.openpty() for _ in range(count + 1)]
        fds = [fd for pair in ptys for fd in pair]
        masters = [master for master, _ in ptys[:count]]
        ports = [aio.Serial(os.ttyname(slave)) for _, slave in ptys[:count]]
        probe_master, probe_name = ptys[count][0], os.ttyname(ptys[count][1])

    def burst():
        for master in masters:
            os.write(master, b"x")

    for port in ports:
        port.read(1).add_done_callback(callback)

    if probe_kind == "pty":
        probe_port = aio.Serial(probe_name)
        probe = probe_port.read(1)
        time.sleep(SETTLE)
        burst()
        start = time.monotonic()
        os.write(probe_master, b"p")
        probe.wait(WAIT)
        late = time.monotonic() - start
    elif probe_kind == "aio_timeout":
        probe_port = aio.Serial(probe_name, timeout=PROBE_TIMEOUT)
        time.sleep(SETTLE)
        start = time.monotonic()
        probe = probe_port.read(1)
        burst()
        if probe.wait(WAIT) != b"":
            fail("the idle port's read returned data")
        late = time.monotonic() - start - PROBE_TIMEOUT
    elif probe_kind == "blocking_timeout":
        probe_port = quorvelin.Serial(probe_name, timeout=PROBE_TIMEOUT)
        started = threading.Event()
        elapsed = []

        def blocking_probe():
            started.set()
            start = time.monotonic()
            probe_port.read(1)
            elapsed.append(time.monotonic() - start)

        time.sleep(SETTLE)
        thread = threading.Thread(target=blocking_probe, daemon=True)
        thread.start()
        if not started.wait(WAIT):
            fail("the probe thread did not start")
        burst()
        thread.join(WAIT)
        if not elapsed:
            fail("the blocking read did not return")
        late = elapsed[0] - PROBE_TIMEOUT
    else:
        probe = probe_port.read(1)
        time.sleep(SETTLE)
        feeder = threading.Thread(target=lambda: [port.write(b"x") for port in ports], daemon=True)
        feeder.start()
        feeder.join(WAIT)
        if feeder.is_alive():
            fail("the feeding thread did not finish its writes")
        start = time.monotonic()
        probe_port.write(b"p")
        probe.wait(WAIT)
        late = time.monotonic() - start

    deadline = time.monotonic() + WAIT + 2 * count * length
    for _ in range(count):
        if not done.acquire(timeout=max(0.0, deadline - time.monotonic())):
            fail("the burst's callbacks did not all run")
    for port in ports + [probe_port]:
        port.close()
    for fd in fds:
        os.close(fd)
    return late


def run_child(name, side):
    # A fresh process per measurement: the runtime is process-wide, and its workers and helpers
    # (and whatever state tells them a worker is busy) would otherwise carry one burst into the
    # next measurement; it also gives back every descriptor and port in between.
    count, length = SCENARIOS[name][:2]
    limit = 60 + 2 * count * length
    command = [sys.executable, os.path.abspath(__file__), "--child", name, side]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"{name} ({side}): no answer within {limit:.0f} s")
    if result.returncode != 0:
        raise SystemExit(f"{name} ({side}) failed:\n{result.stderr}")
    return float(result.stdout.split()[-1])


def line(label, seconds):
    ms = [s * 1e3 for s in seconds]
    return (f"  {label:10} min {min(ms):8.2f} ms   median {statistics.median(ms):8.2f} ms"
            f"   max {max(ms):8.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rounds-loop1000", type=int, default=3, help="rounds of loop1000, whose burst lasts 4 s")
    parser.add_argument("--only", nargs="+", choices=list(SCENARIOS), default=list(SCENARIOS))
    parser.add_argument("--child", nargs=2, metavar=("SCENARIO", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        name, side = args.child
        print(measure(name, side))
        return

    big = f" (loop1000: {args.rounds_loop1000})" if "loop1000" in args.only else ""
    print(f"rounds: {args.rounds}{big}, a process per measurement, "
          "the order reversing every round; lateness of a probe on another port")
    for name in args.only:
        count, length, _, what = SCENARIOS[name]
        rounds = args.rounds_loop1000 if name == "loop1000" else args.rounds
        late = {side: [] for side in SIDES}
        for round_index in range(rounds):
            for side in SIDES if round_index % 2 == 0 else SIDES[::-1]:
                late[side].append(run_child(name, side))
        bound = 5 + length * 1e3
        print(f"\n{name}: {what}; callbacks of {length * 1e3:.0f} ms (busy), {count} of them")
        print(line("reference", late["reference"]) + "   (callbacks that do nothing)")
        print(line("burst", late["burst"]))
        print(f"  bound for reading: 5 ms + one callback = {bound:.0f} ms; "
              f"burst whole: {count * length * 1e3:.0f} ms", flush=True)


if __name__ == "__main__":
    main()
