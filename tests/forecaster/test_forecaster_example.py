"""The Forecaster step example runs: its own step gets the settings and forecasts the week."""
import os
import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "forecaster_steps_demo.py"


def test_forecaster_steps_example_forecasts_with_its_own_step():
    out = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, env=os.environ,
                         timeout=120, check=True).stdout
    pushed = re.findall(r"lookback (\d+): pushed into the step lookback_win=(\d+) pred_win=7; 7 days", out)
    assert [a for a, b in pushed if a == b] == ["14", "21"], out
    errors = [float(e) for e in re.findall(r"mean absolute error (\S+)", out)]
    assert len(errors) == 2 and max(errors) < 0.6, out
