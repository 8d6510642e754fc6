// quorel_ts_libs.deps.velk.utils.package_fetch - `download_archive`: the archive
// of one Python package, without its dependencies, downloaded by `pip download`
// into a new temporary directory that then belongs to the caller.
//
// Design notes:
// - The private index's access key is the last segment of its address.  It never
//   reaches the child's argument vector (any user of the machine can read those):
//   the address goes to pip through the child's environment (PIP_EXTRA_INDEX_URL),
//   while the command line that is logged, and carried by a failure, keeps the
//   --extra-index-url form with the key masked.  pip's captured output is masked
//   too, since pip may echo the index address: in every spelling of the key it
//   and its HTTP stack print (percent-encoded in part or whole, either case of
//   hex digits, "+" for blanks, repr() escapes), and in the forms its URL
//   handling rewrites the key into when it resolves an index page's relative
//   links (runs of "/" as one, "." and ".." segments resolved).  The address
//   the index is given keeps the key as it is.  The spellings of one character
//   overlap (a letter is the same as typed and escaped, a backslash's escape
//   begins with the backslash), so the search is the automaton of
//   kernels/key_mask.hpp, linear in the output, not a regular expression, which
//   backtracks through every combination wherever the key is nearly there.
// - In the address, the characters pip's URL parsing would take for its own
//   (white space, '#', '?', '%') are percent-encoded, so the index receives the
//   key whole and pip prints it in spellings the mask knows.  Both judge the key
//   as the child decodes it, whole (bytes it reads as one white-space character
//   are one).  A key the child's environment cannot carry (a character the file
//   system encoding cannot take, NUL, an entry longer than the system takes)
//   fails before anything starts, with the key masked in the error; so does a
//   package argument the child's command line cannot carry.  An environment
//   too large only as a whole fails at the download's start, which alone
//   counts as the system does; the directory made for it is removed then.
// - pip never waits on input: nobody sees its questions (its output is
//   captured), and an index that rejects the key has it ask for a user name.
//   Every pip run of ours reads the null device, so that question reads end of
//   input and pip fails at once.  pip is not given PIP_NO_INPUT: it would turn
//   off the keyring, where the caller's own indexes may find their passwords.
// - Every pip run gets a copy of the caller's environment, never the caller's
//   own mapping (os.environ may be a plain dict).
// - pip inherits the caller's environment, and with it the encoding it prints in
//   (PYTHONIOENCODING, the locale): with a private index the child's (only the
//   child's) prints in UTF-8, with surrogateescape as a UTF-8 locale does, so
//   the key reaches the output as the bytes the mask looks for, and a character
//   standing for a byte (U+DC80..U+DCFF) prints as that byte rather than failing.
// - That variable would override the caller's own extra indexes, which the
//   command-line form adds to: the child gets them in it too, as pip itself
//   reads them (`pip config list`, run without the key, before the download,
//   printing in that same encoding, so its answer parses whatever the caller's,
//   and at pip's default verbosity, so a caller's quiet setting does not empty
//   it; the download keeps the caller's).
// - The package name is checked, and pip looked up on the search path, before
//   anything is created or started.
// - os, subprocess, tempfile, possibly_unsafe_join, LOGGER and print are read from
//   the module dict at each call.
#include "kernels/key_mask.hpp"
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using pykit::truthy;

const char *MASK = "********";

const char *DOC =
    "\n    Downloads the archive of one package, without its dependencies, with\n"
    "    `pip download` into a new temporary directory, and returns\n"
    "    (return code, archive path).  The directory belongs to the caller, who\n"
    "    removes it when the archive is no longer needed.\n\n"
    "    With an access key and an index address, the private index\n"
    "    (extra_index_url + \"/\" + pip_access_key) is searched as an extra index:\n"
    "    pip then also searches the public index and takes the best match of both,\n"
    "    so the package name must not be one that anyone could publish on the\n"
    "    public index.  The key is handed to pip through its environment and is\n"
    "    masked in the log line and in errors; the extra indexes of your own pip\n"
    "    configuration stay searched as well.\n    ";

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global os = global("os"), subprocess = global("subprocess"), tempfile = global("tempfile"),
                  join = global("possibly_unsafe_join"), LOGGER = global("LOGGER"), print = global("print");
    // standard modules of our own checks: imported at load, bound nowhere in the module
    py::object shutil = py::module_::import("shutil"), url_parse = py::module_::import("urllib.parse"),
               ast = py::module_::import("ast");
};

