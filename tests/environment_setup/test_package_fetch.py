"""Package archive download (package_fetch) with a fake pip that records its
arguments and environment, and with Debian's real pip against local indexes."""
import ast
import base64
import contextlib
import errno
import hashlib
import http.server
import io
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import textwrap
import threading
import traceback
import urllib.parse
import zipfile

import numpy as np
import pytest

from quorel_ts_libs.deps.velk.utils import package_fetch as pf

KEY = "s3cr3t+K3y"
MOD = "quorel_ts_libs.deps.velk.utils.package_fetch"
IDX = "https://idx.example/simple"

FAKE_PIP = textwrap.dedent(f"""\
    #!{sys.executable}
    # Fake pip: records argv and the index variable (and its whole environment when
    # FAKE_PIP_LOG_ENV is set, with whether its stdin is the null device), then
    # behaves as FAKE_PIP_MODE says.  `config list` prints FAKE_PIP_CONFIG's values
    # (a JSON object) and the index variable as pip does, or fails when
    # FAKE_PIP_CONFIG_FAILS is set, or is Debian's real pip's with FAKE_PIP_REAL_CONFIG.
    import json, os, sys
    args = sys.argv[1:]
    record = {{"args": args, "index": os.environ.get("PIP_EXTRA_INDEX_URL")}}
    if "FAKE_PIP_LOG_ENV" in os.environ:
        record["env"] = dict(os.environ)
        try:
            record["stdin_null"] = os.path.samestat(os.fstat(0), os.stat(os.devnull))
        except OSError:                                  # no stdin at all
            record["stdin_null"] = False
    with open(os.environ["FAKE_PIP_LOG"], "a") as f:
        f.write(json.dumps(record) + "\\n")
    if args[:2] == ["config", "list"] and "FAKE_PIP_REAL_CONFIG" in os.environ:
        os.execv("/usr/bin/pip", ["pip", *args])
    if args[:2] == ["config", "list"]:
        if os.environ.get("FAKE_PIP_CONFIG_FAILS"):
            sys.exit("ERROR: no configuration")
        values = json.loads(os.environ.get("FAKE_PIP_CONFIG", "{{}}"))
        if "PIP_EXTRA_INDEX_URL" in os.environ:
            values[":env:.extra-index-url"] = os.environ["PIP_EXTRA_INDEX_URL"]
        for key in sorted(values):
            print("%s=%r" % (key, values[key]))
        sys.exit(0)
    mode = os.environ.get("FAKE_PIP_MODE", "one")
    target = args[args.index("-d") + 1]
    index = os.environ.get("PIP_EXTRA_INDEX_URL", "")
    print("Looking in indexes: https://pypi.org/simple, " + index)
    print("fetching from " + index.replace("+", "%2B"), file=sys.stderr)
    if "FAKE_PIP_ECHO" in os.environ:                    # a line as pip or its HTTP stack may print it
        print(os.environ["FAKE_PIP_ECHO"])
        print(os.environ["FAKE_PIP_ECHO"], file=sys.stderr)
    if mode == "fail":
        sys.exit(3)
    for i in range({{"one": 1, "two": 2, "none": 0}}[mode]):
        open(os.path.join(target, "pkg-1.0-%d.tar.gz" % i), "w").close()
""")


@pytest.fixture
def pip(tmp_path, monkeypatch):
    """A fake pip first on PATH; temporary directories land in tmp_path/tmp. Yields its call log."""
    bin_dir, tmp = tmp_path / "bin", tmp_path / "tmp"
    bin_dir.mkdir(), tmp.mkdir()
    (bin_dir / "pip").write_text(FAKE_PIP)
    (bin_dir / "pip").chmod(0o755)
    log = tmp_path / "pip.log"
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("FAKE_PIP_LOG", str(log))
    monkeypatch.delenv("PIP_EXTRA_INDEX_URL", raising=False)
    monkeypatch.setattr("tempfile.tempdir", str(tmp))

    class Pip:
        tmpdir = tmp

        @staticmethod
        def all_calls():
            return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

        @classmethod
        def calls(cls):                                  # the downloads
            return [c for c in cls.all_calls() if c["args"][:1] != ["config"]]
    return Pip


def test_module_bindings():
    import inspect
    import tempfile
    from quorel_ts_libs.deps.velk.utils.file_utils import possibly_unsafe_join
    assert pf.possibly_unsafe_join is possibly_unsafe_join and pf.tempfile is tempfile and pf.subprocess is subprocess
    assert pf.LOGGER is logging.getLogger(MOD)
    assert str(inspect.signature(pf.download_archive)) == \
        "(package_name, version_filter, extra_index_url, pip_access_key, source_only)"
    assert "public index" in pf.download_archive.__doc__


def test_source_only_download(pip, capsys):
    code, path = pf.download_archive("pkg", "==1.0", None, None, True)
    directory = pip.calls()[0]["args"][2]
    assert pip.calls() == [{"args": ["download", "-d", directory, "--timeout", "60", "--no-binary", ":all:",
                                     "pkg==1.0", "--no-deps"], "index": None}]
    assert code == 0 and path == os.path.join(directory, "pkg-1.0-0.tar.gz") and os.path.isfile(path)
    assert pathlib.Path(directory).parent == pip.tmpdir                 # a new temporary directory, kept
    assert capsys.readouterr().out == f"pip downloaded {path} with return_code 0\n"


def test_access_key_goes_through_the_environment_and_is_masked(pip, caplog):
    caplog.set_level(logging.INFO, logger=MOD)
    pf.download_archive("pkg", "", "https://idx.example/simple", KEY, False)
    (call,) = pip.calls()
    assert call["index"] == PRIVATE
    assert call["args"][-2:] == ["pkg", "--no-deps"] and "--extra-index-url" not in call["args"]
    (record,) = [r for r in caplog.records if r.name == MOD]
    assert record.levelno == logging.INFO and record.msg == "calling pip main with args %s"
    line = record.getMessage()
    assert KEY not in line and "--extra-index-url https://idx.example/simple/********" in line
    assert line.startswith("calling pip main with args pip download -d ") and line.endswith(" --timeout 60 --extra-index-url "
                                                                  "https://idx.example/simple/******** pkg --no-deps")


