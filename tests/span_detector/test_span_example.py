"""The anomaly example runs and labels every injected anomaly."""
import readme_commands


def test_anomaly_example_labels_the_injected_anomalies(tmp_path):
    done = readme_commands.run(readme_commands.command_for("anomaly_demo.py"), tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    lines = [line for line in out.splitlines() if line.startswith("  ")]
    assert len(lines) == 4 and all(line.endswith("labelled") for line in lines), out
    assert "missed" not in out
