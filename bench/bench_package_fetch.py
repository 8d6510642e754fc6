"""Masking of the access key in pip's captured output (package_fetch), against
the form it replaced: one regular expression whose group per key character
lists that character's spellings (as typed, percent-encoded with either case of
hex digits, its repr() escape, "+" for a blank, \\' for a quote), rebuilt here
in plain Python.  That expression backtracks: wherever the output holds the key
nearly whole, it tries every combination of the overlapping spellings.

Our side is download_archive itself, with a stand-in subprocess that fails with
the output given (stdout and stderr both), so it includes the call's own work;
the reference masks the same two outputs.  Cases, each in 100 KB of pip-like
output with the full key once as well:
  a  the key cut one character short (a letter is as typed and escaped alike)
  b  a key of backslashes against a run of 60 (the old form matches at once)
  b' a key of backslashes against a run one shorter than the key
  c  a key of quotes against a run one shorter than the key
The old form runs at the key length given in "old key" (about a second or two);
ours at that length too, for the ratio, and at the full length ("new key").
Minimum of interleaved repetitions, each on new output (and, for a, a new key).

    bench_package_fetch.py [repetitions]"""
import random
import re
import subprocess
import sys
import types

import benchkit
from quorel_ts_libs.deps.velk.utils import package_fetch as pf

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
OLD_REPEATS = 2
IDX = "https://idx.example/simple"
MASK = b"********"
SIZE = 100_000


def old_pattern(key):
    """The key's pattern as package_fetch built it before: a group of
    alternatives per character, in this order."""
    groups = []
    for c in key:
        try:
            raw = c.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = c.encode("utf-8", "surrogatepass")
        encoded = b"".join(b"%" + b"".join(b"[%c%c]" % (d, d + 32) if d >= ord("A") else bytes([d])
                                           for d in b"%02X" % byte) for byte in raw)
        body = repr(c)[1:-1].encode("utf-8", "surrogatepass")
        alternatives = [re.escape(raw), encoded, re.escape(body)]
        if raw == b" ":
            alternatives.append(b"\\+")
        if raw == b"'":
            alternatives.append(b"\\\\'")
        groups.append(b"(?:" + b"|".join(alternatives) + b")")
    return re.compile(b"".join(groups))


def old_masked(output, key):
    pattern = old_pattern(key)
    return pattern.sub(MASK, output), pattern.sub(MASK, output)


class FakeSubprocess:
    """pip failing with `output` on stdout and stderr; `pip config list` failing."""
    PIPE, DEVNULL, CalledProcessError = subprocess.PIPE, subprocess.DEVNULL, subprocess.CalledProcessError
    output = b""

    @classmethod
    def run(cls, argv, **_):
        if list(argv[:2]) == ["pip", "config"]:
            return types.SimpleNamespace(returncode=1, stdout="")
        return types.SimpleNamespace(returncode=1, stdout=cls.output, stderr=cls.output)


def new_masked(output, key):
    FakeSubprocess.output = output
    try:
        pf.download_archive("pkg", "", IDX, key, False)
    except subprocess.CalledProcessError as e:
        return e.output, e.stderr
    raise AssertionError("pip did not fail")


def pip_like(rng, size, inserts):
    """About `size` bytes of lines as pip prints them, with the `inserts` (bytes)
    each in a line of its own at a random place."""
    words = ["Collecting", "Downloading", "Looking", "in", "indexes:", "WARNING:", "Retrying", "after", "connection",
             "broken", "by", "NewConnectionError", "Requirement", "already", "satisfied", "Saved", "Successfully"]
    lines = []
    while sum(map(len, lines)) < size:
        h = "%032x" % rng.getrandbits(128)
        lines.append(("%s https://files.example/packages/%s/%s/pkg-%d.%d.tar.gz %s (%d kB)\n" % (
            " ".join(rng.choices(words, k=4)), h[:2], h[2:4], rng.randrange(9), rng.randrange(20),
            "'" + h + "'", rng.randrange(999))).encode())
    for text in inserts:
        lines.insert(rng.randrange(len(lines)), b"Looking in indexes: " + text + b"\n")
    return b"".join(lines)


def letters_key(rng, n):
    return "".join(rng.choices("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", k=n))


def case_inputs(case, n, rep):
    """(output, key) for a case at key length n, new for each repetition."""
    rng = random.Random(rep * 1000 + n)
    if case == "a":
        key = letters_key(rng, n)
        near = key[:-1]
    elif case == "b":
        key, near = "\\" * n, "\\" * 60
    elif case == "b'":
        key = "\\" * n
        near = key[:-1]
    else:
        key = "'" * n
        near = key[:-1]
    full = (IDX + "/" + key).encode()
    return pip_like(rng, SIZE, [(IDX + "/" + near).encode() + b"/pkg/ 404", full + b"/pkg/"]), key


CASES = (("a", 26, 32), ("b", 26, 26), ("b'", 34, 60), ("c", 25, 30))  # case, old key length, full key length


def main():
    saved = pf.subprocess, pf.tempfile
    pf.subprocess = FakeSubprocess
    pf.tempfile = types.SimpleNamespace(mkdtemp=lambda: "/nonexistent")
    try:
        table = benchkit.Table(("case", "%-4s"), ("old key", "%7d"), ("new key", "%7d"), ("old [s]", "%8.3f"),
                               ("new, old key [ms]", "%17.3f"), ("new, new key [ms]", "%17.3f"),
                               ("old/new", "%9.0f"), ("same output", "%-s"))
        for case, old_n, new_n in CASES:
            same = []

            def check(results):
                if "old" in results:
                    same.append(results["old"] == results["new_at_old"])

            best = benchkit.interleaved({
                "old": benchkit.Run(old_masked, reps=OLD_REPEATS, setup=lambda rep: case_inputs(case, old_n, rep)),
                "new_at_old": benchkit.Run(new_masked, setup=lambda rep: case_inputs(case, old_n, rep)),
                "new": benchkit.Run(new_masked, setup=lambda rep: case_inputs(case, new_n, rep + 100)),
            }, REPEATS, check=check)
            if all(same):
                verdict = "yes"
            else:  # b: the old form masks the 52 escaped backslashes as two keys, ours as one
                assert case == "b" and not any(same), (case, same)
                verdict = "no: one mask over the escaped spelling, not two"
            table.row(case, old_n, new_n, best["old"], best["new_at_old"] * 1e3, best["new"] * 1e3,
                      best["old"] / best["new_at_old"], verdict)
    finally:
        pf.subprocess, pf.tempfile = saved


if __name__ == "__main__":
    main()