@pytest.mark.parametrize("url, key", [("https://idx", ""), ("https://idx", None), ("", KEY), (None, KEY)])
def test_no_extra_index_without_both_parts(pip, monkeypatch, url, key):
    monkeypatch.setenv("PYTHONIOENCODING", "latin-1")
    monkeypatch.setenv("FAKE_PIP_LOG_ENV", "1")
    pf.download_archive("pkg", "", url, key, False)
    (call,) = pip.all_calls()
    assert call["index"] is None and "--extra-index-url" not in call["args"]
    assert call["env"] == dict(os.environ)                                  # the caller's as it is


PRIVATE = "https://idx.example/simple/" + KEY


@pytest.mark.parametrize("config, env, indexes", [
    ({}, "https://a.example https://b.example", ["https://a.example", "https://b.example"]),
    ({"global.extra-index-url": "https://g1\nhttps://g2"}, None, ["https://g1", "https://g2"]),
    ({"global.extra-index-url": "https://g", "download.extra-index-url": "https://d"}, None, ["https://d"]),
    ({"global.extra-index-url": "https://g", "download.extra-index-url": "https://d"}, "https://e", ["https://e"]),
    ({"global.extra-index-url": "https://g"}, "", ["https://g"]),          # an empty value counts as unset
    ({"install.extra-index-url": "https://i", "global.index-url": "https://x"}, None, []),
    ({}, None, []),
])
def test_callers_extra_indexes_stay_with_an_access_key(pip, monkeypatch, config, env, indexes):
    """pip's own reading of its configuration decides which extra indexes the
    caller has: the variable overrides a [download] value, which overrides a
    [global] one."""
    monkeypatch.setenv("FAKE_PIP_CONFIG", json.dumps(config))
    if env is not None:
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", env)
    pf.download_archive("pkg", "", "https://idx.example/simple", KEY, False)
    config_call, download = pip.all_calls()
    assert config_call == {"args": ["config", "list"], "index": env}        # asked without the key
    assert download["index"].split() == indexes + [PRIVATE] and KEY not in "".join(download["args"])
    assert os.environ.get("PIP_EXTRA_INDEX_URL") == env                    # the caller's own left alone


def test_without_pips_answer_the_variable_still_counts(pip, monkeypatch):
    monkeypatch.setenv("FAKE_PIP_CONFIG_FAILS", "1")
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "https://e")
    pf.download_archive("pkg", "", "https://idx.example/simple", KEY, False)
    assert pip.calls()[0]["index"] == "https://e " + PRIVATE


@pytest.mark.skipif(not os.access("/usr/bin/pip", os.X_OK), reason="Debian's python3-pip is not installed")
@pytest.mark.parametrize("encoding, where, own", [
    ("utf-16", "variable", "https://own.example/simple"),
    ("latin-1", "file", "https://own.example/caf\u00e9"),
])
def test_callers_indexes_read_whatever_encoding_the_caller_prints_in(pip, monkeypatch, tmp_path, encoding, where, own):
    """Debian's real pip answers `pip config list` in the encoding of the
    environment it gets: its answer is read all the same, and asked without the key."""
    monkeypatch.setenv("FAKE_PIP_REAL_CONFIG", "1")
    monkeypatch.setenv("PYTHONIOENCODING", encoding)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    if where == "variable":
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", own)
    else:
        (tmp_path / "pip.conf").write_text(f"[global]\nextra-index-url = {own}\n", encoding="utf-8")
        monkeypatch.setenv("PIP_CONFIG_FILE", str(tmp_path / "pip.conf"))
    pf.download_archive("pkg", "", IDX, KEY, False)
    config_call, download = pip.all_calls()
    assert config_call["args"] == ["config", "list"] and config_call["index"] == os.environ.get("PIP_EXTRA_INDEX_URL")
    assert download["index"].split() == [own, PRIVATE]


@pytest.mark.skipif(not os.access("/usr/bin/pip", os.X_OK), reason="Debian's python3-pip is not installed")
@pytest.mark.parametrize("variables, config", [
    ({"PIP_QUIET": "1"}, ""),
    ({}, "quiet = 1\n"),                                              # in [global]
    ({"PIP_VERBOSE": "1"}, "[config]\nquiet = 3\n"),                  # quiet for `pip config` alone
    ({"PIP_QUIET": "0", "PIP_quiet": "yes"}, ""),                      # the later spelling counts for pip
])
def test_callers_indexes_read_whatever_verbosity_the_caller_sets(pip, monkeypatch, tmp_path, variables, config):
    """A quiet pip prints no configuration: Debian's real pip is asked at its
    default verbosity, and the download keeps the caller's."""
    own = "https://own.example/simple"
    (tmp_path / "pip.conf").write_text(f"[global]\nextra-index-url = {own}\n" + config)
    monkeypatch.setenv("PIP_CONFIG_FILE", str(tmp_path / "pip.conf"))
    monkeypatch.setenv("FAKE_PIP_REAL_CONFIG", "1")
    monkeypatch.setenv("FAKE_PIP_LOG_ENV", "1")
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    pf.download_archive("pkg", "", IDX, KEY, False)
    download = pip.calls()[0]
    assert download["index"].split() == [own, PRIVATE]
    assert {n: download["env"].get(n) for n in variables} == variables


@pytest.fixture
def open_stdin():
    """The caller's stdin a pipe held open, as on a terminal or in a pipeline
    (pytest itself gives tests the null device)."""
    read, write = os.pipe()
    try:
        saved = os.dup(0)
    except OSError:                                       # no stdin at all
        saved = None
    os.dup2(read, 0)
    os.close(read)
    try:
        yield
    finally:
        if saved is None:
            os.close(0)
        else:
            os.dup2(saved, 0)
            os.close(saved)
        os.close(write)


@pytest.mark.parametrize("url, key, callers_no_input", [(IDX, KEY, None), (None, None, "0")],
                         ids=["private index", "no private index"])
