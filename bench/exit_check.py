"""Exits in the middle of done-callbacks: does the interpreter's exit crash, hang, or lose the
program's status?

  burst   EXITS programs (1000 by default) that set off 300 pty and 300 loop:// reads, each with a
          short callback that builds a list and prints it (some collect garbage), and call
          sys.exit(5) 0-20 ms later: how many ended with status 5, how many were killed by a
          signal (a crash), how many had to be killed after HANG seconds (a hang)
  held    a program whose callback is held for good (a sleep, a spin, a blocking read, an
          Event), ending with sys.exit(5) or an uncaught exception: its status and how long the
          exit took, from the program's last line to its end

The programs are those of tests/exit_scripts.py. With --against PYTHON, the same runs are made
with another interpreter (another build of quorvelin installed there), the two alternating.

Run after `bash scripts/install.sh`:
    .venv/bin/python bench/exit_check.py   # --exits N, --parallel N, --against PYTHON
"""

import argparse
import collections
import concurrent.futures
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import exit_scripts  # noqa: E402

HANG = 30.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exits", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=4, help="programs run at once")
    parser.add_argument("--held-rounds", type=int, default=3)
    parser.add_argument("--against", metavar="PYTHON", help="another interpreter, with another build installed")
    args = parser.parse_args()

    sides = {"this": sys.executable}
    if args.against:
        sides["against"] = args.against
    print(f"sides: " + ", ".join(f"{side} = {python}" for side, python in sides.items()))

    def run(python, source):
        return exit_scripts.run(source, HANG, python)

    outcomes = {side: collections.Counter() for side in sides}
    first_failures = {side: [] for side in sides}
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        jobs = []
        for seed in range(args.exits):
            for side in sides if seed % 2 == 0 else list(sides)[::-1]:
                jobs.append((side, seed, pool.submit(run, sides[side], exit_scripts.burst(seed))))
        for side, seed, job in jobs:
            ended = job.result()
            if ended.status == 5:
                outcomes[side]["status 5"] += 1
            elif ended.status is None:
                outcomes[side]["hung"] += 1
            elif ended.status < 0:
                outcomes[side][f"killed by signal {-ended.status}"] += 1
            else:
                outcomes[side][f"status {ended.status}"] += 1
            if ended.status != 5 and len(first_failures[side]) < 3:
                first_failures[side].append((seed, ended.status, ended.err.strip().splitlines()[-1:]))
    print(f"\nburst: {args.exits} exits 0-20 ms after setting off 600 reads with printing callbacks")
    for side in sides:
        print(f"  {side:8} " + ", ".join(f"{what}: {count}" for what, count in sorted(outcomes[side].items())))
        for failure in first_failures[side]:
            print(f"  {side:8}   e.g. seed {failure[0]}: status {failure[1]} {failure[2]}")

    print(f"\nheld: a callback held for good; {args.held_rounds} round(s); status, and the exit's time in ms")
    for held in exit_scripts.HELD:
        for ending, (_, expected) in exit_scripts.ENDINGS.items():
            for side in sides:
                statuses, took = collections.Counter(), []
                for _ in range(args.held_rounds):
                    ended = run(sides[side], exit_scripts.held_callback(held, ending))
                    statuses["hung" if ended.status is None else ended.status] += 1
                    if ended.status is not None:
                        took.append(ended.exit_took() * 1e3)
                times = (f"min {min(took):6.0f}  median {statistics.median(took):6.0f}  max {max(took):6.0f}"
                         if took else "-")
                print(f"  {held:13} {ending:18} {side:8} statuses {dict(statuses)} (expected {expected})  {times}",
                      flush=True)


if __name__ == "__main__":
    main()