// A distribution name as package indexes know it: letters, digits, '.', '_', '-',
// starting and ending with a letter or digit (so no option or shell characters).
void check_package_name(const py::str &name) {
    PyObject *s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto alnum = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    bool ok = n > 0 && alnum(PyUnicode_READ(kind, data, 0)) && alnum(PyUnicode_READ(kind, data, n - 1));
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        ok = alnum(c) || c == '.' || c == '_' || c == '-';
    }
    if (!ok)
        pykit::raise(PyExc_ValueError, "package_name must be a package name (letters, digits, '.', '_' and '-', "
                                       "beginning and ending with a letter or digit), got " +
                                           std::string(py::repr(name)));
}

void check_pip_on_path(const Refs &r) {
    if (!r.shutil.attr("which")("pip").is_none()) return;
    pykit::raise_exception(py::handle(PyExc_FileNotFoundError)(ENOENT, "pip was not found on the search path", "pip"));
}

// `text` encoded by the file system encoding, as starting the child encodes its
// environment; None where that encoding cannot take it (the child's start
// reports that).
py::object fs_encoded(const py::str &text) {
    PyObject *encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (encoded) return py::reinterpret_steal<py::object>(encoded);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The key as the child reads it from its environment: encoded by the file
// system encoding here and decoded, whole, by the same there (the child shares
// the locale).  Characters standing for bytes (U+DC80..U+DCFF) that a UTF-8
// locale decodes together are one character there (U+DCC2 U+DCA0: a no-break
// space); in a locale that decodes every byte, each is the character of its
// byte.  As it is where the encoding cannot take it (it then never reaches the
// child).
py::str as_child_reads(const py::str &key) {
    py::object encoded = fs_encoded(key);
    if (encoded.is_none()) return key;
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(encoded.ptr()),
                                                         PyBytes_GET_SIZE(encoded.ptr()));
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// The bytes of `text` as the child's output carries it: UTF-8, a lone surrogate
// as surrogateescape writes it, else its code point.
py::bytes utf8_bytes(const py::str &text) {
    try {
        return py::bytes(text.attr("encode")("utf-8", "surrogateescape"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return py::bytes(text.attr("encode")("utf-8", "surrogatepass"));
    }
}

// One character of the key in every spelling pip and its HTTP stack print an
// address in (a stack may encode some characters and keep others): as typed;
// percent-encoded, UTF-8 byte by byte, with upper- or lower-case hex digits;
// "+" for a blank; escaped as repr() writes it, a quote with or without its
// backslash.  A character standing for a byte is also spelled as its code
// point's own UTF-8, which the HTTP layer percent-encodes; as the three
// replacement characters that UTF-8 decodes to, in a link pip resolves; and as
// \xXX, the byte as pip's nested build-requirements install prints it.
std::vector<kernels::Spelling> spellings_of(py::handle c) {
    const std::string raw = utf8_bytes(py::reinterpret_borrow<py::str>(c));
    py::str quoted = py::repr(c);
    py::str body = quoted[pykit::slice(py::int_(1), py::int_(-1))];
    std::vector<kernels::Spelling> spellings = {
        kernels::literal(raw), kernels::percent_encoded(raw),
        kernels::literal(py::bytes(body.attr("encode")("utf-8", "surrogatepass")))};
    if (raw == " ") spellings.push_back(kernels::literal("+"));
    if (raw == "'") spellings.push_back(kernels::literal("\\'"));
    const Py_UCS4 code = PyUnicode_READ_CHAR(c.ptr(), 0);
    if (code >= 0xDC80 && code <= 0xDCFF) {
        py::bytes own = c.attr("encode")("utf-8", "surrogatepass");
        const std::string replaced = py::bytes(own.attr("decode")("utf-8", "replace").attr("encode")("utf-8"));
        spellings.push_back(kernels::percent_encoded(own));
        spellings.push_back(kernels::literal(replaced));
        spellings.push_back(kernels::percent_encoded(replaced));
        spellings.push_back(kernels::hex_escaped(raw, "\\x"));
    }
    return spellings;
}

// The key's path segments as an address resolver leaves them: "." dropped, ".."
// dropping the segment before it (there is none above the key's first), and,
// with `drop_empty`, empty segments dropped too, as Python's URL joining does (a
// run of "/" prints as one); without, as the HTTP layer's normalisation does.
py::str resolved(const py::str &key, bool drop_empty) {
    py::list kept;
    for (py::handle segment : key.attr("split")("/")) {
        if (segment.equal(py::str("."))) continue;
        if (segment.equal(py::str(".."))) {
            if (py::len(kept)) kept.attr("pop")();
            continue;
        }
        if (drop_empty && !truthy(segment)) continue;
        kept.append(segment);
    }
    return py::str("/").attr("join")(kept);
}

// The key as pip prints it, in every form and spelling: the key as the child
// reads it, and as pip's URL handling rewrites it when it resolves an index
// page's relative links, after the HTTP layer has normalised the page's address
// or not.
kernels::KeyMask key_mask(const py::str &key) {
    const py::str child = as_child_reads(key);
    const py::str normalised = resolved(child, false);
    std::vector<py::str> forms;
    for (const py::str &form : {child, resolved(child, true), normalised, resolved(normalised, true)}) {
        const bool seen = std::any_of(forms.begin(), forms.end(), [&](const py::str &f) { return f.equal(form); });
        if (truthy(form) && !seen) forms.push_back(form);
    }
    kernels::KeyMask mask;
    for (const py::str &form : forms) {
        mask.begin_form();
        for (py::handle c : form) mask.add_char(spellings_of(c));
    }
    return mask;
}

// `text` (bytes or None) with the key, in any of its spellings, replaced by the mask.
py::object masked(py::object text, const kernels::KeyMask &mask) {
    if (text.is_none() || mask.empty()) return text;
    py::bytes data = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(text.ptr()));
    if (!data) throw py::error_already_set();
    const char *bytes = PyBytes_AS_STRING(data.ptr());
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    std::string out;
    {
        py::gil_scoped_release nogil;  // reads only `data`, held above
        out = mask.replace_all(bytes, n, MASK);
    }
    return py::bytes(out);
}

// The key as the last segment of an address in PIP_EXTRA_INDEX_URL: each
// character pip's address parsing takes for its own percent-encoded, as pip
// encodes it in the address it requests, so the key stays one piece (pip splits
// the variable at white space; '#' would cut it, '?' begin a query, '%' an
// escape) and one masked piece in pip's output.  '/' and the rest stay as they
// are.  The characters are judged as the child decodes the key, whole.
py::str key_in_address(const Refs &r, const py::str &key) {
    py::list parts;
    for (py::handle c : as_child_reads(key)) {
        const bool encode = truthy(c.attr("isspace")()) || pykit::contains(py::str("#?%"), c);
        parts.append(encode ? r.url_parse.attr("quote")(c, py::arg("safe") = "")
                            : py::reinterpret_borrow<py::object>(c));
    }
    return py::str("").attr("join")(parts);
}

// What starting the child does to `text` in its environment or on its command
// line (os.fsencode), done here, before anything is created or started, so that
// it raises what that start would: the UnicodeEncodeError of a character the
// file system encoding cannot take, ValueError "embedded null byte" for NUL.
void check_child_carries(const py::str &text) {
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) throw py::error_already_set();
    if (std::memchr(PyBytes_AS_STRING(encoded.ptr()), 0, static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()))))
        pykit::raise(PyExc_ValueError, "embedded null byte");
}

