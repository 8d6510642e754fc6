"""Writes a fake `pyspark` (a SparkConf that records its calls) and a fake jar
bundle `zant_jars` into a folder, for the Spark settings tests."""
import pathlib
import textwrap

PYSPARK = textwrap.dedent('''
    """Fake pyspark: SparkConf records every call, in order."""
    CALLS = []


    class SparkConf:
        def __init__(self, *args, **kwargs):
            CALLS.append(("SparkConf", args, kwargs))
            self.calls = CALLS

        def setAppName(self, name):
            CALLS.append(("setAppName", name))
            return self

        def setMaster(self, master):
            CALLS.append(("setMaster", master))
            return self

        def set(self, key, value):
            CALLS.append(("set", key, value))
            return "ignored"

        def setExecutorEnv(self, key, value):
            CALLS.append(("setExecutorEnv", key, value))
            return "ignored"
''')


def write_fakes(root, jars=("a.jar", "b.jar"), other=("notes.txt",)):
    """pyspark and zant_jars under root; the bundle's jars/ folder holds `jars` and `other`."""
    root = pathlib.Path(root)
    (root / "pyspark").mkdir(parents=True, exist_ok=True)
    (root / "pyspark" / "__init__.py").write_text(PYSPARK)
    bundle = root / "zant_jars"
    (bundle / "jars" / "sub").mkdir(parents=True, exist_ok=True)
    (bundle / "__init__.py").write_text("")
    for name in (*jars, *other, "sub/deeper.jar"):
        (bundle / "jars" / name).write_text("")
    return root