def test_pip_never_waits_on_input(pip, monkeypatch, open_stdin, url, key, callers_no_input):
    """Every pip run, `pip config list` too, reads the null device whatever the
    caller's stdin, and gets the caller's PIP_NO_INPUT as it is, or none (one
    would turn off pip's keyring); the caller's own environment stays as it is."""
    if callers_no_input is None:
        monkeypatch.delenv("PIP_NO_INPUT", raising=False)
    else:
        monkeypatch.setenv("PIP_NO_INPUT", callers_no_input)
    monkeypatch.setenv("FAKE_PIP_LOG_ENV", "1")
    callers = dict(os.environ)
    pf.download_archive("pkg", "", url, key, False)
    calls = pip.all_calls()
    assert [c["args"][0] for c in calls] == (["config", "download"] if key else ["download"])
    assert [(c["env"].get("PIP_NO_INPUT"), c["stdin_null"]) for c in calls] == [(callers_no_input, True)] * len(calls)
    assert dict(os.environ) == callers


def test_os_environ_rebound_to_a_plain_dict_stays_unchanged(pip, monkeypatch):
    """Some harnesses make os.environ a plain dict: pip gets a copy of it, and
    neither the key nor anything else of pip's own environment is left in it."""
    monkeypatch.setattr(os, "environ", dict(os.environ))
    callers = dict(os.environ)
    pf.download_archive("pkg", "", IDX, KEY, False)
    assert os.environ == callers and pip.calls()[0]["index"] == PRIVATE


@pytest.mark.parametrize("version_filter, arg", [("", "pkg"), (None, "pkgNone"), (">=2,<3", "pkg>=2,<3")])
def test_package_argument(pip, version_filter, arg):
    pf.download_archive("pkg", version_filter, None, None, False)
    assert pip.calls()[0]["args"][-2:] == [arg, "--no-deps"]


@pytest.mark.parametrize("mode, count", [("two", 2), ("none", 0)])
def test_unexpected_number_of_archives(pip, mode, count, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_PIP_MODE", mode)
    with pytest.raises(Exception, match=rf"^unexpected number \({count}\) of archives downloaded$") as ei:
        pf.download_archive("pkg", "", None, None, False)
    assert type(ei.value) is Exception
    (directory,) = pip.tmpdir.iterdir()                                  # left for the caller
    assert len(list(directory.iterdir())) == count and capsys.readouterr().out == ""


def test_failed_pip_raises_with_the_key_masked_everywhere(pip, monkeypatch, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("pkg", "==1", "https://idx", KEY, False)
    e = ei.value
    assert e.returncode == 3 and e.cmd[-4:] == ["--extra-index-url", "https://idx/********", "pkg==1", "--no-deps"]
    assert b"https://idx/********" in e.output and b"********" in e.stderr
    for text in (str(e), repr(e), repr(e.cmd), repr(e.output), repr(e.stderr), repr(e.args),
                 caplog.text, capsys.readouterr().out):
        assert KEY not in text and KEY.replace("+", "%2B") not in text
    (directory,) = pip.tmpdir.iterdir()                                  # left for the caller, empty,
    assert e.cmd[e.cmd.index("-d") + 1] == str(directory) and list(directory.iterdir()) == []  # named by cmd


def lower_escapes(text):
    return re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), text)


quote, quote_plus = urllib.parse.quote, urllib.parse.quote_plus
SPELLINGS = {                                            # the key as it appears in the printed address
    "as typed": lambda k: k,
    "percent-encoded, nothing kept": lambda k: quote(k, safe=""),
    "percent-encoded, '/' kept": quote,
    "lower-case escapes": lambda k: lower_escapes(quote(k, safe="")),
    "lower-case escapes, '/' kept": lambda k: lower_escapes(quote(k)),
    "'+' for blanks": quote_plus,
    "'+' for blanks, '/' kept": lambda k: quote_plus(k, safe="/"),
    "'+' for blanks, lower-case escapes": lambda k: lower_escapes(quote_plus(k)),
    "path characters kept": lambda k: quote(k, safe="/:@!$&'()*+,;="),
}


@pytest.mark.parametrize("key", ["tok/EN+9a==", "pa ss/w\u00f6rd+1", "q'u\"o\\te\tx"])
@pytest.mark.parametrize("spelling", [*SPELLINGS, "repr"])
def test_every_spelling_of_the_key_is_masked(pip, monkeypatch, key, spelling):
    """pip, and the HTTP stack under it, print the private address in several
    spellings; every one reaches the error masked."""
    address = IDX + "/" + key + "/pkg/"
    if spelling == "repr":
        printed = "Could not fetch URL %r: 404" % address
        q = repr(address)[0]
        expected = "Could not fetch URL %s%s/********/pkg/%s: 404" % (q, IDX, q)
    else:
        printed = "GET %s/%s/pkg/ 404" % (IDX, SPELLINGS[spelling](key))
        expected = "GET %s/********/pkg/ 404" % IDX
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    monkeypatch.setenv("FAKE_PIP_ECHO", printed)
    monkeypatch.setenv("PYTHONIOENCODING", "utf-8")
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    e = ei.value
    assert e.output.decode().splitlines()[-1] == expected and e.stderr.decode().splitlines()[-1] == expected
    (call,) = pip.calls()                                 # white space encoded: pip splits the variable at it
    assert call["index"] == IDX + "/" + key.replace(" ", "%20").replace("\t", "%09")
    assert all(key not in a for a in call["args"])
    texts = [e.output.decode(), e.stderr.decode(), str(e), repr(e), repr(e.args)]
    for form in {key, repr(key)[1:-1], *(spell(key) for spell in SPELLINGS.values())}:
        assert not any(form in t for t in texts)


@pytest.mark.parametrize("key, in_address", [
    ("a#b", "a%23b"), ("a?b", "a%3Fb"), ("x%41y", "x%2541y"),   # else a fragment, a query, an escape of 'A'
    ("p/q r#%?\t+", "p/q%20r%23%25%3F%09+"),
])
def test_characters_pips_address_parsing_takes_are_encoded(pip, monkeypatch, key, in_address):
    """The index receives the key whole, and pip's echo of it is masked."""
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    assert pip.calls()[0]["index"] == IDX + "/" + in_address
    assert ei.value.output.splitlines()[0] == b"Looking in indexes: https://pypi.org/simple, " + IDX.encode() + b"/********"
    assert ei.value.stderr.splitlines()[0] == b"fetching from " + IDX.encode() + b"/********"