// What starting the child does with an environment entry NAME=value longer
// than the system takes for one string (32 pages, its NUL included): the
// OSError E2BIG that subprocess raises, raised here, before anything is created
// or started, with nothing of the value in it.  A value the encoding cannot take
// is left to the child's start: this error would carry the value.
void check_entry_fits(const char *name, const py::str &value) {
    py::object encoded = fs_encoded(value);
    if (encoded.is_none()) return;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t limit = 32 * static_cast<size_t>(page > 0 ? page : 4096);
    if (std::strlen(name) + 1 + static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())) + 1 <= limit) return;
    pykit::raise_exception(py::handle(PyExc_OSError)(E2BIG, std::strerror(E2BIG), "pip"));
}

// The private index's address, extra_index_url + "/" + the key, as the child's
// environment will carry it, checked by check_child_carries and, alone in the
// variable, by check_entry_fits.  Its UnicodeEncodeError is raised of the
// address with the key masked: the original error, which holds the key, is
// dropped.
py::str private_address(const Refs &r, const py::str &url, const py::str &key) {
    py::object encoding, reason;
    Py_ssize_t start, end;
    try {
        check_child_carries(url + py::str("/") + key);  // the characters the address adds are ASCII
        py::str address = url + py::str("/") + key_in_address(r, key);
        check_entry_fits("PIP_EXTRA_INDEX_URL", address);
        return address;
    } catch (py::error_already_set &e) {  // gone at the end of this block
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        py::object err = e.value();
        encoding = err.attr("encoding"), reason = err.attr("reason");
        start = err.attr("start").cast<Py_ssize_t>(), end = err.attr("end").cast<Py_ssize_t>();
    }
    const Py_ssize_t key_at = PyUnicode_GET_LENGTH(url.ptr()) + 1;
    py::str shown = url + py::str("/") + py::str(MASK);
    if (end > key_at) start = key_at, end = key_at + static_cast<Py_ssize_t>(std::char_traits<char>::length(MASK));
    pykit::raise_exception(py::handle(PyExc_UnicodeEncodeError)(encoding, shown, start, end, reason));
}

