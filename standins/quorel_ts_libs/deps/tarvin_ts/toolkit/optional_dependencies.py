"""Stands in for the block toolkit's optional-dependency flags.

`HAVE_PYSPARK` and `HAVE_ZANT` are true when PySpark, or the jar bundle
`zant_jars`, can be imported in this interpreter (checked once, at import).
"""
import importlib.util


def _importable(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


HAVE_PYSPARK = _importable("pyspark")
HAVE_ZANT = _importable("zant_jars")
