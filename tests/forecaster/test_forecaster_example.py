"""The Forecaster step example runs: its own step gets the settings and forecasts the week."""
import re

import readme_commands


def test_forecaster_steps_example_forecasts_with_its_own_step(tmp_path):
    done = readme_commands.run(readme_commands.command_for("forecaster_steps_demo.py"), tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    pushed = re.findall(r"lookback (\d+): pushed into the step lookback_win=(\d+) pred_win=7; 7 days", out)
    assert [a for a, b in pushed if a == b] == ["14", "21"], out
    errors = [float(e) for e in re.findall(r"mean absolute error (\S+)", out)]
    assert len(errors) == 2 and max(errors) < 0.6, out
