"""bench/python_threads.py [THREADS] [RUNS] [REPEAT]

How far the Python module's runs go in parallel: the throughput (runs per
second) of THREADS threads (default 8), each running RUNS CPU-bound
programs (default 40) on a state of its own, against one thread running
RUNS of them, each measured REPEAT times (default 5) taking turns; prints
the medians and their ratio. Without a GIL released during the run the
ratio stays near 1; with it, near THREADS on a machine with that many
free cores.

Run with a Python that has the module: for example the virtual
environment that the CTest test `python` makes,
    build/python-test/venv/bin/python bench/python_threads.py
"""
import statistics
import sys
import threading
import time

import zorp

# A loop that never ends, stopped by the step limit: work for the
# interpreter alone, with no output to gather.
PROGRAM = "(:^):^"
STEPS = 2_000_000


def one(runs: int) -> None:
    with zorp.State() as s:
        for _ in range(runs):
            r = s.run(PROGRAM, max_steps=STEPS)
            assert r.status == zorp.Status.LIMIT, r


def throughput(threads: int, runs: int) -> float:
    ts = [threading.Thread(target=one, args=(runs,)) for _ in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return threads * runs / (time.perf_counter() - t0)


def main() -> None:
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    single, many = [], []
    for _ in range(repeat):
        single.append(throughput(1, runs))
        many.append(throughput(threads, runs))
    s, m = statistics.median(single), statistics.median(many)
    print(f"| threads | runs/s (median of {repeat}) |")
    print("|---|---|")
    print(f"| 1 | {s:.1f} |")
    print(f"| {threads} | {m:.1f} |")
    print(f"\n{threads} threads: {m / s:.2f}x the throughput of one ({STEPS} steps a run, zorp {zorp.__version__})")


if __name__ == "__main__":
    main()
