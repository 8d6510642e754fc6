"""The README's commands run as written; the examples' own are run by their tests."""
import pytest

import readme_commands

OTHERS = [c for c in readme_commands.commands() if "examples/" not in c]


@pytest.mark.parametrize("command", OTHERS)
def test_readme_commands_run_as_written(command, tmp_path):
    done = readme_commands.run(command, tmp_path)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("command", [
    "python3 examples/anomaly_demo.py",                                 # the python3 first on PATH
    "/usr/bin/python3 -c 'import quorel_ts_libs.utils.score'",          # no PYTHONPATH of its own
])
def test_a_command_a_newcomer_could_not_run_fails_here_too(command, tmp_path):
    assert readme_commands.run(command, tmp_path).returncode != 0


def test_the_readme_has_commands_to_run():
    assert OTHERS and all(readme_commands.commands())