// The environment of a pip run of ours: a copy of the caller's, with `utf8`
// printing in UTF-8 with surrogateescape.
py::dict pip_environment(const Refs &r, bool utf8) {
    py::dict env = pykit::new_dict(r.os.get().attr("environ"));  // os.environ may be a plain dict
    if (utf8) env["PYTHONIOENCODING"] = "utf-8:surrogateescape";
    return env;
}

// Whether `name` is a variable pip reads as its quiet or verbose setting: PIP_
// and the option's name, as pip normalises it (any case, '_' for '-', a
// leading "--" dropped).
bool sets_verbosity(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::str n = py::reinterpret_borrow<py::str>(name);
    if (!truthy(n.attr("startswith")("PIP_"))) return false;
    py::object option = n[pykit::slice(py::int_(4), py::none())].attr("lower")().attr("replace")("_", "-");
    if (truthy(option.attr("startswith")("--"))) option = option[pykit::slice(py::int_(2), py::none())];
    return option.equal(py::str("quiet")) || option.equal(py::str("verbose"));
}

// A copy of `env` that puts pip at its default verbosity whatever the caller's
// files and variables set (pip's variables override its files): there
// `pip config list` prints its listing and nothing else; quieter, nothing.
py::dict neutral_verbosity(const py::dict &env) {
    py::dict neutral;
    for (auto item : env)
        if (!sets_verbosity(item.first)) neutral[item.first] = item.second;
    neutral["PIP_QUIET"] = "0";
    neutral["PIP_VERBOSE"] = "0";
    return neutral;
}

// The rank of a section of pip's configuration for `pip download`: higher
// overrides lower; -1 for a section pip does not read for it.
int section_rank(py::handle section) {
    static const char *const order[] = {"global", "download", ":env:"};
    for (int i = 0; i < 3; ++i)
        if (py::reinterpret_borrow<py::object>(section).equal(py::str(order[i]))) return i;
    return -1;
}

