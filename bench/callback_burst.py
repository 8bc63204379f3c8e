"""A burst of long done-callbacks: how many threads the runtime grows for it, how late other
ports' timeouts and a flush come meanwhile, and how long the whole burst takes.

N loop:// reads complete at once, each with a done-callback (added with no loop running) that
sleeps S seconds: a wait the runtime cannot see. Meanwhile other ports are probed again and
again until the burst ends: a blocking read and an asyncio read, each with a 50 ms timeout on a
pty nobody writes to, and a blocking flush() of a pty. Each measurement runs in a process of its
own and prints:

  peak threads   the most threads named "quorvelin" seen at once (sampled every 2 ms)
  timeout late   how late a 50 ms timeout came beyond its 50 ms: the latest, and the 95th
                 percentile of all the probes of the burst (a longer burst makes more probes,
                 and so a larger latest)
  flush          the longest flush()
  burst          from setting the reads off to the last callback's end

With --against PYTHON, the same measurements run with another interpreter (another build of
quorvelin installed there), side by side: the two alternate, the order reversing every round,
and each line gives min, median and max over the rounds.

Run after `bash scripts/install.sh`:
    .venv/bin/python bench/callback_burst.py   # --rounds N, --only 300x0.3 700x3, --against PYTHON
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from runtime_threads import Peak  # noqa: E402

# name: (N, S, rounds by default)
SCENARIOS = {
    "300x0.3": (300, 0.3, 3),
    "700x3": (700, 3.0, 1),
}
PROBE_TIMEOUT = 0.05
WAIT = 600.0  # any single wait longer than this is a hang, not a figure


def measure(name):
    """In the child process: one burst; its figures."""
    import quorvelin
    from quorvelin import aio

    count, length, _ = SCENARIOS[name]
    ended = threading.Semaphore(0)

    def callback(_future):
        time.sleep(length)
        ended.release()

    ports = [aio.Serial("loop://") for _ in range(count)]
    for port in ports:
        port.read(1).add_done_callback(callback)
    idle_master, idle_slave = os.openpty()
    flush_master, flush_slave = os.openpty()
    blocking = quorvelin.Serial(os.ttyname(idle_slave), timeout=PROBE_TIMEOUT)
    asynchronous = aio.Serial(os.ttyname(idle_slave), timeout=PROBE_TIMEOUT)
    flushed = quorvelin.Serial(os.ttyname(flush_slave))
    # The runtime runs, and a first probe of each kind has been made, before the burst.
    blocking.read(1)
    asynchronous.read(1).wait(WAIT)
    flushed.flush()

    all_ended = threading.Event()

    def wait_for_the_burst():
        for _ in range(count):
            if not ended.acquire(timeout=WAIT):
                print("the burst's callbacks did not all run", file=sys.stderr)
                os._exit(1)
        all_ended.set()

    late, flush = [], 0.0
    with Peak(every=0.002) as peak:
        started = time.monotonic()
        feeder = threading.Thread(target=lambda: [port.write(b"x") for port in ports])
        feeder.start()
        waiter = threading.Thread(target=wait_for_the_burst)
        waiter.start()
        while not all_ended.is_set():
            begun = time.monotonic()
            blocking.read(1)
            late.append(time.monotonic() - begun - PROBE_TIMEOUT)
            begun = time.monotonic()
            asynchronous.read(1).wait(WAIT)
            late.append(time.monotonic() - begun - PROBE_TIMEOUT)
            begun = time.monotonic()
            flushed.write(b"f")
            flushed.flush()
            flush = max(flush, time.monotonic() - begun)
            os.read(flush_master, 16)
        waiter.join()
        took = time.monotonic() - started
    feeder.join()
    for port in ports + [blocking, asynchronous, flushed]:
        port.close()
    for fd in (idle_master, idle_slave, flush_master, flush_slave):
        os.close(fd)
    return peak.most, max(late), statistics.quantiles(late, n=20)[-1], flush, took


def run_child(python, name):
    command = [python, os.path.abspath(__file__), "--child", name]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=WAIT + 60)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"{name} ({python}): no answer within {WAIT + 60:.0f} s")
    if result.returncode != 0:
        raise SystemExit(f"{name} ({python}) failed:\n{result.stderr}")
    return [float(figure) for figure in result.stdout.split()[-5:]]


def spread(values, unit, scale=1.0, digits=1):
    values = [value * scale for value in values]
    return (f"min {min(values):8.{digits}f}{unit}  median {statistics.median(values):8.{digits}f}{unit}"
            f"  max {max(values):8.{digits}f}{unit}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, help="rounds of every scenario (default: 3 of 300x0.3, 1 of 700x3)")
    parser.add_argument("--only", nargs="+", choices=list(SCENARIOS), default=list(SCENARIOS))
    parser.add_argument("--against", metavar="PYTHON", help="another interpreter, with another build installed")
    parser.add_argument("--child", metavar="SCENARIO", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(*measure(args.child))
        return

    sides = {"this": sys.executable}
    if args.against:
        sides["against"] = args.against
    order = list(sides)
    print(f"a process per measurement; sides: " + ", ".join(f"{side} = {python}" for side, python in sides.items()))
    for name in args.only:
        count, length, default_rounds = SCENARIOS[name]
        rounds = args.rounds or default_rounds
        figures = {side: [] for side in sides}
        for round_index in range(rounds):
            for side in order if round_index % 2 == 0 else order[::-1]:
                figures[side].append(run_child(sides[side], name))
        print(f"\n{name}: {count} loop:// reads completed at once, callbacks that sleep {length} s; {rounds} round(s)")
        for side in order:
            peaks, late, late95, flushes, took = zip(*figures[side])
            print(f"  {side:8} peak threads   {spread(peaks, '', digits=0)}")
            print(f"  {side:8} timeout late   {spread(late, ' ms', 1e3)}")
            print(f"  {side:8}   95th pct     {spread(late95, ' ms', 1e3)}")
            print(f"  {side:8} flush          {spread(flushes, ' ms', 1e3)}")
            print(f"  {side:8} burst          {spread(took, ' s', digits=2)}", flush=True)


if __name__ == "__main__":
    main()
