"""The anomaly example runs and labels every injected anomaly."""
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "anomaly_demo.py"


def test_anomaly_example_labels_the_injected_anomalies():
    out = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, env=os.environ,
                         timeout=120, check=True).stdout
    lines = [line for line in out.splitlines() if line.startswith("  ")]
    assert len(lines) == 4 and all(line.endswith("labelled") for line in lines), out
    assert "missed" not in out
