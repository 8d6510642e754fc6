"""Per-call cost of a kit method (Python signature, C++ body) against the same
method written in Python, and of a kit module function against a Python one."""
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "python"), str(ROOT / "build" / "testmods")]

import kit_probe  # noqa: E402


class PyRescaler:
    def scale(self, x):
        return x


def best_ns(stmt, ns, number=500_000):
    return min(timeit.repeat(stmt, globals=ns, number=number, repeat=7)) / number * 1e9


kit, py = kit_probe.Rescaler(), PyRescaler()
t_kit = best_ns("o.scale(1)", {"o": kit})
t_py = best_ns("o.scale(1)", {"o": py})
t_kit_kw = best_ns("o.scale(x=1)", {"o": kit})
t_py_kw = best_ns("o.scale(x=1)", {"o": py})
print(f"method call, positional: kit {t_kit:6.0f} ns  python {t_py:6.0f} ns  "
      f"overhead {t_kit - t_py:5.0f} ns  ratio {t_kit / t_py:4.1f}x")
print(f"method call, keyword:    kit {t_kit_kw:6.0f} ns  python {t_py_kw:6.0f} ns  "
      f"overhead {t_kit_kw - t_py_kw:5.0f} ns  ratio {t_kit_kw / t_py_kw:4.1f}x")
print(f"module global lookup (pykit::Global): {min(kit_probe._lookup_ns(1_000_000) for _ in range(3)):.1f} ns")
