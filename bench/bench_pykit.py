"""Per-call cost of a kit method (Python signature, C++ body) against the same
method written in Python, and of a kit module function against a Python one."""
import benchkit

import kit_probe


class PyRescaler:
    def scale(self, x):
        return x


def per_call_ns(runs, number=500_000):
    best = benchkit.interleaved({name: benchkit.Run(stmt, number=number, ns=ns) for name, (stmt, ns) in runs.items()},
                                reps=7)
    return {name: seconds * 1e9 for name, seconds in best.items()}


kit, py = {"o": kit_probe.Rescaler()}, {"o": PyRescaler()}
ns = per_call_ns({"kit": ("o.scale(1)", kit), "py": ("o.scale(1)", py), "kit_kw": ("o.scale(x=1)", kit),
                  "py_kw": ("o.scale(x=1)", py)})
for name, suffix in (("positional: ", ""), ("keyword:    ", "_kw")):
    t_kit, t_py = ns["kit" + suffix], ns["py" + suffix]
    print(f"method call, {name}kit {t_kit:6.0f} ns  python {t_py:6.0f} ns  "
          f"overhead {t_kit - t_py:5.0f} ns  ratio {t_kit / t_py:4.1f}x")
print(f"module global lookup (pykit::Global): {min(kit_probe._lookup_ns(1_000_000) for _ in range(3)):.1f} ns")