def test_a_key_the_environment_cannot_carry_fails_before_pip_with_the_key_masked(pip):
    key = "KEY\ud800"                                    # a lone surrogate: no file system encoding of it
    with pytest.raises(UnicodeEncodeError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    with pytest.raises(UnicodeEncodeError) as plain:      # what starting pip with it raises
        os.fsencode(IDX + "/" + key)
    e = ei.value
    assert (type(e), e.encoding, e.reason) == (UnicodeEncodeError, plain.value.encoding, plain.value.reason)
    assert e.object == IDX + "/********" and e.object[e.start:e.end] == "********"
    assert not any("KEY" in t for t in shown_by(e))
    assert pip.all_calls() == [] and list(pip.tmpdir.iterdir()) == []


def shown_by(e):
    """Every text of an error, along its __context__ and __cause__, and its traceback."""
    chain = [e]
    while chain[-1].__context__ or chain[-1].__cause__:
        chain.append(chain[-1].__context__ or chain[-1].__cause__)
    texts = [t for x in chain for t in (str(x), repr(x), repr(x.args), repr(getattr(x, "object", "")))]
    return texts + traceback.format_exception(e)


@pytest.mark.parametrize("url, key, version_filter", [
    (IDX, "SECRET\x00KEY", ""), ("https://i\x00dx", "SECRET-KEY", ""), (IDX, "SECRET-KEY", "==1\x00"),
], ids=["key", "index address", "version filter"])
def test_nul_fails_before_anything_starts(pip, url, key, version_filter):
    """What starting pip with it would raise, before the directory is made or
    pip asked for its configuration, and without the key."""
    with pytest.raises(ValueError) as ei:
        pf.download_archive("pkg", version_filter, url, key, False)
    with pytest.raises(ValueError) as plain:
        subprocess.run(["true"], env={"PIP_EXTRA_INDEX_URL": url + "/" + key + version_filter})
    e = ei.value
    assert type(e) is ValueError and e.args == plain.value.args == ("embedded null byte",)
    assert not any("SECRET" in t for t in shown_by(e))
    assert pip.all_calls() == [] and list(pip.tmpdir.iterdir()) == []


ENCODINGS = ["latin-1", "ascii:backslashreplace", "ascii:replace", "ascii:xmlcharrefreplace", "utf-16"]


@pytest.mark.parametrize("key", ["k\u00e9y-SECRET", "k\u20acy-SECRET"])
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_the_key_is_masked_whatever_encoding_the_caller_prints_in(pip, monkeypatch, encoding, key):
    """pip prints in the encoding of the environment it inherits: the child's own
    prints in UTF-8, which the mask reads; the caller's stays as it is."""
    monkeypatch.setenv("PYTHONIOENCODING", encoding)
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    monkeypatch.setenv("FAKE_PIP_LOG_ENV", "1")
    callers = dict(os.environ)
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    assert_masked(ei.value.output, ei.value.stderr)
    config_call, download = pip.all_calls()
    own = {**callers, "PYTHONIOENCODING": "utf-8:surrogateescape"}
    assert dict(os.environ) == callers and config_call["env"] == {**own, "PIP_QUIET": "0", "PIP_VERBOSE": "0"}
    assert download["env"] == {**own, "PIP_EXTRA_INDEX_URL": IDX + "/" + key}


def assert_masked(output, stderr):
    """The fake pip's two lines, each with the private index's address masked."""
    assert output.splitlines() == [b"Looking in indexes: https://pypi.org/simple, " + IDX.encode() + b"/********"]
    assert stderr.splitlines() == [b"fetching from " + IDX.encode() + b"/********"]


@pytest.fixture(scope="module")
def latin1_locale(tmp_path_factory):
    """The environment of a legacy ISO-8859-1 locale, compiled into a folder of our own."""
    if not shutil.which("localedef") or not os.path.exists("/usr/share/i18n/locales/en_US"):
        pytest.skip("the locale sources (Debian's locales) are not installed")
    folder = tmp_path_factory.mktemp("locale")
    subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1", str(folder / "en_US.ISO-8859-1")],
                   check=True, capture_output=True)
    return {"LOCPATH": str(folder), "LC_ALL": "en_US.ISO-8859-1"}


@pytest.mark.parametrize("key", ["k\u00e9y-SECRET", "k\udce9y-SECRET"], ids=["e-acute", "byte 0xE9"])
def test_the_key_is_masked_in_a_legacy_locale(pip, monkeypatch, latin1_locale, key):
    """A caller and pip in an ISO-8859-1 locale: a character standing for a byte
    reaches pip as that byte, which pip reads as a character of its own."""
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    script = textwrap.dedent(f"""\
        import subprocess, sys
        from quorel_ts_libs.deps.velk.utils import package_fetch as pf
        assert sys.getfilesystemencoding() == "iso8859-1"
        try:
            pf.download_archive("pkg", "", {IDX!r}, {ascii(key)}, False)
        except subprocess.CalledProcessError as e:
            print(ascii((e.output, e.stderr)))
        """)
    done = subprocess.run([sys.executable, "-c", script],
                          env={**os.environ, **latin1_locale, "TMPDIR": str(pip.tmpdir)},
                          capture_output=True, text=True, check=True)
    assert_masked(*ast.literal_eval(done.stdout))


def masked_echo(pip, monkeypatch, key, printed):
    """What pip's captured output makes of the line `printed`, pip failing with `key` in its index."""
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    monkeypatch.setenv("FAKE_PIP_ECHO", printed)
    monkeypatch.setenv("PYTHONIOENCODING", "utf-8:surrogateescape")
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    (line,) = {ei.value.output.splitlines()[-1], ei.value.stderr.splitlines()[-1]}
    return line.decode("utf-8", "surrogateescape")


@contextlib.contextmanager
def time_limit(seconds):
    """TimeoutError in the main thread once `seconds` have passed (the regular
    expression engine, too, stops at a signal)."""
    def expired(*_):
        raise TimeoutError(f"over {seconds} s")
    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


KEY32 = "AbCdEfGhIjKlMnOpQrStUvWxYz012345"


@pytest.mark.parametrize("key, near", [
    (KEY32, KEY32[:30]),                                  # a cut line: all but the last two characters
    ("'" * 30, "'" * 29),                                 # each quote spelled ', %27 or \'
    ("\\" * 40, "\\" * 39),                               # each backslash spelled \ or \\ (or %5C)
], ids=["cut line", "quotes", "backslashes"])
def test_masking_takes_linear_time_where_the_key_is_nearly_there(pip, monkeypatch, key, near):
    """Output holding all of the key but its end, then the key itself."""
    with time_limit(3):
        line = masked_echo(pip, monkeypatch, key, near + " then " + key)
    assert line == near + " then ********"


