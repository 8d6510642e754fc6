// quorel_ts_libs.utils.score - `Score`: read a fitted model's forecasting settings
// (lookback window, target and feature columns, prediction window, model type)
// whatever shape the model comes in, and save/load a pipeline as a gzip pickle.
//
// Design notes: every outside name (pickle, gzip, os, Messages, logger,
// sklearnPipeline, QuorelTSPipeline, Operator, Model_utils) is read from the module
// dict at each call, as Python code would, so callers and tests can swap them.
// Accessors call `cls.get_estimator`, so a subclass that replaces it changes all.
#include "pykit/messages.hpp"
#include "pykit/ops.hpp"

#include <string>

namespace py = pybind11;

namespace {

using pykit::is_instance;
using pykit::present;
using pykit::truthy;
using pykit::unpack2;

py::object last_step_estimator(py::handle obj) {  // obj.steps[-1][-1]
    return obj.attr("steps")[py::int_(-1)][py::int_(-1)];
}

struct Names {
    pykit::Global Pipeline, QuorelTSPipeline, Operator, Model_utils;
    explicit Names(py::module_ m)
        : Pipeline(m, "sklearnPipeline"), QuorelTSPipeline(m, "QuorelTSPipeline"),
          Operator(m, "Operator"), Model_utils(m, "Model_utils") {}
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

void add_accessors(pykit::Class &c, const Names &n) {
    c.def_classmethod("get_estimator", [n](py::object cls, py::object pipeline_obj) -> py::object {
        py::object qpipe = n.QuorelTSPipeline.get();
        if (is_instance(pipeline_obj, n.Pipeline.get()) && !is_instance(pipeline_obj, qpipe))
            return cls.attr("get_estimator")(pipeline_obj[py::int_(-1)]);
        if (is_instance(pipeline_obj, qpipe) && is_instance(pipeline_obj[py::int_(-1)], qpipe))
            return cls.attr("get_estimator")(pipeline_obj[py::int_(-1)]);
        return pipeline_obj;
    }, py::arg("pipeline_obj"));

    c.def_classmethod("get_lookback_win", [n](py::object cls, py::object pipeline_obj) -> py::object {
        py::object obj = cls.attr("get_estimator")(pipeline_obj);
        if (is_instance(obj, n.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("lookback_window");
        if (present(obj, "lookback_win")) return obj.attr("lookback_win");
        return obj.attr("lookback_window");
    }, py::arg("pipeline_obj"), py::doc(DOC_LOOKBACK));

    c.def_classmethod("get_target_columns", [n](py::object cls, py::object pipeline_obj) -> py::object {
        py::object obj = cls.attr("get_estimator")(pipeline_obj);
        if (is_instance(obj, n.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("target_columns");
        if (present(obj, "target_column_indices")) return obj.attr("target_column_indices");
        // An operator keeps no columns itself: the pipeline that holds it does.
        if (is_instance(obj, n.Operator.get())) return pipeline_obj.attr("target_columns");
        return obj.attr("target_columns");
    }, py::arg("pipeline_obj"), py::doc(DOC_TARGETS));

    c.def_classmethod("get_feature_columns", [n](py::object cls, py::object pipeline_obj) -> py::object {
        py::object obj = cls.attr("get_estimator")(pipeline_obj);
        if (is_instance(obj, n.QuorelTSPipeline.get())) return last_step_estimator(obj).attr("feature_columns");
        if (present(obj, "feature_column_indices")) return obj.attr("feature_column_indices");
        if (present(obj, "feature_columns") && present(obj, "look_ahead_fcolumns")) {
            py::object ahead = obj.attr("look_ahead_fcolumns");
            if (ahead.is_none()) return obj.attr("feature_columns");
            return obj.attr("feature_columns") + obj.attr("look_ahead_fcolumns");
        }
        if (present(obj, "feature_columns")) return obj.attr("feature_columns");
        return py::list();
    }, py::arg("pipeline_obj"), py::doc(DOC_FEATURES));

    c.def_classmethod("get_prediction_win", [n](py::object cls, py::object pipeline_obj) -> py::object {
        py::object obj = cls.attr("get_estimator")(pipeline_obj);
        if (is_instance(obj, n.QuorelTSPipeline.get()))
            return last_step_estimator(obj).attr("prediction_horizon");
        if (present(obj, "prediction_win")) return obj.attr("prediction_win");
        if (present(obj, "pred_win")) return obj.attr("pred_win");
        if (present(obj, "prediction_horizon")) return obj.attr("prediction_horizon");
        return py::int_(1);
    }, py::arg("pipeline_obj"));
}

void add_files(pykit::Class &c, py::module_ m) {
    pykit::Global os(m, "os"), gzip(m, "gzip"), pickle(m, "pickle"), logger(m, "logger");
    pykit::Catalog cat(m);
    pykit::Global print(m, "print");  // a module global, else the builtin, as in Python

    // The pipeline is written to a temporary file beside the target and moved over
    // it only once complete, so a failed save never destroys the previous file.
    c.def_classmethod("save", [os, gzip, pickle, logger, print](py::object cls, py::object pipeline_obj,
                                                                py::object file_path, py::object verbose) {
        auto written = [&]() {
            if (truthy(verbose)) print("Saved model ", py::str(pipeline_obj), " to file ", file_path);
            return true;
        };
        try {
            py::object path = os.get().attr("path");
            py::object target = path.attr("realpath")(os.get().attr("fsdecode")(file_path));
            py::object folder = path.attr("dirname")(target), base = path.attr("basename")(target);
            // Replacing a file needs no write permission on it: refuse as writing into it would,
            // and give the new file the old one's permission bits.
            py::object mode = py::none();
            bool regular = true;
            if (truthy(path.attr("lexists")(target))) {
                py::object o = os.get();
                if (!truthy(o.attr("access")(target, o.attr("W_OK"))))
                    pykit::raise_with(PyExc_PermissionError, py::str("Permission denied: ") + py::repr(target));
                py::object st_mode = o.attr("stat")(target).attr("st_mode");
                mode = st_mode & py::int_(07777);
                regular = (st_mode & py::int_(0170000)).equal(py::int_(0100000));  // S_ISREG
            }
            // A device, pipe or directory is written to (or refused) as it stands: renaming
            // a file over it would replace the node itself (/dev/null, a named pipe).
            if (!regular) {
                py::object gz = gzip.get().attr("open")(target, "wb");
                try {
                    py::object p = pickle.get();
                    p.attr("dump")(pipeline_obj, gz, p.attr("HIGHEST_PROTOCOL"));
                } catch (...) {
                    gz.attr("close")();
                    throw;
                }
                gz.attr("close")();
                return written();
            }
            py::object tmp;
            py::object fd = py::none();
            for (int attempt = 0; attempt < 100 && fd.is_none(); ++attempt) {
                std::string token = py::str(os.get().attr("urandom")(8).attr("hex")());
                tmp = path.attr("join")(folder, py::str(".") + base + py::str("." + token + ".tmp"));
                try {  // O_EXCL: never clobber a file that happens to hold that name
                    py::object o = os.get();
                    fd = o.attr("open")(tmp, o.attr("O_WRONLY") | o.attr("O_CREAT") | o.attr("O_EXCL") |
                                             py::getattr(o, "O_BINARY", py::int_(0)), 0666);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_FileExistsError)) throw;
                }
            }
            if (fd.is_none()) pykit::raise(PyExc_FileExistsError, "no free temporary file name");
            try {
                py::object raw;
                try {
                    raw = os.get().attr("fdopen")(fd, "wb");
                } catch (...) {
                    os.get().attr("close")(fd);
                    throw;
                }
                try {
                    py::object gz = gzip.get().attr("GzipFile")(py::arg("filename") = base, py::arg("mode") = "wb",
                                                                py::arg("fileobj") = raw);
                    try {
                        py::object p = pickle.get();
                        p.attr("dump")(pipeline_obj, gz, p.attr("HIGHEST_PROTOCOL"));
                    } catch (...) {
                        gz.attr("close")();
                        throw;
                    }
                    gz.attr("close")();  // writes the gzip trailer
                    raw.attr("flush")();
                    os.get().attr("fsync")(raw.attr("fileno")());
                } catch (...) {
                    raw.attr("close")();
                    throw;
                }
                raw.attr("close")();
                if (!mode.is_none()) os.get().attr("chmod")(tmp, mode);
                os.get().attr("replace")(tmp, target);
            } catch (...) {
                // Drop the partial file; the error that made the save fail is the one that counts.
                try {
                    os.get().attr("unlink")(tmp);
                } catch (py::error_already_set &) {
                }
                throw;
            }
            return written();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger.get().attr("warning")("Could not save pipeline", py::arg("exc_info") = false);
            return false;
        }
    }, py::arg("pipeline_obj"), py::arg("file_path"), py::arg("verbose") = false);

    c.def_classmethod("load", [os, gzip, pickle, cat, print](py::object cls, py::object file_path,
                                                             py::object verbose) -> py::object {
        if (truthy(verbose)) print("Loading Model(s) from location ", file_path);
        py::object path = os.get().attr("path");
        if (!truthy(path.attr("exists")(file_path)) || !truthy(path.attr("isfile")(file_path)))
            cat.log_raise(PyExc_Exception, "QUORELTSLIBS0003E", file_path);
        py::object obj;
        try {
            py::object stream = gzip.get().attr("open")(file_path, "rb");
            try {
                obj = pickle.get().attr("load")(stream);
            } catch (...) {
                stream.attr("close")();
                throw;
            }
            stream.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object text = cat.text("QUORELTSLIBS0001E", file_path);
            cat.logger().attr("error")(text);
            pykit::raise_chained(e, PyExc_Exception, text);
        }
        if (obj.is_none()) cat.log_raise(PyExc_Exception, "QUORELTSLIBS0002E", file_path);
        return obj;
    }, py::arg("file_path"), py::arg("verbose") = false, py::doc(DOC_LOAD));
}

void add_model_type(pykit::Class &c, const Names &n) {
    c.def_classmethod("get_model_type", [n](py::object cls, py::object pipeline_obj) {
        py::object flag = py::bool_(false);
        py::object obj = cls.attr("get_estimator")(pipeline_obj);
        if (present(obj, "is_exogenous_pipeline_")) {
            flag = obj.attr("is_exogenous_pipeline_");
        } else {
            py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(obj));
            if (type.equal(n.Pipeline.get()) || type.equal(n.QuorelTSPipeline.get())) {
                py::object step = present(obj, "steps") ? obj.attr("steps")[py::int_(-1)][py::int_(1)] : obj;
                auto [name, rest] = unpack2(n.Model_utils.get().attr("get_names_from_quorel_estimator")(step));
                int in = PySequence_Contains(name.ptr(), py::str("Exogenous").ptr());
                if (in < 0) throw py::error_already_set();
                flag = py::bool_(in == 1);
            }
        }
        return py::str(truthy(flag) ? "exogenous" : "non-exogenous");
    }, py::arg("pipeline_obj"), py::doc(DOC_MODEL_TYPE));
}

}  // namespace

PYKIT_MODULE(score, m) {
    for (const char *mod : {"logging", "pickle", "os", "gzip"}) m.attr(mod) = py::module_::import(mod);
    m.attr("sklearnPipeline") = py::module_::import("sklearn.pipeline").attr("Pipeline");
    m.attr("Operator") = py::module_::import("murl.operators").attr("Operator");
    m.attr("Messages") = py::module_::import("quorel_ts_libs.utils.messages.messages").attr("Messages");
    m.attr("QuorelTSPipeline") =
        py::module_::import("quorel_ts_libs.sklearn.quorel_horizon_chain").attr("QuorelTSPipeline");
    m.attr("Model_utils") = py::module_::import("quorel_ts_libs.utils.model_utils").attr("Model_utils");
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    logger.attr("setLevel")("WARNING");

    Names names(m);
    pykit::Class c(m, "Score", py::make_tuple(pykit::detail::builtin("object")));
    c.attr("PREDICT_SLIDING_WINDOW", py::str("sliding_window"));
    c.attr("PREDICT_FORECAST", py::str("forecast"));
    add_accessors(c, names);
    add_files(c, m);
    add_model_type(c, names);
    c.finish();
}
