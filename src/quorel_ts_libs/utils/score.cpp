// quorel_ts_libs.utils.score - `Score`: read a fitted model's forecasting settings
// (lookback window, target and feature columns, prediction window, model type)
// whatever shape the model comes in, and save/load a pipeline as a gzip pickle.
//
// Design notes: every outside name (pickle, gzip, os, Messages, logger,
// sklearnPipeline, QuorelTSPipeline, Operator, Model_utils) is read from the module
// dict at each call, as Python code would, so callers and tests can swap them.
// Accessors call `cls.get_estimator`, so a subclass that replaces it changes all.
#include "pykit/files.hpp"
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

using pykit::is_instance;
using pykit::present;
using pykit::truthy;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global os = global("os"), gzip = global("gzip"), pickle = global("pickle"),
                  logger = global("logger"), print = global("print"), Pipeline = global("sklearnPipeline"),
                  QuorelTSPipeline = global("QuorelTSPipeline"), Operator = global("Operator"),
                  Model_utils = global("Model_utils");
    pykit::Catalog cat = catalog();
};

const char *DOC_LOOKBACK = "\n        Returns the lookback window of the model.\n        ";
const char *DOC_TARGETS =
    "\n        Returns the list of target columns of the training or test input.\n"
    "        Applies to the models of the modelling toolkit and of the forecasting library only.\n        ";
const char *DOC_FEATURES =
    "\n        Returns the list of feature columns of the training or test input.\n"
    "        Applies to the models of the modelling toolkit and of the forecasting library only.\n        ";
const char *DOC_MODEL_TYPE =
    "\n        Takes a pipeline object and returns the pipeline type:\n"
    "        \"exogenous\" or \"non-exogenous\".\n        ";
const char *DOC_LOAD =
    "\n        Loads a pipeline saved by `save` (a gzip-compressed pickle) and returns it.\n\n"
    "        Loading a pickle runs code named in the file: only load files that come\n"
    "        from a trusted source (files you wrote yourself, or got from someone you trust).\n        ";

py::object last_step_estimator(py::handle obj) {  // obj.steps[-1][-1]
    return obj.attr("steps")[py::int_(-1)][py::int_(-1)];
}

// ---- accessors -------------------------------------------------------------------
py::object get_estimator(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object qpipe = r.QuorelTSPipeline.get();
    if (is_instance(pipeline_obj, r.Pipeline.get()) && !is_instance(pipeline_obj, qpipe))
        return cls.attr("get_estimator")(pipeline_obj[py::int_(-1)]);
    if (is_instance(pipeline_obj, qpipe) && is_instance(pipeline_obj[py::int_(-1)], qpipe))
        return cls.attr("get_estimator")(pipeline_obj[py::int_(-1)]);
    return pipeline_obj;
}

