"""Stands in for the anytree library where it is not installed: `Node`,
`RenderTree` (default style: continued lines, `by_attr`) and `findall`, as the
artifact catalog uses them.

When a real anytree is importable from another entry of sys.path, that one is
loaded in place of this stand-in.
"""
import importlib.machinery
import importlib.util
import os
import sys


def _real_anytree_spec():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for entry in sys.path:
        try:
            if os.path.abspath(entry or os.curdir) == here:
                continue
            spec = importlib.machinery.PathFinder.find_spec("anytree", [entry])
        except (ImportError, OSError, ValueError):
            continue
        if spec is not None and spec.origin and os.path.abspath(spec.origin) != os.path.abspath(__file__):
            return spec
    return None


_spec = _real_anytree_spec()
if _spec is not None:
    _real = importlib.util.module_from_spec(_spec)
    sys.modules[__name__] = _real          # the import statement returns this module
    _spec.loader.exec_module(_real)
else:
    from ._standin import Node, RenderTree, findall, ContStyle, PreOrderIter  # noqa: F401