// The extra indexes pip searches of its own accord for `pip download`, as pip
// reports its configuration (files and PIP_ variables merged, by section): of
// the sections it reads for the command, ":env:" overrides "download", which
// overrides "global", and an empty value counts as unset.  Where pip gives no
// answer, the caller's PIP_EXTRA_INDEX_URL alone.  pip runs in `env`, the
// download's environment before the key is added to it, at its default
// verbosity (a quiet pip lists nothing): it prints in the same encoding and
// never sees the key.
py::list callers_extra_indexes(const Refs &r, const py::dict &env) {
    py::object subprocess = r.subprocess.get();
    py::object done = subprocess.attr("run")(
        py::make_tuple("pip", "config", "list"), py::arg("stdin") = subprocess.attr("DEVNULL"),
        py::arg("stdout") = subprocess.attr("PIPE"), py::arg("stderr") = subprocess.attr("DEVNULL"),
        py::arg("env") = neutral_verbosity(env));
    if (truthy(done.attr("returncode")))
        return r.os.get().attr("environ").attr("get")("PIP_EXTRA_INDEX_URL", "").attr("split")();
    py::object printed = done.attr("stdout").attr("decode")("utf-8", "surrogateescape");
    py::object literal_eval = r.ast.attr("literal_eval");
    py::object value = py::str("");
    int rank = -1;  // of the section the value came from
    for (py::handle line : printed.attr("splitlines")()) {  // section.key='value'
        std::vector<py::object> item = pykit::unpack(line.attr("partition")("="), 3);
        std::vector<py::object> name = pykit::unpack(item[0].attr("partition")("."), 3);
        const int section = section_rank(name[0]);
        if (section < 0 || section < rank || !name[2].equal(py::str("extra-index-url"))) continue;
        py::object v;
        try {
            v = literal_eval(item[2]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // no value as pip prints one
        }
        if (PyUnicode_Check(v.ptr()) && truthy(v)) {
            value = v;
            rank = section;
        }
    }
    return value.attr("split")();
}

// The directory made for a pip that could not be started, removed if empty: it
// is named nowhere the caller sees.  Starting fails with E2BIG where the
// environment and arguments together pass the system's limit, which only the
// start tells exactly (it counts the program's path and its interpreter line
// too).  The start's error stays the one raised.
void remove_unstarted(const Refs &r, py::handle directory) {
    try {
        r.os.get().attr("rmdir")(directory);
    } catch (py::error_already_set &e) {  // not empty, or gone: left as it is
        if (!e.matches(PyExc_OSError)) throw;
    }
}

py::tuple download_archive(const Refs &r, py::object package_name, py::object version_filter,
                           py::object extra_index_url, py::object pip_access_key, py::object source_only) {
    check_package_name(py::str(package_name));
    check_pip_on_path(r);
    py::str requirement = py::str(package_name) + py::str(version_filter);
    check_child_carries(requirement);
    const bool private_index = truthy(pip_access_key) && truthy(extra_index_url);
    py::dict env = pip_environment(r, private_index);  // with a key, printing in what the mask reads
    if (private_index) {
        // checked before anything starts, then with the caller's indexes before the directory is made
        py::str address = private_address(r, py::str(extra_index_url), py::str(pip_access_key));
        py::list indexes = callers_extra_indexes(r, env);
        indexes.append(address);
        py::str value = py::str(" ").attr("join")(indexes);
        check_entry_fits("PIP_EXTRA_INDEX_URL", value);
        env["PIP_EXTRA_INDEX_URL"] = value;
    }
    py::object directory = r.tempfile.get().attr("mkdtemp")();
    py::list argv;
    for (py::object a : {py::object(py::str("pip")), py::object(py::str("download")), py::object(py::str("-d")),
                         directory, py::object(py::str("--timeout")), py::object(py::str("60"))})
        argv.append(a);
    if (truthy(source_only)) {
        argv.append("--no-binary");
        argv.append(":all:");
    }
    py::list shown = argv.attr("copy")();
    if (private_index) {
        shown.append("--extra-index-url");
        shown.append(py::str(extra_index_url) + py::str("/") + py::str(MASK));
    }
    for (py::list *line : {&argv, &shown}) {
        line->append(requirement);
        line->append("--no-deps");
    }
    r.LOGGER.get().attr("info")("calling pip main with args %s", py::str(" ").attr("join")(shown));

    py::object subprocess = r.subprocess.get(), pipe = subprocess.attr("PIPE");
    py::object child;
    try {
        child = subprocess.attr("run")(argv, py::arg("stdin") = subprocess.attr("DEVNULL"), py::arg("stdout") = pipe,
                                       py::arg("stderr") = pipe, py::arg("env") = env);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        remove_unstarted(r, directory);
        throw;
    }
    py::object return_code = child.attr("returncode");
    if (truthy(return_code)) {
        // one mask for both outputs; with no key there is nothing to mask
        const kernels::KeyMask mask = truthy(pip_access_key) ? key_mask(py::str(pip_access_key)) : kernels::KeyMask();
        pykit::raise_exception(subprocess.attr("CalledProcessError")(
            return_code, shown, py::arg("output") = masked(child.attr("stdout"), mask),
            py::arg("stderr") = masked(child.attr("stderr"), mask)));
    }
    py::list entries;
    for (py::handle name : r.os.get().attr("listdir")(directory)) entries.append(r.join(directory, name));
    if (py::len(entries) != 1)
        pykit::raise(PyExc_Exception,
                     std::string(py::str("unexpected number ({}) of archives downloaded").format(py::len(entries))));
    py::object archive = entries[0];
    r.print(py::str("pip downloaded {} with return_code {}").format(archive, return_code));
    return py::make_tuple(return_code, archive);
}

void register_functions(py::module_ m) {
    Refs r(m);
    pykit::def(m, "download_archive", pykit::bind(r, download_archive), py::arg("package_name"),
               py::arg("version_filter"), py::arg("extra_index_url"), py::arg("pip_access_key"),
               py::arg("source_only"), py::doc(DOC));
}

}  // namespace

PYKIT_MODULE(package_fetch, m) {
    for (const char *mod : {"logging", "os", "subprocess", "sys", "tempfile"}) pykit::import(m, mod);
    pykit::import_from(m, "quorel_ts_libs.deps.velk.utils.file_utils", "possibly_unsafe_join");
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    register_functions(m);
}
