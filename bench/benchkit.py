"""What every benchmark here shares: the import paths, the clock, interleaved
repetitions with the minimum of each, the printed table of figures and ratios,
and runs pinned to CPUs.

Importing it puts on sys.path, behind the entries of PYTHONPATH (so that
`PYTHONPATH=<other build>/python` measures that build), the built tree
build/python, the test-only native modules build/testmods, the project root
(`tests.reference`), tests/ (`reference`, `fakes`) and examples/.

A benchmark keeps only its cases:

    best = benchkit.interleaved({"ours": lambda: ours(x), "numpy": lambda: ref(x)}, reps=5)
    table = benchkit.Table(("n", "%9d"), ("ours [s]", "%10.4f"), ("numpy [s]", "%10.4f"), ("ratio", "%7.1f"))
    table.row(n, best["ours"], best["numpy"], best["numpy"] / best["ours"])
"""
import functools
import os
import pathlib
import re
import subprocess
import sys
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _use_paths():
    given = os.environ.get("PYTHONPATH") if not sys.flags.ignore_environment else None
    at = (0 if sys.flags.safe_path else 1) + (len(given.split(os.pathsep)) if given else 0)
    paths = (ROOT / "build" / "python", ROOT / "build" / "testmods", ROOT, ROOT / "tests", ROOT / "examples")
    sys.path[at:at] = [str(p) for p in paths if str(p) not in sys.path]


_use_paths()


def clock(fn, *args, **kwargs):
    """Seconds of one call fn(*args, **kwargs)."""
    start = time.perf_counter()
    fn(*args, **kwargs)
    return time.perf_counter() - start


def calls_for(fn, seconds):
    """How many calls of fn in a row take at least a fifth of `seconds` (doubling
    from one), so that one timing of them is well above the clock's resolution."""
    n, spent = 1, 0.0
    while spent < seconds / 5:
        spent = timeit.timeit(fn, number=n)
        n *= 2
    return n // 2


class Run:
    """One contestant of `interleaved`: fn called `number` times in a row per
    timing, in the first `reps` repetitions only (a form too slow to repeat);
    setup(rep) runs untimed before each timing, and what it returns, unless
    None, is the tuple of fn's arguments (new inputs for every repetition).
    With gc=False fn is timed as timeit times it, the garbage collector off; so
    is fn given as a statement (`ns` its globals: no call of ours around it)."""

    def __init__(self, fn, reps=None, number=1, setup=None, gc=True, ns=None):
        self.fn, self.reps, self.number, self.setup = fn, reps, number, setup
        self.timeit = isinstance(fn, str) or not gc
        self.ns = ns

    def time(self, rep):
        """Seconds per call in repetition `rep`, and the last call's result (None under timeit)."""
        args = (self.setup(rep) if self.setup else None) or ()
        if self.timeit:
            body = functools.partial(self.fn, *args) if args else self.fn
            return timeit.Timer(body, globals=self.ns).timeit(self.number) / self.number, None
        start = time.perf_counter()
        for _ in range(self.number):
            result = self.fn(*args)
        return (time.perf_counter() - start) / self.number, result


def interleaved(runs, reps, check=None):
    """The minimum seconds per call of each of `runs` (name -> callable or Run),
    the runs taking turns in every repetition so that all see the same machine
    state; check(results), when given, sees each repetition's results by name."""
    runs = {name: run if isinstance(run, Run) else Run(run) for name, run in runs.items()}
    best = {name: float("inf") for name in runs}
    for rep in range(reps):
        results = {}
        for name, run in runs.items():
            if run.reps is None or rep < run.reps:
                seconds, results[name] = run.time(rep)
                best[name] = min(best[name], seconds)
        if check:
            check(results)
    return best


class Table:
    """Figures printed in aligned columns.  A column is a (title, %-format) pair,
    the format taking one value (text before or after the conversion, such as a
    unit, is kept); a plain string is a separator, printed as it is in the
    header and in every row.  Titles are right-aligned, or left-aligned over a
    left-aligned column."""

    def __init__(self, *columns, header=True):
        self.columns = columns
        if header:
            self.header()

    def header(self):
        print(self._join(c if isinstance(c, str) else self._title_format(c[1]) % c[0] for c in self.columns),
              flush=True)

    @staticmethod
    def _title_format(fmt):
        m = re.fullmatch(r"(.*?)%(-?)(\d*)(?:\.\d+)?[a-z](.*)", fmt)
        width = len(m.group(1)) + int(m.group(3) or 0) + len(m.group(4))
        return "%" + m.group(2) + (str(width) if width else "") + "s"

    @staticmethod
    def _join(texts):
        return " ".join(texts).rstrip()

    def row(self, *values):
        values = iter(values)
        print(self._join(c if isinstance(c, str) else c[1] % next(values) for c in self.columns), flush=True)


def cpus():
    """The CPUs this process may run on, in order."""
    return sorted(os.sched_getaffinity(0))


def run_pinned(cpu_list, *args):
    """The output of this script run again, in a process of its own pinned to
    `cpu_list` (so that thread budgets see only those CPUs), with `args`."""
    script = os.path.abspath(sys.modules["__main__"].__file__)
    command = [sys.executable, script, "--pinned", ",".join(str(c) for c in cpu_list), *args]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def pinned_args():
    """In a process that run_pinned started: pins it and returns its args; else None."""
    if sys.argv[1:2] != ["--pinned"]:
        return None
    os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
    return sys.argv[3:]