@pytest.mark.parametrize("key, printed, expected", [
    ("ab\\", "'ab\\\\' ab\\ ab%5c", "'********' ******** ********"),
    ("\\" * 26, "\\" * 60, "********" + "\\" * 8),          # the longest: 26 escaped backslashes
    ("\u00fc\u20ac\U0001F600\\", "%c3%BC%E2%82%aC\U0001F600\\\\ \u00fc%e2%82%ac%F0%9F%98%80\\", "******** ********"),
    ("K\udc80\\", "K\udc80\\\\ %4b\\udc80%5C", "******** ********"),   # a lone surrogate: byte 0x80 in the child
], ids=["ending in a backslash", "backslash run", "utf-8", "lone surrogate"])
def test_masking_takes_the_longest_spelling(pip, monkeypatch, key, printed, expected):
    """Where one spelling of a character begins another (a backslash and its
    escape), the mask covers the longer; UTF-8 characters of 2 to 4 bytes, with
    escapes of either case, and a lone surrogate are masked as wholes."""
    assert masked_echo(pip, monkeypatch, key, printed) == expected


@pytest.mark.parametrize("key, printed", [
    ("aB3//xY9+Kq==", "/aB3/xY9%2BKq%3D%3D/sd-pkg/"),                  # a run of '/' as one
    ("KEYQ/./SECRETPART", "/KEYQ/SECRETPART/sd-pkg/"),
    ("KEYQ/../SECRETPART", "/SECRETPART/sd-pkg/"),
    ("../SECRETPART", "/SECRETPART/sd-pkg/"),                           # no '..' reaches above the key
    ("KEYQ//../SECRETPART", "/KEYQ/SECRETPART/sd-pkg/ /SECRETPART/sd-pkg/"),   # normalised, then joined
    ("K/a/b/../../SECRETPART/.", "/K/SECRETPART/sd-pkg/"),
    ("k\udce9y-SECRETPART", "/k%ED%B3%A9y-SECRETPART/sd-pkg/ /k%EF%BF%BD%ef%bf%bd%EF%BF%BDy-SECRETPART/sd-pkg/ "
                            "/k\ufffd\ufffd\ufffdy-SECRETPART/sd-pkg/ /k\\xe9y-SECRETPART/sd-pkg/"),
], ids=["empty segment", "dot", "dot-dot", "dot-dot first", "both resolvers", "nested", "byte 0xE9"])
def test_the_key_is_masked_as_pips_url_handling_rewrites_it(pip, monkeypatch, key, printed):
    """pip resolves an index page's relative links with Python's URL joining
    (empty segments dropped, dot segments resolved), after its HTTP layer has
    normalised the page's address (dot segments resolved); a character standing
    for a byte is printed as its own UTF-8, as replacement characters or as the
    escaped byte."""
    line = masked_echo(pip, monkeypatch, key, printed)
    assert line == " ".join("/********/sd-pkg/" for _ in printed.split())
    assert pip.calls()[0]["index"] == IDX + "/" + key                   # the index is given the key as it is


@pytest.mark.parametrize("name", ["", "-r", "--index-url=http://x", "pkg;rm -rf /", "pkg name", "../pkg", "pkg-",
                                  "$(id)", "pkg\n"])
def test_bad_package_names_refused_before_anything_starts(pip, name):
    with pytest.raises(ValueError, match="^package_name must be a package name"):
        pf.download_archive(name, "", None, None, False)
    assert pip.calls() == [] and list(pip.tmpdir.iterdir()) == []


def test_missing_pip_refused_before_anything_starts(pip, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(FileNotFoundError, match="pip was not found on the search path"):
        pf.download_archive("pkg", "", None, None, False)
    assert list(pip.tmpdir.iterdir()) == []


# ---- Debian's real pip, offline, against a local index -----------------------------
def write_wheel(folder, name="demo_pkg", version="1.0"):
    files = {f"{name}/__init__.py": b"",
             f"{name}-{version}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
             f"{name}-{version}.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                                  b"Tag: py3-none-any\n"}
    record = "".join(f"{n},sha256={base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b'=').decode()},"
                     f"{len(d)}\n" for n, d in files.items()) + f"{name}-{version}.dist-info/RECORD,,\n"
    wheel = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        for n, d in files.items():
            z.writestr(n, d)
        z.writestr(f"{name}-{version}.dist-info/RECORD", record)
    (folder / "index.html").write_text(f'<html><body><a href="{wheel.name}">{wheel.name}</a></body></html>')
    return wheel


@pytest.mark.skipif(not os.access("/usr/bin/pip", os.X_OK), reason="Debian's python3-pip is not installed")
def test_real_pip_against_a_local_index(tmp_path, monkeypatch, capsys):
    """The private index is the local folder <root>/<key>: reachable only through the key."""
    root = tmp_path / "index"
    (root / KEY / "demo-pkg").mkdir(parents=True)
    wheel = write_wheel(root / KEY / "demo-pkg")
    (tmp_path / "public").mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pip").symlink_to("/usr/bin/pip")
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    for var, value in {"PIP_INDEX_URL": (tmp_path / "public").as_uri(),   # offline: no public index
                       "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1",
                       "PIP_CONFIG_FILE": os.devnull, "PIP_FIND_LINKS": ""}.items():
        monkeypatch.setenv(var, value)
    monkeypatch.delenv("PIP_EXTRA_INDEX_URL", raising=False)
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))             # the failed download's folder too
    code, path = pf.download_archive("demo-pkg", "==1.0", root.as_uri(), KEY, False)
    try:
        assert code == 0 and os.path.basename(path) == wheel.name
        assert open(path, "rb").read() == wheel.read_bytes()
        with pytest.raises(subprocess.CalledProcessError) as ei:          # pip echoes the index: masked
            pf.download_archive("no-such-pkg", "", root.as_uri(), KEY, False)
        assert ei.value.returncode != 0 and b"********" in ei.value.output + ei.value.stderr
        assert KEY not in repr(ei.value.output) + repr(ei.value.stderr) + str(ei.value)
    finally:
        shutil.rmtree(os.path.dirname(path))


