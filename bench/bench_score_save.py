"""Score.save of a small model and of a 50 MB one, over an existing file, in this
build and, with --against, in another build of the package, the two taking turns.

What a save costs beyond pickling and compressing is the work around the file:
finding and opening the file the path reaches, the temporary file beside it, its
owner, attributes and mode, the flush to disk and the rename.  The small model
shows that work; the 50 MB one (random float64 weights: compression at level 9
and the flush dominate) shows what it weighs in a real save.  "50 MB linked"
saves over a file with a second name, which is written in place; for the 50 MB
cases the peak memory the save takes above what the process held before it is
given too (VmHWM, reset before the save, less VmRSS).  Every repetition saves a
new model (new random weights), in a process of its own for each build, pinned
to one CPU.  Minimum of interleaved repetitions; the small model's figure is per
save, the minimum over blocks of calls.

    bench_score_save.py [--against <other build>/python] [--reps N] [--cpu C]"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import benchkit

SMALL_CALLS = 200                 # saves of the small model per timing
BIG_ELEMENTS = 50 * 2**20 // 8    # float64 weights: 50 MB


def memory(field):
    """A size of /proc/self/status (VmRSS, VmHWM) in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def worker(case, rep, folder):
    """Seconds of one timing of `case` in this process's build and the peak memory
    the save took (0 for the small model), printed."""
    import numpy as np
    from quorel_ts_libs.utils.score import Score
    rng = np.random.default_rng(rep)
    path = os.path.join(folder, case + ".pkl")
    peak = 0
    if case == "small":
        models = [{"coef": rng.random(8), "intercept": float(i), "lookback": 24} for i in range(SMALL_CALLS + 1)]
        assert Score.save(models[-1], path)                               # over an existing file
        start = time.perf_counter()
        for model in models[:SMALL_CALLS]:
            Score.save(model, path)
        seconds = (time.perf_counter() - start) / SMALL_CALLS
    else:
        model = {"coef": rng.random(BIG_ELEMENTS)}
        assert Score.save({"coef": rng.random(8)}, path)
        if case == "50MBlinked":
            os.link(path, path + ".other")
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")                                                 # VmHWM from here on
        before = memory("VmRSS")
        start = time.perf_counter()
        ok = Score.save(model, path)
        seconds = time.perf_counter() - start
        peak = memory("VmHWM") - before
        assert ok
        for name in (path, path + ".other"):
            if os.path.exists(name):
                os.unlink(name)
    print(repr(seconds), peak)


def timing(build, case, rep, cpu, folder):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build
    out = subprocess.run(["taskset", "-c", str(cpu), sys.executable, __file__, "--worker", case, str(rep), folder],
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", help="the python folder of another build")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=benchkit.cpus()[-1])
    parser.add_argument("--worker", nargs=3)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.worker[2])
        return
    builds = {"this build": str(benchkit.ROOT / "build" / "python")}
    if args.against:
        builds = {"other build": args.against, **builds}
    table = benchkit.Table(("case", "%-12s"), *((name + " [ms]", "%14.3f") for name in builds),
                           *([("this/other", "%11.3f")] if args.against else []),
                           *((name + " peak [MB]", "%19.1f") for name in builds))
    with tempfile.TemporaryDirectory() as folder:
        for case in ("small", "50 MB", "50 MB linked"):
            best = {name: float("inf") for name in builds}
            peak = {name: 0 for name in builds}
            for rep in range(args.reps):
                for name, build in builds.items():
                    seconds, used = timing(build, case.replace(" ", ""), rep, args.cpu, folder)
                    best[name] = min(best[name], seconds)
                    peak[name] = max(peak[name], used)
            figures = [best[name] * 1e3 for name in builds]
            table.row(case, *figures, *([figures[-1] / figures[0]] if args.against else []),
                      *(peak[name] / 2**20 for name in builds))


if __name__ == "__main__":
    main()