py::object get_lookback_win(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object obj = cls.attr("get_estimator")(pipeline_obj);
    if (is_instance(obj, r.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("lookback_window");
    if (present(obj, "lookback_win")) return obj.attr("lookback_win");
    return obj.attr("lookback_window");
}

py::object get_target_columns(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object obj = cls.attr("get_estimator")(pipeline_obj);
    if (is_instance(obj, r.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("target_columns");
    if (present(obj, "target_column_indices")) return obj.attr("target_column_indices");
    // An operator keeps no columns itself: the pipeline that holds it does.
    if (is_instance(obj, r.Operator.get())) return pipeline_obj.attr("target_columns");
    return obj.attr("target_columns");
}

py::object get_feature_columns(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object obj = cls.attr("get_estimator")(pipeline_obj);
    if (is_instance(obj, r.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("feature_columns");
    if (present(obj, "feature_column_indices")) return obj.attr("feature_column_indices");
    if (present(obj, "feature_columns") && present(obj, "look_ahead_fcolumns")) {
        py::object ahead = obj.attr("look_ahead_fcolumns");
        if (ahead.is_none()) return obj.attr("feature_columns");
        return obj.attr("feature_columns") + obj.attr("look_ahead_fcolumns");
    }
    if (present(obj, "feature_columns")) return obj.attr("feature_columns");
    return py::list();
}

py::object get_prediction_win(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object obj = cls.attr("get_estimator")(pipeline_obj);
    if (is_instance(obj, r.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("prediction_horizon");
    if (present(obj, "prediction_win")) return obj.attr("prediction_win");
    if (present(obj, "pred_win")) return obj.attr("pred_win");
    if (present(obj, "prediction_horizon")) return obj.attr("prediction_horizon");
    return py::int_(1);
}

py::str get_model_type(const Refs &r, py::object cls, py::object pipeline_obj) {
    py::object flag = py::bool_(false);
    py::object obj = cls.attr("get_estimator")(pipeline_obj);
    if (present(obj, "is_exogenous_pipeline_")) {
        flag = obj.attr("is_exogenous_pipeline_");
    } else {
        py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(obj));
        if (type.equal(r.Pipeline.get()) || type.equal(r.QuorelTSPipeline.get())) {
            py::object step = present(obj, "steps") ? obj.attr("steps")[py::int_(-1)][py::int_(1)] : obj;
            auto [name, rest] = pykit::unpack2(r.Model_utils.get().attr("get_names_from_quorel_estimator")(step));
            flag = py::bool_(pykit::contains(name, py::str("Exogenous")));
        }
    }
    return py::str(truthy(flag) ? "exogenous" : "non-exogenous");
}

// ---- files -----------------------------------------------------------------------
// A save succeeds exactly where opening the path for writing succeeds, and leaves
// the file as writing into it would, only whole.  The path is resolved as that
// open resolves it (links followed), and the file found is opened for writing
// before anything else, without truncating it: the system's own open decides,
// with every rule it applies (permissions, ACLs, protected files in sticky
// folders, busy executables, file flags, security modules).  Then the model goes
// one of two ways (Way): into a temporary file beside the target that already has
// the target's owner, group, mode and extended attributes, renamed over it once
// complete, so a failed save leaves the old file whole; or, where a rename would
// give something writing does not, as a complete gzip stream made in memory and
// written through the descriptor opened first.  Paths the walk cannot tell, pipes,
// devices and file objects are handed to gzip.open as they are.
void dump(const Refs &r, py::handle pipeline_obj, py::handle stream) {
    py::object pickle = r.pickle.get();
    pickle.attr("dump")(pipeline_obj, stream, pickle.attr("HIGHEST_PROTOCOL"));
}

// The pickle, gzip-compressed, written into the open binary file `raw`.
void write_gzip(const Refs &r, py::handle pipeline_obj, py::handle raw, py::handle name) {
    pykit::with_(r.gzip.get().attr("GzipFile")(py::arg("filename") = name, py::arg("mode") = "wb",
                                               py::arg("fileobj") = raw),
                 [&](py::object gz) { dump(r, pipeline_obj, gz); });  // closing writes the trailer
}

// The target opened by gzip.open as it stands and the pickle streamed into it.
void write_as_opened(const Refs &r, py::handle pipeline_obj, py::handle target) {
    pykit::with_(r.gzip.get().attr("open")(target, "wb"), [&](py::object gz) { dump(r, pipeline_obj, gz); });
}

// The complete gzip stream of the pickle, made in memory (a memoryview of it).
py::object gzip_stream(const Refs &r, py::handle pipeline_obj, py::handle name) {
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    write_gzip(r, pipeline_obj, buffer, name);
    return buffer.attr("getbuffer")();
}

// What gzip.open takes for a path rather than a file object: str, bytes, os.PathLike.
bool is_path(const py::object &os, py::handle target) {
    return PyUnicode_Check(target.ptr()) || PyBytes_Check(target.ptr()) || is_instance(target, os.attr("PathLike"));
}

// The folder part of a path, "." for a bare name.
py::object folder_of(const py::object &path, py::handle file) {
    py::object folder = path.attr("dirname")(file);
    return truthy(folder) ? folder : py::str(".");
}

// A path that ends in a separator names a folder: no file is written in its stead.
bool names_folder(const py::object &os, const py::object &text) {
    for (const char *sep : {"sep", "altsep"}) {
        py::object s = os.attr(sep);
        if (!s.is_none() && truthy(text.attr("endswith")(s))) return true;
    }
    return false;
}

bool is_kind(const py::object &status, long kind) {  // kind: S_IFREG, S_IFLNK
    return (status.attr("st_mode").cast<long>() & S_IFMT) == kind;
}

bool same_file(const py::object &a, const py::object &b) {
    return a.attr("st_dev").equal(b.attr("st_dev")) && a.attr("st_ino").equal(b.attr("st_ino"));
}

// An OS error whose errno is one of `codes`.
bool os_error_in(py::error_already_set &e, std::initializer_list<int> codes) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = e.value().attr("errno");
    if (code.is_none()) return false;
    const int n = code.cast<int>();
    return std::find(codes.begin(), codes.end(), n) != codes.end();
}

// getattr(os, "O_BINARY", 0): a flag of Windows alone.
py::object binary_flag(const py::object &os) {
    py::object binary = pykit::lookup(os, "O_BINARY");
    return binary ? binary : py::int_(0);
}

// An open descriptor, closed however the save ends.  Errors in closing it are
// dropped: nothing counted is written through a descriptor closed here (writing
// in place closes its file object itself, and reports what closing reports).
class Descriptor {
public:
    Descriptor(py::object os, py::object fd) : os_(std::move(os)), fd_(std::move(fd)) {}
    Descriptor(Descriptor &&other) noexcept : os_(std::move(other.os_)), fd_(std::move(other.fd_)) {}
    ~Descriptor() {
        if (!fd_) return;  // moved from, or handed over
        try {
            os_.attr("close")(fd_);
        } catch (py::error_already_set &) {
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&) = delete;
    const py::object &fd() const { return fd_; }
    // A file object on the descriptor, `owned`: it closes the descriptor (which is
    // then no longer closed here).
    py::object file(const char *mode, bool owned) {
        py::object f = os_.attr("fdopen")(fd_, mode, py::arg("closefd") = owned);
        if (owned) fd_ = py::object();
        return f;
    }

private:
    py::object os_, fd_;
};

// A folder held open: what is made, renamed or opened in it is reached from it by
// name alone, so a name counts against the folder's name limit only, never the
// path limit, and stays in this folder if the folder is moved, or another put in
// its place, meanwhile.  `folder` is opened relative to the folder descriptor `at`
// (None: the working folder); O_PATH where the system has it, so a folder the
// caller may write and search but not list opens too.
Descriptor open_folder(const py::object &os, py::handle folder, py::handle at) {
    py::object access = pykit::lookup(os, "O_PATH");
    if (!access) access = os.attr("O_RDONLY");
    return Descriptor(os, os.attr("open")(folder, access | os.attr("O_DIRECTORY") | os.attr("O_CLOEXEC"),
                                          py::arg("dir_fd") = at));
}

// An entry of a folder: its name there, and its own status (links not followed),
// None where there is no such entry yet.
struct Place {
    Descriptor dir;
    py::object name, status;
};

// The entry that opening `given` for writing writes, or makes, found as the system
// finds it: the folder part of each step opened by the system, relative to the
// folder the step starts from (the working folder, then the folder of the link
// read last), and a symbolic link in last place read there and followed.  Nothing
// where the walk ends without an entry: the last part is empty, "." or "..", a
// folder does not open, the links do not end, or any other OS error (none is
// taken for "not there").
std::optional<Place> place_of(const py::object &os, py::object given) {
    py::object path = os.attr("path");
    std::optional<Descriptor> from;
    for (int hop = 0; hop <= 40; ++hop) {  // the system's own limit on links followed
        py::object name = path.attr("basename")(given);
        if (!truthy(name) || name.equal(py::str(".")) || name.equal(py::str(".."))) return std::nullopt;
        try {
            Descriptor dir = open_folder(os, folder_of(path, given), from ? py::handle(from->fd()) : py::handle(Py_None));
            py::object status = py::none();
            try {
                status = os.attr("stat")(name, py::arg("dir_fd") = dir.fd(), py::arg("follow_symlinks") = false);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
            }
            if (status.is_none() || !is_kind(status, S_IFLNK)) return Place{std::move(dir), name, status};
            given = os.attr("readlink")(name, py::arg("dir_fd") = dir.fd());
            from.emplace(std::move(dir));  // the folder the next step starts from
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The regular file that opening `given` for writing would reach, or the place of
// the new file it would make.  Nothing where that open gives the answer itself:
// the path does not resolve, it reaches something else (a pipe, a device, a
// folder), or the walk of place_of cannot tell it (links changed meanwhile).
std::optional<Place> file_to_write(const py::object &os, const py::object &given) {
    if (names_folder(os, given)) return std::nullopt;
    py::object found = py::none();  // links followed; None: nothing there yet
    try {
        found = os.attr("stat")(given);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return std::nullopt;  // ValueError: NUL
            throw;
        }
    }
    if (!found.is_none() && !is_kind(found, S_IFREG)) return std::nullopt;
    std::optional<Place> place = place_of(os, given);
    if (!place || found.is_none() != place->status.is_none()) return std::nullopt;
    if (!found.is_none() && !same_file(found, place->status)) return std::nullopt;
    return place;
}

// The file at `place` opened for writing as it stands: made where it is missing,
// never truncated (writing in place truncates it once the model is made).  An
// error names `shown`, the path as the caller gave it, as opening that path would.
Descriptor open_for_writing(const py::object &os, const Place &place, py::handle shown) {
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_CLOEXEC") | binary_flag(os);
    try {
        return Descriptor(os, os.attr("open")(place.name, flags, 0666, py::arg("dir_fd") = place.dir.fd()));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) e.value().attr("filename") = shown;
        throw;
    }
}

// The longest file name the folder takes (255 bytes where it does not say).
std::size_t name_max(const py::object &os, const Descriptor &dir) {
    try {
        const long n = py::int_(os.attr("pathconf")(dir.fd(), "PC_NAME_MAX"));
        if (n > 0) return static_cast<std::size_t>(n);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return 255;
}

// "." + base + "." + token + ".tmp", with base cut short (at a whole UTF-8
// character) where the name would pass the folder's limit: a target whose own
// name is legal always gets a temporary file beside it.
py::object temporary_name(const py::object &os, const std::string &base, const std::string &token,
                          std::size_t limit) {
    const std::string suffix = "." + token + ".tmp";
    std::string kept = base;
    const std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
    if (kept.size() > room) {
        kept.resize(room);
        while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) kept.pop_back();
        if (!kept.empty() && static_cast<unsigned char>(kept.back()) >= 0xC0) kept.pop_back();
    }
    return os.attr("fsdecode")(py::bytes("." + kept + suffix));
}

// A new file beside the target, open for reading and writing, removed again unless
// it was renamed over the target.
class Temporary {
public:
    Temporary(py::object os, const Descriptor &dir, py::object name, py::object fd)
        : os_(std::move(os)), dir_(dir), name_(std::move(name)), file_(os_, std::move(fd)) {}
    Temporary(Temporary &&) noexcept = default;
    // The removal's own error is dropped: the save has either written the file, or
    // failed with an error of its own, which is the one that counts.
    ~Temporary() {
        if (!name_ || renamed_) return;
        try {
            os_.attr("unlink")(name_, py::arg("dir_fd") = dir_.fd());
        } catch (py::error_already_set &) {
        }
    }
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    Descriptor &file() { return file_; }
    const py::object &fd() const { return file_.fd(); }
    const py::object &name() const { return name_; }
    void renamed() { renamed_ = true; }

private:
    py::object os_;
    const Descriptor &dir_;
    py::object name_;
    Descriptor file_;
    bool renamed_ = false;
};

// Why a folder takes no new file where the file in it can still be written: no
// permission on the folder, a read-only folder around a file mounted in writable,
// no inode or quota left for a new file.
const std::initializer_list<int> NO_NEW_FILE = {EACCES, EPERM, EROFS, ENOSPC, EDQUOT};

// A new file in `dir` made with `mode` (O_EXCL: it never clobbers a file that
// happens to hold the chosen name); nothing where the folder takes no new file.
std::optional<Temporary> make_temporary(const py::object &os, const Place &place, int mode) {
    py::object flags = os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC") |
                       binary_flag(os);
    const std::string base = py::bytes(os.attr("fsencode")(place.name));
    const std::size_t limit = name_max(os, place.dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string token = py::str(os.attr("urandom")(8).attr("hex")());
        py::object name = temporary_name(os, base, token, limit);
        try {
            py::object fd = os.attr("open")(name, flags, mode, py::arg("dir_fd") = place.dir.fd());
            return Temporary(os, place.dir, name, fd);
        } catch (py::error_already_set &e) {
            if (os_error_in(e, NO_NEW_FILE)) return std::nullopt;
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    pykit::raise(PyExc_FileExistsError, "no free temporary file name");
}

// Why an extended attribute cannot be read from the file or given to a new one:
// the saver may not (a namespace for privileged users, a security module), the
// attribute or namespace is not supported there, no room is left for it.
const std::initializer_list<int> NOT_GIVEN = {EPERM, EACCES, EOPNOTSUPP, ENOSPC, EDQUOT};

// The extended attributes of the file open as `fd`: name -> value (none where
// the file system keeps none).
py::dict attributes_of(const py::object &os, const py::object &fd) {
    py::dict out;
    py::object names;
    try {
        names = os.attr("listxattr")(fd);
    } catch (py::error_already_set &e) {
        if (os_error_in(e, {EOPNOTSUPP})) return out;
        throw;
    }
    for (py::handle name : names) {
        try {
            out[name] = os.attr("getxattr")(fd, name);
        } catch (py::error_already_set &e) {
            if (!os_error_in(e, {ENODATA})) throw;  // removed meanwhile
        }
    }
    return out;
}

// The temporary file given exactly the extended attributes `wanted` (the ACL among
// them): those it lacks or holds otherwise set, those it got by default and
// `wanted` lacks removed.
void give_attributes(const py::object &os, const py::object &fd, const py::dict &wanted) {
    py::dict own = attributes_of(os, fd);
    for (auto [name, value] : own)
        if (!wanted.contains(name)) os.attr("removexattr")(fd, name);
    for (auto [name, value] : wanted)
        if (!own.contains(name) || !py::object(own[name]).equal(value)) os.attr("setxattr")(fd, name, value);
}

// Gives the temporary file what writing into the file open as `file` would keep:
// its owner and group, its extended attributes (its ACL among them), then its
// permission bits (after chown, which clears the set-id bits, and after the ACL,
// which sets them as well).  False where the saver may not give them: giving a
// file away takes root (EPERM), and an attribute may be out of reach.
bool take_over(const py::object &os, Temporary &tmp, const Descriptor &file, const py::object &status) {
    py::object own = os.attr("fstat")(tmp.fd());
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    if (!uid.equal(own.attr("st_uid")) || !gid.equal(own.attr("st_gid"))) {
        try {
            os.attr("fchown")(tmp.fd(), uid, gid);
        } catch (py::error_already_set &e) {
            if (os_error_in(e, {EPERM})) return false;
            throw;
        }
    }
    try {
        give_attributes(os, tmp.fd(), attributes_of(os, file.fd()));
    } catch (py::error_already_set &e) {
        if (os_error_in(e, NOT_GIVEN)) return false;
        throw;
    }
    os.attr("fchmod")(tmp.fd(), py::object(status.attr("st_mode")) & py::int_(07777));
    return true;
}

// How the model reaches the file: `temporary` set, renamed over it (a failed save
// leaves the file whole); else written into it in place.
struct Way {
    std::optional<Temporary> temporary;
    bool renamed() const { return temporary.has_value(); }
};

// The way, decided once, before the model is made.  In place where a rename would
// give what writing into the file does not: the folder keeps every entry made in
// it (the temporary file could never be removed), the file has other names (they
// would keep the old model), the folder takes no new file, or the temporary file
// cannot be given the file's owner, group or attributes.  Else renamed, through a
// temporary file that already has all of them: it never lets anyone read the new
// model who may not read the file (made 0600, the owner's alone, until then).  A
// new file's temporary file is made as opening would make it.
Way way_for(const Refs &r, const Place &place, const std::optional<Descriptor> &file) {
    py::object os = r.os.get();
    if (pykit::folder_keeps_entries(os, place.dir.fd())) return {};
    if (file && place.status.attr("st_nlink").cast<long long>() > 1) return {};
    std::optional<Temporary> tmp = make_temporary(os, place, file ? 0600 : 0666);
    if (!tmp || (file && !take_over(os, *tmp, *file, place.status))) return {};
    return {std::move(tmp)};
}

// The temporary file renamed over the entry `name`.  False where the system refuses
// that for a reason writing into the file does not share: a file bind-mounted on
// its own (EBUSY).  Any other error fails the save, the file whole.
bool renamed_over(const py::object &os, const Descriptor &dir, Temporary &tmp, py::handle name) {
    try {
        os.attr("replace")(tmp.name(), name, py::arg("src_dir_fd") = dir.fd(), py::arg("dst_dir_fd") = dir.fd());
    } catch (py::error_already_set &e) {
        if (os_error_in(e, {EBUSY})) return false;
        throw;
    }
    tmp.renamed();
    return true;
}

// The model written into the temporary file and flushed to disk, then renamed over
// the file; false where the rename is refused (renamed_over).
bool write_and_rename(const Refs &r, py::handle pipeline_obj, const Place &place, Temporary &tmp) {
    py::object os = r.os.get();
    pykit::with_(tmp.file().file("wb", false),
                 [&](py::object raw) { write_gzip(r, pipeline_obj, raw, place.name); });  // closing flushes
    os.attr("fsync")(tmp.fd());
    return renamed_over(os, place.dir, tmp, place.name);
}

// The complete gzip stream the temporary file holds, read back.
py::object written_stream(const py::object &os, Temporary &tmp) {
    os.attr("lseek")(tmp.fd(), 0, os.attr("SEEK_SET"));
    py::object stream;
    pykit::with_(tmp.file().file("rb", false), [&](py::object raw) { stream = raw.attr("read")(); });
    return stream;
}

// `stream` written into the file open as `file` in place of what it held: the
// file cut to nothing first (its old blocks freed), then written whole; closing
// reports what writing reports.
void write_in_place(const py::object &os, Descriptor &file, const py::object &stream) {
    os.attr("ftruncate")(file.fd(), 0);
    pykit::with_(file.file("wb", true), [&](py::object raw) { raw.attr("write")(stream); });
}

// The model written where opening `file_path` for writing would write it.
void write_model(const Refs &r, py::handle pipeline_obj, py::handle file_path) {
    py::object os = r.os.get();
    if (!is_path(os, file_path)) return write_as_opened(r, pipeline_obj, file_path);  // a file object
    std::optional<Place> place = file_to_write(os, os.attr("fsdecode")(file_path));
    if (!place) return write_as_opened(r, pipeline_obj, file_path);
    py::object shown = os.attr("fspath")(file_path);
    std::optional<Descriptor> file;  // the existing file, opened first
    if (!place->status.is_none()) {
        file.emplace(open_for_writing(os, *place, shown));
        py::object opened = os.attr("fstat")(file->fd());
        if (!same_file(opened, place->status)) {  // replaced meanwhile: the plain open decides
            file.reset();
            return write_as_opened(r, pipeline_obj, file_path);
        }
        place->status = opened;  // as the open found it
    }
    Way way = way_for(r, *place, file);
    py::object stream;
    if (way.renamed()) {
        if (write_and_rename(r, pipeline_obj, *place, *way.temporary)) return;
        stream = written_stream(os, *way.temporary);  // the rename refused: in place after all
    } else {
        stream = gzip_stream(r, pipeline_obj, place->name);
    }
    if (!file) file.emplace(open_for_writing(os, *place, shown));  // a new file, made now
    write_in_place(os, *file, stream);
}

// What made a save fail, for the log: the error's text (an OS error's names the
// file and the cause), or its type's name when it has none.
py::str reason(const py::error_already_set &e) {
    PyObject *text = PyObject_Str(e.value().ptr());
    if (text && PyUnicode_GET_LENGTH(text) > 0) return py::reinterpret_steal<py::str>(text);
    Py_XDECREF(text);
    PyErr_Clear();
    return py::str(reinterpret_cast<PyTypeObject *>(e.type().ptr())->tp_name);
}

bool save(const Refs &r, py::object cls, py::object pipeline_obj, py::object file_path, py::object verbose) {
    try {
        write_model(r, pipeline_obj, file_path);
        if (truthy(verbose)) r.print("Saved model ", py::str(pipeline_obj), " to file ", file_path);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        r.logger.get().attr("warning")(py::str("Could not save pipeline: ") + reason(e), py::arg("exc_info") = false);
        return false;
    }
}

py::object load(const Refs &r, py::object cls, py::object file_path, py::object verbose) {
    if (truthy(verbose)) r.print("Loading Model(s) from location ", file_path);
    py::object path = r.os.get().attr("path");
    if (!truthy(path.attr("exists")(file_path)) || !truthy(path.attr("isfile")(file_path)))
        r.cat.log_raise(PyExc_Exception, "QUORELTSLIBS0003E", file_path);
    py::object obj;
    try {
        pykit::with_(r.gzip.get().attr("open")(file_path, "rb"), [&](py::object stream) {
            obj = r.pickle.get().attr("load")(stream);
            // The gzip trailer's checksum and length are checked only once the
            // stream is read to its end: a corrupt or cut file fails here.
            while (truthy(stream.attr("read")(1 << 16))) {
            }
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object text = r.cat.text("QUORELTSLIBS0001E", file_path);
        r.cat.logger().attr("error")(text);
        pykit::raise_chained(e, PyExc_Exception, text);
    }
    if (obj.is_none()) r.cat.log_raise(PyExc_Exception, "QUORELTSLIBS0002E", file_path);
    return obj;
}

void register_score(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "Score", py::make_tuple(pykit::builtin("object")));
    c.attr("PREDICT_SLIDING_WINDOW", py::str("sliding_window"));
    c.attr("PREDICT_FORECAST", py::str("forecast"));
    c.def_classmethod("get_estimator", pykit::bind(r, get_estimator), py::arg("pipeline_obj"));
    c.def_classmethod("get_lookback_win", pykit::bind(r, get_lookback_win), py::arg("pipeline_obj"),
                      py::doc(DOC_LOOKBACK));
    c.def_classmethod("get_target_columns", pykit::bind(r, get_target_columns), py::arg("pipeline_obj"),
                      py::doc(DOC_TARGETS));
    c.def_classmethod("get_feature_columns", pykit::bind(r, get_feature_columns), py::arg("pipeline_obj"),
                      py::doc(DOC_FEATURES));
    c.def_classmethod("get_prediction_win", pykit::bind(r, get_prediction_win), py::arg("pipeline_obj"));
    c.def_classmethod("save", pykit::bind(r, save), py::arg("pipeline_obj"), py::arg("file_path"),
                      py::arg("verbose") = false);
    c.def_classmethod("load", pykit::bind(r, load), py::arg("file_path"), py::arg("verbose") = false,
                      py::doc(DOC_LOAD));
    c.def_classmethod("get_model_type", pykit::bind(r, get_model_type), py::arg("pipeline_obj"),
                      py::doc(DOC_MODEL_TYPE));
    c.finish();
}

}  // namespace

PYKIT_MODULE(score, m) {
    for (const char *mod : {"logging", "pickle", "os", "gzip"}) pykit::import(m, mod);
    pykit::import_from(m, "sklearn.pipeline", "Pipeline", "sklearnPipeline");
    pykit::import_from(m, "murl.operators", "Operator");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");
    pykit::import_from(m, "quorel_ts_libs.sklearn.quorel_horizon_chain", "QuorelTSPipeline");
    pykit::import_from(m, "quorel_ts_libs.utils.model_utils", "Model_utils");
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    logger.attr("setLevel")("WARNING");
    register_score(m);
}
