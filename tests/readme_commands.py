"""The README's commands, run as a newcomer runs them after `make build`: as
written, through the shell, from the project root, with no PYTHONPATH of their
own and a `python3` first on PATH that is not the interpreter the modules are
built for (it may lack numpy).

A command is a code span or a line of a fenced block that runs a Python
interpreter, with or without variables set in front of it; `make` targets are
not taken (`make test` runs this suite).  The build under test stands where the
command looks for `build/python`: the project root itself when that is the build
under test, else a copy of the root made of links (`make sanitize`)."""
import os
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
_COMMAND = re.compile(r"(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*\S*python3?\s+\S")
_FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.S | re.M)


def commands():
    """Every command of the README, in order, as written (a fenced line whole,
    its comment included, as the shell takes it)."""
    text = (ROOT / "README.md").read_text()
    found = []
    for block in _FENCE.findall(text):
        found += [line.strip() for line in block.splitlines() if _COMMAND.match(line.strip())]
    found += [span for span in re.findall(r"`([^`\n]+)`", _FENCE.sub("", text)) if _COMMAND.match(span)]
    return found


def _without_comment(command):
    return re.sub(r"\s+#.*$", "", command)


def command_for(example):
    """The one command the README gives for examples/<example>; the example's own
    `Run:` line says the same."""
    runs = {_without_comment(c) for c in commands() if re.search(r"(^|\s)examples/%s(\s|$)" % re.escape(example),
                                                                    _without_comment(c))}
    assert len(runs) == 1, "the README runs examples/%s by %d commands: %s" % (example, len(runs), sorted(runs))
    (command,) = runs
    source = (ROOT / "examples" / example).read_text()
    assert re.findall(r"^Run: (.*)$", source, re.M) == [command], "examples/%s: its Run: line is not %r" % (
        example, command)
    return command


def _build_under_test():
    return pathlib.Path(os.environ["PYTHONPATH"].split(os.pathsep)[0]).resolve()


def _root_with(build, where):
    """A copy of the project root made of links, whose build/python is `build`."""
    where.mkdir()
    for entry in ROOT.iterdir():
        if entry.name != "build":
            (where / entry.name).symlink_to(entry)
    (where / "build").mkdir()
    (where / "build" / "python").symlink_to(build)
    return where


def run(command, tmp_path, timeout=300):
    """The command's CompletedProcess (text output captured), run as written."""
    build = _build_under_test()
    root = ROOT if build == (ROOT / "build" / "python").resolve() else _root_with(build, tmp_path / "root")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    other = bin_dir / "python3"
    other.write_text("#!/bin/sh\necho \"python3: No module named 'numpy'\" >&2\nexit 1\n")
    other.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PATH"] = "%s%s%s" % (bin_dir, os.pathsep, env.get("PATH", "/usr/bin:/bin"))
    return subprocess.run(["/bin/sh", "-c", command], cwd=root, env=env, capture_output=True, text=True,
                          timeout=timeout)
