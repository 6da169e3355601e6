"""bench/python_threads.py [THREADS] [RUNS] [REPEAT]

How far the Python module's runs go in parallel: the throughput (runs per
second) of THREADS threads (default 8), each running RUNS CPU-bound
programs (default 40) on a state of its own, against one thread running
RUNS of them, each measured REPEAT times (default 5) taking turns; prints
the medians and their ratio, and how many cores the threads kept busy
(the process's CPU time over the wall time). Without a GIL released
during the run both stay near 1; with it, near THREADS on a machine with
that many free cores. On a shared machine there are fewer: the same
number of processes (which share no GIL at all), measured in the same
turns, show what the machine gives, and threads/processes near 1 says
that the threads lose nothing to the GIL.

Run with a Python that has the module: for example the virtual
environment that the CTest test `python` makes,
    build/python-test/venv/bin/python bench/python_threads.py
"""
import multiprocessing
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


def throughput(threads: int, runs: int) -> tuple:
    """Runs per second, and cores busy (CPU time / wall time)."""
    ts = [threading.Thread(target=one, args=(runs,)) for _ in range(threads)]
    t0, c0 = time.perf_counter(), time.process_time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.perf_counter() - t0
    return threads * runs / wall, (time.process_time() - c0) / wall


def processes(n: int, runs: int, pool) -> float:
    t0 = time.perf_counter()
    pool.map(one, [runs] * n)
    return n * runs / (time.perf_counter() - t0)


def main() -> None:
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    single, many, procs = [], [], []
    with multiprocessing.get_context("spawn").Pool(threads) as pool:
        pool.map(one, [1] * threads)  # started, and zorp loaded, in each
        for _ in range(repeat):
            single.append(throughput(1, runs))
            many.append(throughput(threads, runs))
            procs.append(processes(threads, runs, pool))
    s = statistics.median(r for r, _ in single)
    m = statistics.median(r for r, _ in many)
    print(f"| threads | runs/s (median of {repeat}) | cores busy |")
    print("|---|---|---|")
    print(f"| 1 | {s:.1f} | {statistics.median(c for _, c in single):.2f} |")
    print(f"| {threads} | {m:.1f} | {statistics.median(c for _, c in many):.2f} |")
    p = statistics.median(procs)
    print(f"| {threads} processes | {p:.1f} | |")
    print(f"\n{threads} threads: {m / s:.2f}x the throughput of one; {threads} processes: {p / s:.2f}x; "
          f"threads/processes {m / p:.2f} ({STEPS} steps a run, zorp {zorp.__version__})")


if __name__ == "__main__":
    main()