@pytest.fixture
def real_pip(tmp_path, monkeypatch):
    """Debian's real pip first on PATH, offline: no public index, no cache, no
    configuration but what a test gives. Yields a maker of local file indexes."""
    if not os.access("/usr/bin/pip", os.X_OK):
        pytest.skip("Debian's python3-pip is not installed")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pip").symlink_to("/usr/bin/pip")
    (tmp_path / "public").mkdir()
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    for var, value in {"PIP_INDEX_URL": (tmp_path / "public").as_uri(), "PIP_NO_CACHE_DIR": "1",
                       "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1", "PIP_CONFIG_FILE": os.devnull,
                       "PIP_FIND_LINKS": "", "HOME": str(tmp_path), "XDG_CONFIG_HOME": str(tmp_path)}.items():
        monkeypatch.setenv(var, value)
    monkeypatch.delenv("PIP_EXTRA_INDEX_URL", raising=False)
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))

    def index(folder, *projects):
        for project in projects:
            (folder / project).mkdir(parents=True)
            write_wheel(folder / project, name=project.replace("-", "_"))
        return folder.as_uri()
    return index


def fetched(project, root):
    code, path = pf.download_archive(project, "==1.0", root, KEY, False)
    shutil.rmtree(os.path.dirname(path))
    return code == 0 and os.path.basename(path) == project.replace("-", "_") + "-1.0-py3-none-any.whl"


@pytest.mark.parametrize("where", ["variable", "global"])
def test_real_pip_searches_the_callers_index_and_the_private_one(real_pip, tmp_path, monkeypatch, where):
    own = real_pip(tmp_path / "own", "own-pkg")
    real_pip(tmp_path / "private" / KEY, "private-pkg")
    private = (tmp_path / "private").as_uri()
    if where == "variable":
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", own)
    else:
        (tmp_path / "pip.conf").write_text(f"[{where}]\nextra-index-url = {own}\n")
        monkeypatch.setenv("PIP_CONFIG_FILE", str(tmp_path / "pip.conf"))
    assert fetched("own-pkg", private) and fetched("private-pkg", private)


