// quorel_ts_libs.deps.tarvin_ts.blocks.estimator_adapters - save a wrapper block as a
// block artifact directory through the block toolkit's saver, load it back, and the
// three mixins the wrapper blocks derive from.
//
// Design notes: the wrapper holds no model logic; the outside base mixins supply the
// artifact names and the hooks that write and read the model file.  Every outside
// name (os, BlockSaver, ModuleConfig, lib_config, log, error) is read from the
// module dict at each call, so callers and tests can swap them.  `load` refuses a
// configured model file that climbs out of the block directory before anything is
// read from it: the configuration comes from disk and must not steer reads
// elsewhere.  It refuses too what reading could block on or never finish (a named
// pipe, a socket, a character device); anything else, a directory of model parts,
// a missing file or an empty entry (the block directory itself) included, goes to
// the hook, whose own errors are the caller's.
#include "pykit/files.hpp"
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global os = global("os"), log = global("log"), error = global("error"),
                  BlockSaver = global("BlockSaver"), ModuleConfig = global("ModuleConfig"),
                  lib_config = global("lib_config");
};

const char *MODULE_DOC = "\nMixin base classes for sklearn native estimators.\n";
const char *MISSING_KEY_ID = "<KRD60736558E>";
const char *MISSING_KEY_FMT = "Missing required '{}' key in model config";

const char *DOC_LOAD =
    "\n        Loads the block saved in `model_path` and returns a new instance of the\n"
    "        class it is called on.\n\n"
    "        Loading reads the model file with pickle, which runs code named in the\n"
    "        file: only load block artifacts that come from a trusted source.  A model\n"
    "        file configured as an absolute path or through '..' out of the block\n"
    "        directory, or that is a named pipe, a socket or a character device, is\n"
    "        refused.\n        ";

void save(const Refs &r, py::object self, py::object model_path) {
    pykit::check_str(model_path, "model_path");
    py::object path = r.os.get().attr("path");
    model_path = path.attr("normpath")(model_path);
    r.log.get().attr("debug2")("Saving model to %s", model_path);
    py::object config = r.lib_config.get();
    py::object saver = r.BlockSaver(self, py::arg("model_path") = model_path,
                                    py::arg("library_name") = config.attr("library_name"),
                                    py::arg("library_version") = config.attr("library_version"));
    pykit::with_(saver, [&](py::object) {
        auto [relative, absolute] = pykit::unpack2(saver.attr("add_dir")(self.attr("_ARTIFACTS_DIR")));
        self.attr("_save_artifacts")(path.attr("join")(absolute, self.attr("_MODEL_FILE")));
        py::dict entry;
        entry[self.attr("_MODEL_BIN_KEY")] = path.attr("join")(relative, self.attr("_MODEL_FILE"));
        saver.attr("update_config")(entry);
    });
}

// The configured model file must lie inside the block directory, judged on the
// entry as written: no absolute path or drive, no `..` that climbs out.  Symbolic
// links inside the directory are followed wherever they point (blob stores and
// deduplicated caches lay blocks out so).
void check_inside(py::handle model_path, py::handle key, py::handle entry) {
    auto refuse = [&](PyObject *type, const char *why) {
        pykit::raise(type, py::str("Refusing to load the block at {!r}: its model file entry {!r} = {!r} {}")
                               .format(model_path, key, entry, why));
    };
    if (!PyUnicode_Check(entry.ptr())) refuse(PyExc_TypeError, "is not a str");
    const pykit::Confinement where = pykit::confinement(entry);
    if (where == pykit::Confinement::absolute) refuse(PyExc_ValueError, "is an absolute path");
    if (where == pykit::Confinement::climbs_out) refuse(PyExc_ValueError, "leaves the block directory");
}

py::object load(const Refs &r, py::object cls, py::object model_path) {
    pykit::check_str(model_path, "model_path");
    r.log.get().attr("debug2")("Loading model from %s", model_path);
    py::object config = r.ModuleConfig.get().attr("load")(model_path);
    py::object key = cls.attr("_MODEL_BIN_KEY");
    py::object entry = config.attr("get")(key);
    r.error.get().attr("value_check")(MISSING_KEY_ID, py::bool_(!entry.is_none()), MISSING_KEY_FMT, key);
    check_inside(model_path, key, entry);
    py::object file = r.os.get().attr("path").attr("join")(model_path, entry);
    pykit::refuse_unending_file(r.os.get(), file);
    py::object kwargs = cls.attr("_load_artifacts")(file);
    return pykit::call_kw(cls, py::tuple(), py::dict(), kwargs);
}

py::object register_wrapper(py::module_ m) {
    Refs r(m);
    py::object str = pykit::builtin("str");
    pykit::Class c(m, "SKLearnEstimatorBlockWrapper", py::make_tuple(pykit::builtin("object")),
                   "Base wrapper class that provides mechanism to save blocks");
    c.def("save", pykit::bind(r, save), py::arg("model_path"),
          pykit::annotations(py::dict(py::arg("model_path") = str)));
    c.def_classmethod("load", pykit::bind(r, load), py::arg("model_path"), py::doc(DOC_LOAD),
                      pykit::annotations(py::dict(py::arg("model_path") = str,
                                                  py::arg("return") = "SKLearnEstimatorBlockWrapper")));
    return c.finish();
}

// Base mixin first, the wrapper second, the block base last: save and load come
// from the wrapper, ahead of anything of those names in the block base.
void register_mixin(py::module_ m, const char *name, const char *base_mixin, const char *block_base,
                    const char *doc, py::handle wrapper) {
    pykit::Class c(m, name, py::make_tuple(m.attr(base_mixin), wrapper, m.attr(block_base)), doc);
    c.finish();
}

void register_mixins(py::module_ m, py::handle wrapper) {
    register_mixin(m, "SKLearnEstimatorMixin", "SKLearnEstimatorBaseMixin", "EstimatorBlockBase",
                   "This mixin base class provides a default implementation of train and fit\n"
                   "    for mixin wrapper classes for blocks\n    ",
                   wrapper);
    register_mixin(m, "SKLearnPredictorMixin", "SKLearnPredictorBaseMixin", "PredictorBlockBase",
                   "This mixin base class provides a default implementation of run and\n"
                   "    predict for mixin wrapper classes for blocks\n    ",
                   wrapper);
    register_mixin(m, "SKLearnTransformerMixin", "SKLearnTransformerBaseMixin", "TransformerBlockBase",
                   "This mixin base class provides a default implementation of run and\n"
                   "    transform for mixin wrapper classes for blocks\n    ",
                   wrapper);
}

}  // namespace

PYKIT_MODULE(estimator_adapters, m) {
    m.attr("__doc__") = MODULE_DOC;
    pykit::import(m, "os");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core", "ModuleConfig");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.blocks", "BlockSaver");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.toolkit.errors", "error_handler");
    pykit::import(m, "alog");
    for (const char *name : {"SKLearnEstimatorBaseMixin", "SKLearnPredictorBaseMixin", "SKLearnTransformerBaseMixin"})
        pykit::import_from(m, "..base_mixins", name);
    pykit::import_from(m, "..config", "lib_config");
    for (const char *name : {"EstimatorBlockBase", "PredictorBlockBase", "TransformerBlockBase"})
        pykit::import_from(m, ".base", name);
    py::object log = m.attr("alog").attr("use_channel")("SKLWRAPBLOCK");
    m.attr("log") = log;
    m.attr("error") = m.attr("error_handler").attr("get")(log);
    py::object wrapper = register_wrapper(m);
    register_mixins(m, wrapper);
}
