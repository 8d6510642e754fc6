"""Stands in for the outside block toolkit's optional-dependency flags: true when
PySpark, or the jar bundle `zant_jars`, can be imported."""
import importlib.util

HAVE_PYSPARK = importlib.util.find_spec("pyspark") is not None
HAVE_ZANT = importlib.util.find_spec("zant_jars") is not None