def test_real_pip_variable_overrides_the_configured_index(real_pip, tmp_path, monkeypatch):
    """As pip alone would: the configured index is not searched while the
    variable names another."""
    own = real_pip(tmp_path / "own", "own-pkg")
    configured = real_pip(tmp_path / "configured", "configured-pkg")
    real_pip(tmp_path / "private" / KEY, "private-pkg")
    private = (tmp_path / "private").as_uri()
    (tmp_path / "pip.conf").write_text(f"[global]\nextra-index-url = {configured}\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(tmp_path / "pip.conf"))
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", own)
    assert fetched("own-pkg", private)
    with pytest.raises(subprocess.CalledProcessError) as ei:
        fetched("configured-pkg", private)
    assert KEY not in repr(ei.value.output) + repr(ei.value.stderr) + str(ei.value)


class NoText:
    def __str__(self):
        raise LookupError("no text")


@pytest.mark.parametrize("args, error, text", [
    (("pkg\udc80", "", None, None, False), ValueError, "package_name must be a package name"),
    (("\udc80", "", None, None, False), ValueError, "package_name must be a package name"),
    ((NoText(), "", None, None, False), LookupError, "no text"),
    ((10 ** 5000, "", None, None, False), ValueError, "Exceeds the limit (4300 digits) for integer string"),
    (("pkg", "", None, None, np.zeros((2, 2, 2))), ValueError, "The truth value of an array with more than one"),
    (("pkg", "", "https://idx", np.array([1, 2]), False), ValueError, "The truth value of an array with more than one"),
])
def test_values_of_the_wrong_kind_get_pythons_errors(pip, args, error, text):
    with pytest.raises(Exception) as ei:
        pf.download_archive(*args)
    assert type(ei.value) is error and str(ei.value).startswith(text)
    assert not any(m in str(ei.value) for m in ("Unable to cast", "C++", "std::", "pybind11"))
    assert pip.all_calls() == []


@pytest.mark.parametrize("key", ["tok/EN+9a==", "pa ss", "to#k?e%41n"])
def test_real_pip_reaches_a_key_with_address_characters_and_masks_it(real_pip, tmp_path, key):
    real_pip_masks(real_pip, tmp_path, key)


def test_real_pip_printing_in_latin_1_has_the_key_masked(real_pip, tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONIOENCODING", "latin-1")
    real_pip_masks(real_pip, tmp_path, "k\u00e9y-SECRET")


def real_pip_masks(real_pip, tmp_path, key):
    """pip downloads from the index <root>/<key>, and its failure there shows no spelling of the key."""
    real_pip(tmp_path / "private" / key, "private-pkg")
    private = (tmp_path / "private").as_uri()
    code, path = pf.download_archive("private-pkg", "==1.0", private, key, False)
    shutil.rmtree(os.path.dirname(path))
    assert code == 0 and os.path.basename(path) == "private_pkg-1.0-py3-none-any.whl"
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("no-such-pkg", "", private, key, False)
    printed = (ei.value.output + ei.value.stderr).decode()
    assert "********" in printed and "SECRET" not in printed
    assert not any(spell(key) in printed + str(ei.value) for spell in SPELLINGS.values())


# ---- Debian's real pip against a local HTTP index ---------------------------------
def sdist_needing_a_missing_backend():
    """sd-pkg 1.0 as a source archive whose build needs a backend no index has."""
    files = {"sd-pkg-1.0/pyproject.toml": b'[build-system]\nrequires = ["nowhere-backend-q7"]\n'
                                          b'build-backend = "nowhere_backend_q7"\n',
             "sd-pkg-1.0/PKG-INFO": b"Metadata-Version: 2.1\nName: sd-pkg\nVersion: 1.0\n"}
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


@pytest.fixture
def http_index(real_pip, monkeypatch):
    """An HTTP index on the loopback that answers any .../sd-pkg/ page with a
    relative link to sd-pkg's source archive, and that archive; nothing else.
    Yields (its /simple address, the paths it was asked for)."""
    archive = sdist_needing_a_missing_backend()
    asked = []

    class Index(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            if self.path.endswith("/sd-pkg/"):
                body, kind = b'<html><body><a href="sd-pkg-1.0.tar.gz">sd-pkg-1.0.tar.gz</a></body></html>', "text/html"
            elif self.path.endswith("/sd-pkg-1.0.tar.gz"):
                body, kind = archive, "application/gzip"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    monkeypatch.setenv("PIP_RETRIES", "0")
    monkeypatch.setenv("PIP_TIMEOUT", "10")
    with serving(Index) as address:
        yield address + "/simple", asked


@contextlib.contextmanager
def serving(handler):
    """An HTTP server of `handler` on the loopback, in a thread of its own; yields its address."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def fails_over_http(index, key, **variables):
    """pip's output, and the CalledProcessError's text, of a source-only download of
    sd-pkg from the private index <index>/<key>, which fails once pip has fetched
    the archive: its build needs a backend no index has."""
    with pytest.raises(subprocess.CalledProcessError) as ei:
        pf.download_archive("sd-pkg", "", index, key, True)
    e = ei.value
    shutil.rmtree(e.cmd[e.cmd.index("-d") + 1])
    return (e.output + e.stderr).decode("utf-8", "surrogateescape") + str(e) + repr(e)


@pytest.mark.parametrize("key, first_page, secrets, verbose", [
    ("aB3//xY9+Kq==", "aB3//xY9+Kq==", ["aB3", "xY9", "Kq"], None),
    ("KEYQ/./SECRETPART", "KEYQ/SECRETPART", ["KEYQ", "SECRETPART"], None),
    ("KEYQ/../SECRETPART", "SECRETPART", ["KEYQ", "SECRETPART"], None),
    ("k\udce9y-SECRETPART", "k%ED%B3%A9y-SECRETPART", ["SECRETPART"], "2"),
], ids=["empty segment", "dot", "dot-dot", "byte 0xE9"])
def test_real_pip_over_http_has_the_key_masked(http_index, monkeypatch, key, first_page, secrets, verbose):
    """pip prints the archive's address as it resolved the page's relative link,
    and at PIP_VERBOSE=2 its HTTP layer's requests; its nested build-requirements
    install prints the index address too."""
    index, asked = http_index
    if verbose:
        monkeypatch.setenv("PIP_VERBOSE", verbose)
    printed = fails_over_http(index, key)
    assert asked[0] == "/simple/" + first_page + "/sd-pkg/"              # as pip's HTTP layer sends it
    assert any(path.endswith("/sd-pkg-1.0.tar.gz") for path in asked)   # the link was followed
    assert "Downloading http://127.0.0.1" in printed and "********" in printed
    assert not [s for s in secrets if s in printed]


@pytest.mark.parametrize("key", [
    "SECRETa-SECRETb.SECRETc_SECRETd~SECRETe+SECRETf=SECRETg/SECRETh",   # each mark between two pieces
    "-._~+=SECRETi=+~_.-",                                                 # marks at both ends
    "/SECRETj//SECRETk///",                                                # runs of "/", at both ends too
    "./SECRETl/../SECRETm/.../SECRETn/.",                                  # dot segments ("..." is none)
    "../SECRETo/../../SECRETp",                                            # ".." reaching above the key
])
def test_real_pip_masks_every_piece_of_a_key_of_letters_digits_and_url_marks(http_index, monkeypatch, key):
    """Keys of letters, digits and -._~+/= are masked in every form pip prints at
    the verbosity that prints the most, its build-requirements install included:
    no run of letters and digits of the key is left, nor a mark beside the mask."""
    monkeypatch.setenv("PIP_VERBOSE", "2")
    printed = fails_over_http(http_index[0], key)
    assert "Running command pip subprocess to install build dependencies" in printed and "********" in printed
    assert [p for p in re.split(r"[-._~+/=]+", key) if p and p in printed] == []
    assert not re.search(r"[-._~+=]\*{8}|\*{8}[-._~+=]", printed)


@pytest.mark.parametrize("key, encoded", [
    ("SECRETAAA\\udcc2\\udca0PARTBBB", "%C2%A0"),                     # NO-BREAK SPACE
    ("SECRETAAA\\udce2\\udc80\\udca8PARTBBB", "%E2%80%A8"),           # LINE SEPARATOR
], ids=["no-break space", "line separator"])
def test_bytes_the_child_reads_as_white_space_are_encoded(http_index, tmp_path, key, encoded):
    """In a UTF-8 locale, characters standing for bytes reach pip as the character
    those bytes make together, which pip would split its index list at: judged on
    the whole key, it is encoded, and the index receives the key whole."""
    index, asked = http_index
    script = textwrap.dedent(f"""\
        import subprocess, sys
        from quorel_ts_libs.deps.velk.utils import package_fetch as pf
        assert sys.getfilesystemencoding() == "utf-8"
        try:
            pf.download_archive("sd-pkg", "", {index!r}, "{key}", True)
        except subprocess.CalledProcessError as e:
            print(ascii(e.output + e.stderr))
        """)
    done = subprocess.run([sys.executable, "-c", script],
                          env={**os.environ, "LC_ALL": "C.UTF-8", "TMPDIR": str(tmp_path)},
                          capture_output=True, text=True, check=True)
    printed = ast.literal_eval(done.stdout).decode("utf-8", "surrogateescape")
    assert asked[0] == "/simple/SECRETAAA" + encoded + "PARTBBB/sd-pkg/"
    assert "********" in printed and "SECRETAAA" not in printed and "PARTBBB" not in printed


class Rejecting(http.server.BaseHTTPRequestHandler):
    """An index that rejects every request as unauthorised, asking for Basic credentials."""
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="index"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


def test_real_pip_fails_at_once_on_a_rejected_key_with_the_callers_stdin_open(real_pip, monkeypatch, tmp_path):
    """An index answering 401 has pip ask for a user name, in output nobody
    sees: with the caller's stdin a pipe held open, pip must not wait on it, but
    read end of input and fail at once, the key masked."""
    monkeypatch.delenv("PIP_NO_INPUT")                   # pip's keyring, which asking needs, left on
    monkeypatch.setenv("PIP_RETRIES", "0")
    monkeypatch.setenv("TMPDIR", str(tmp_path))          # the child's download folder
    out, err = tmp_path / "out", tmp_path / "err"
    with serving(Rejecting) as address, open(out, "w") as stdout, open(err, "w") as stderr:
        script = textwrap.dedent(f"""\
            import subprocess
            from quorel_ts_libs.deps.velk.utils import package_fetch as pf
            try:
                pf.download_archive("sd-pkg", "", {address + "/simple"!r}, {KEY!r}, False)
            except subprocess.CalledProcessError as e:
                print(ascii((e.returncode, (e.output + e.stderr).decode(), str(e) + repr(e))))
            """)
        child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=stdout,
                                 stderr=stderr, start_new_session=True)
        try:
            child.wait(timeout=30)
        finally:
            if child.poll() is None:                      # pip waiting on the pipe: all of it ended
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
            child.stdin.close()
    assert child.returncode == 0, err.read_text()
    code, printed, text = ast.literal_eval(out.read_text())
    assert code == 2 and "User for 127.0.0.1:" in printed and "EOFError: EOF when reading a line" in printed
    assert "********" in printed and KEY not in printed + text


def password_index(folder, user, password):
    """A handler serving the files under `folder` only to Basic `user`:`password`, else 401."""
    expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    class Index(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(folder), **kwargs)

        def do_GET(self):
            if self.headers.get("Authorization") == expected:
                return super().do_GET()
            Rejecting.do_GET(self)

        def log_message(self, *_):
            pass
    return Index


KEYRING = f"""\
#!{sys.executable}
# Fake `keyring` command: `keyring get SERVICE USER` prints the password of the loopback index.
import sys
if sys.argv[1:2] == ["get"] and sys.argv[3:] == ["user"] and sys.argv[2].startswith("http://127.0.0.1:"):
    print("pw-from-keyring")
else:
    sys.exit(1)
"""


@pytest.mark.parametrize("keyring", ["command", "module"])
def test_real_pip_takes_the_password_of_the_callers_index_from_its_keyring(real_pip, tmp_path, monkeypatch, keyring):
    """The caller's index names its user and leaves the password to the keyring,
    which pip asks once the index answers 401: the `keyring` module where pip
    can import one, else the `keyring` command on the search path."""
    real_pip(tmp_path / "own" / "simple", "own-pkg")
    real_pip(tmp_path / "private" / KEY, "private-pkg")
    (tmp_path / "bin" / "keyring").write_text(KEYRING)
    (tmp_path / "bin" / "keyring").chmod(0o755)
    modules = tmp_path / "modules"                       # an importable keyring module, or one that is none
    modules.mkdir()
    (modules / "keyring.py").write_text(
        "def get_password(url, user):\n"
        "    return 'pw-from-keyring' if user == 'user' and url.startswith('http://127.0.0.1:') else None\n"
        if keyring == "module" else "raise ImportError('no keyring module here')\n")
    monkeypatch.setenv("PYTHONPATH", str(modules) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.delenv("PIP_NO_INPUT")
    monkeypatch.setenv("PIP_RETRIES", "0")
    with serving(password_index(tmp_path / "own", "user", "pw-from-keyring")) as address:
        monkeypatch.setenv("PIP_INDEX_URL", address.replace("//", "//user@") + "/simple/")
        assert fetched("own-pkg", (tmp_path / "private").as_uri())


# ---- a key too long for the child's environment ------------------------------------
ENTRY_MAX = 32 * os.sysconf("SC_PAGE_SIZE")                     # bytes of one entry, its NUL included


def too_long_for(entry):
    """What starting a child with the environment entry `entry` raises."""
    name, _, value = entry.partition("=")
    with pytest.raises(OSError) as ei:
        subprocess.run(["true"], env={name: value})
    return ei.value


@pytest.mark.parametrize("callers, over", [(None, 0), (None, 1), ("https://own.example", 0),
                                           ("https://own.example", 1)],
                         ids=["key alone fits", "key alone too long", "with the caller's index fits",
                              "with the caller's index too long"])
def test_a_key_too_long_for_the_environment_fails_before_anything_starts(pip, monkeypatch, callers, over):
    """One environment entry takes at most 32 pages: past that, starting pip fails
    with E2BIG. That error comes before the directory is made, and, where the key
    alone is too long, before pip is asked for its configuration."""
    if callers:
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", callers)
    entry = "PIP_EXTRA_INDEX_URL=" + (callers + " " if callers else "") + IDX + "/"
    key = ("SECRET" * ENTRY_MAX)[:ENTRY_MAX - 1 - len(entry) + over]
    assert len(entry + key) + 1 == ENTRY_MAX + over
    if not over:
        pf.download_archive("pkg", "", IDX, key, False)
        assert pip.calls()[0]["index"] == entry.partition("=")[2] + key
        return
    with pytest.raises(OSError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    e, plain = ei.value, too_long_for(entry + key)
    assert (type(e), e.errno, e.strerror, e.filename) == (OSError, errno.E2BIG, plain.strerror, "pip")
    assert not any("SECRET" in t for t in shown_by(e))
    assert pip.calls() == [] and list(pip.tmpdir.iterdir()) == []
    assert [c["args"] for c in pip.all_calls()] == ([["config", "list"]] if callers else [])


@pytest.mark.skipif(os.sysconf("SC_ARG_MAX") > 6 << 20, reason="the system takes less than SC_ARG_MAX says "
                                                            "(a stack limit over 24 MiB)")
def test_an_environment_too_large_as_a_whole_leaves_no_directory(pip, monkeypatch):
    """The key's entry fits, but the caller's environment and it together pass
    the system's limit: starting pip fails with E2BIG, without the key, and the
    directory made for it, which nothing names, is gone."""
    key = ("SECRET" * ENTRY_MAX)[:ENTRY_MAX // 2]
    used = sum(len(os.fsencode(k)) + len(os.fsencode(v)) + 2 + 8 for k, v in os.environ.items())
    room = os.sysconf("SC_ARG_MAX") - used - ENTRY_MAX // 4          # `pip config list` still starts
    fillers = room // ENTRY_MAX + 1
    for i in range(fillers):                                           # each entry under one entry's limit
        monkeypatch.setenv("FILLER%d" % i, "x" * (room // fillers - 32))
    with pytest.raises(OSError) as ei:
        pf.download_archive("pkg", "", IDX, key, False)
    e = ei.value
    assert (type(e), e.errno, e.filename) == (OSError, errno.E2BIG, "pip")
    assert not any("SECRET" in t for t in shown_by(e))
    assert [c["args"] for c in pip.all_calls()] == [["config", "list"]] and list(pip.tmpdir.iterdir()) == []
