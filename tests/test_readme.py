"""The README's commands run as written; the examples' own are run by their tests.
Its table of message ids explains every id the sources raise or warn with."""
import re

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


def message_id_rows(readme):
    """The first cells of the table rows under "## Message ids", in the README's order."""
    section = re.search(r"^## Message ids\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    assert section, "the README has no section \"## Message ids\""
    cells = [line.split("|")[1].strip() for line in section.group(1).splitlines() if line.startswith("|")]
    return [c for c in cells if c != "id" and set(c) != {"-"}]


def test_the_readme_has_one_row_per_message_id_the_sources_use_in_number_order():
    sources = "\n".join(f.read_text() for f in (readme_commands.ROOT / "src").rglob("*") if f.is_file())
    used = set(re.findall(r"QUORELTSLIBS[0-9]+[EW]", sources))
    in_number_order = sorted(used, key=lambda i: (int(re.search(r"[0-9]+", i)[0]), i))
    assert message_id_rows((readme_commands.ROOT / "README.md").read_text()) == ["`%s`" % i for i in in_number_order]
