import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The importable tree and the test-only native modules.
for p in (ROOT / "build" / "python", ROOT / "build" / "testmods"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(ROOT / "build" / "python"), str(ROOT / "build" / "testmods")])
