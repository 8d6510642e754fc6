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

#include <optional>
#include <string>
#include <tuple>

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
// A save writes what opening the path for writing would write, and nothing else:
// the same file (links followed, the path refused where that open refuses it),
// keeping its owner, group, mode and every name it has.  Where a rename keeps all
// of that, the model goes into a complete temporary file beside the target that is
// then renamed over it, so a failed save leaves the old file whole; elsewhere it is
// written into the file as it stands (see Way).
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

// The target opened for writing as it stands and the pickle streamed into it.
void write_as_opened(const Refs &r, py::handle pipeline_obj, py::handle target) {
    pykit::with_(r.gzip.get().attr("open")(target, "wb"), [&](py::object gz) { dump(r, pipeline_obj, gz); });
}

// The target written where it stands, as opening it for writing does.  The pickle
// is made first, so an object that cannot be pickled leaves the file as it was.
void write_in_place(const Refs &r, py::handle pipeline_obj, py::handle target) {
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    dump(r, pipeline_obj, buffer);
    pykit::with_(r.gzip.get().attr("open")(target, "wb"),
                 [&](py::object gz) { gz.attr("write")(buffer.attr("getbuffer")()); });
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

// A folder held open as a descriptor, closed however the save ends.  What is made,
// renamed or opened in it is reached from it by name alone: a name then counts
// against the folder's name limit only, never against the path limit, and stays
// in this folder if the folder is moved, or another put in its place, meanwhile.
// O_PATH where the system has it: a folder the caller may write and search but
// not list opens too.
class Folder {
public:
    // `folder` opened relative to the folder descriptor `at` (None: the working folder).
    Folder(py::object os, py::handle folder, py::handle at) : os_(std::move(os)) {
        py::object access = pykit::lookup(os_, "O_PATH");
        if (!access) access = os_.attr("O_RDONLY");
        fd_ = os_.attr("open")(folder, access | os_.attr("O_DIRECTORY") | os_.attr("O_CLOEXEC"),
                               py::arg("dir_fd") = at);
    }
    Folder(Folder &&) noexcept = default;
    // Nothing is written through it, so an error in closing it says nothing of the
    // file saved, and is dropped.
    ~Folder() {
        if (!fd_) return;  // moved from
        try {
            os_.attr("close")(fd_);
        } catch (py::error_already_set &) {
        }
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    const py::object &fd() const { return fd_; }

private:
    py::object os_, fd_;
};

// An entry of a folder: its name there, and its own status (links not followed),
// None where there is no such entry yet.
struct Place {
    Folder dir;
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
    std::optional<Folder> from;
    for (int hop = 0; hop <= 40; ++hop) {  // the system's own limit on links followed
        py::object name = path.attr("basename")(given);
        if (!truthy(name) || name.equal(py::str(".")) || name.equal(py::str(".."))) return std::nullopt;
        try {
            Folder dir(os, folder_of(path, given), from ? py::handle(from->fd()) : py::handle(Py_None));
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

// The regular file that opening `given` for writing would write, or the new file
// it would make, where that open would succeed.  Nothing where that open gives the
// answer itself: it fails, it reaches something else (a pipe, a device, a
// folder), or the walk of place_of cannot tell it (links changed meanwhile).
std::optional<Place> file_to_write(const py::object &os, const py::object &given) {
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
    if (found.is_none()) return place;
    // Replacing a file needs no permission on it, writing into it does.
    if (!same_file(found, place->status) ||
        !truthy(os.attr("access")(given, os.attr("W_OK"), py::arg("effective_ids") = true)))
        return std::nullopt;
    return place;
}

// How the model reaches the file.
enum class Way {
    renamed,   // a complete temporary file renamed over it: a failed save leaves it whole
    copied,    // a complete temporary file copied into it, the same bytes in the same file
    in_place,  // written into it as it stands, the pickle made first
};

// Renamed, unless a rename would give what writing the file does not: another
// name of a hard-linked file would keep the old model; in a folder that keeps
// every entry made in it, the temporary file could never be removed.  Whether the
// temporary file can take the file's owner and group is known once it exists
// (take_over).
Way way_for(const py::object &os, const Place &place) {
    if (pykit::folder_keeps_entries(os, place.dir.fd())) return Way::in_place;
    if (!place.status.is_none() && place.status.attr("st_nlink").cast<long long>() > 1) return Way::copied;
    return Way::renamed;
}

// The longest file name the folder takes (255 bytes where it does not say).
std::size_t name_max(const py::object &os, const Folder &dir) {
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

// getattr(os, "O_BINARY", 0): a flag of Windows alone.
py::object binary_flag(const py::object &os) {
    py::object binary = pykit::lookup(os, "O_BINARY");
    return binary ? binary : py::int_(0);
}

// A new file in `dir`, opened with O_EXCL so it never clobbers a file that happens
// to hold the chosen name: (its name in the folder, descriptor).
std::pair<py::object, py::object> temporary_in(const Refs &r, const Folder &dir, py::handle base) {
    py::object os = r.os.get();
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | binary_flag(os);
    const std::string raw_base = py::bytes(os.attr("fsencode")(base));
    const std::size_t limit = name_max(os, dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string token = py::str(os.attr("urandom")(8).attr("hex")());
        py::object tmp = temporary_name(os, raw_base, token, limit);
        try {
            return {tmp, os.attr("open")(tmp, flags, 0666, py::arg("dir_fd") = dir.fd())};
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    pykit::raise(PyExc_FileExistsError, "no free temporary file name");
}

// os.fdopen(fd, mode), the descriptor closed where that fails: the file object
// owns it from then on.
py::object file_of(const py::object &os, const py::object &fd, const char *mode) {
    try {
        return os.attr("fdopen")(fd, mode);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
}

// Gives the temporary file open as `fd` the owner, group and permission bits of
// the file it is to replace (`status`), as writing into that file keeps them.
// False where the saver may not give it that owner and group (giving a file away
// takes root): it can then only be copied into the file.
bool take_over(const py::object &os, const py::object &fd, const py::object &status) {
    py::object own = os.attr("fstat")(fd);
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    if (!uid.equal(own.attr("st_uid")) || !gid.equal(own.attr("st_gid"))) {
        try {
            os.attr("fchown")(fd, uid, gid);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    }
    // after fchown, which clears the set-id bits
    os.attr("fchmod")(fd, py::object(status.attr("st_mode")) & py::int_(07777));
    return true;
}

// The temporary file renamed over the entry `name`; false where the system refuses
// (a file bind-mounted on its own: EBUSY; another user's file in a sticky folder
// such as /tmp: EPERM).
bool renamed_over(const py::object &os, const Folder &dir, py::handle tmp, py::handle name) {
    try {
        os.attr("replace")(tmp, name, py::arg("src_dir_fd") = dir.fd(), py::arg("dst_dir_fd") = dir.fd());
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// The temporary file copied whole into the entry `name` of the same folder, opened
// for writing as a plain open does.
void copy_into(const py::object &os, const Folder &dir, py::handle tmp, py::handle name) {
    py::object common = binary_flag(os) | os.attr("O_CLOEXEC");
    py::object read = common | os.attr("O_RDONLY");
    py::object write = common | os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC");
    py::object source = file_of(os, os.attr("open")(tmp, read, py::arg("dir_fd") = dir.fd()), "rb");
    pykit::with_(source, [&](py::object source) {
        py::object dest = file_of(os, os.attr("open")(name, write, 0666, py::arg("dir_fd") = dir.fd()), "wb");
        pykit::with_(dest, [&](py::object dest) { py::module_::import("shutil").attr("copyfileobj")(source, dest); });
    });
}

// The temporary file removed.  An error in that is dropped: the save has either
// written the file, or failed with an error of its own, which is the one that counts.
void remove_temporary(const py::object &os, const Folder &dir, py::handle tmp) {
    try {
        os.attr("unlink")(tmp, py::arg("dir_fd") = dir.fd());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The model written into a temporary file beside the file, then renamed over it,
// flushed to disk first, where `way` says so and the file can take the old one's
// owner and group; else, or where the rename is refused, copied into the file and
// removed.  False, with nothing done, where the folder takes no new file (no
// write permission on it; without O_PATH, no read permission either).
bool through_temporary(const Refs &r, py::handle pipeline_obj, const Place &place, Way way) {
    py::object os = r.os.get();
    py::object tmp, fd;
    try {
        std::tie(tmp, fd) = temporary_in(r, place.dir, place.name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_PermissionError)) return false;
        throw;
    }
    bool renamed = way == Way::renamed;
    try {
        pykit::with_(file_of(os, fd, "wb"), [&](py::object raw) {
            write_gzip(r, pipeline_obj, raw, place.name);
            raw.attr("flush")();
            py::object fileno = raw.attr("fileno")();
            if (renamed && !place.status.is_none()) renamed = take_over(os, fileno, place.status);
            if (renamed) os.attr("fsync")(fileno);
        });
        if (renamed) renamed = renamed_over(os, place.dir, tmp, place.name);
        if (!renamed) copy_into(os, place.dir, tmp, place.name);
    } catch (...) {
        remove_temporary(os, place.dir, tmp);  // the partial file
        throw;
    }
    if (!renamed) remove_temporary(os, place.dir, tmp);
    return true;
}

// The model written where opening `file_path` for writing would write it: through
// a temporary file where file_to_write finds the file, else as that open does (it
// fails, or writes into a pipe or a device as it stands).
void write_model(const Refs &r, py::handle pipeline_obj, py::handle file_path) {
    py::object os = r.os.get();
    py::object given = os.attr("fsdecode")(file_path);
    std::optional<Place> place = names_folder(os, given) ? std::nullopt : file_to_write(os, given);
    if (!place) return write_as_opened(r, pipeline_obj, file_path);
    const Way way = way_for(os, *place);
    if (way == Way::in_place || !through_temporary(r, pipeline_obj, *place, way))
        write_in_place(r, pipeline_obj, file_path);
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
