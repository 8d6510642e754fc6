// quorel_ts_libs.utils.horizon_chain - `TSPipeline`, a scikit-learn Pipeline that
// keeps the column layout of a forecasting job and the horizon its steps were
// trained for, so it can forecast further ahead by feeding its own predictions
// back in, supply future values of exogenous columns, and complete pipelines
// pickled before its newer attributes existed.
//
// Design notes:
// - Module names (np, pd, ceil, pprint, check_array, previous, Score, Messages,
//   logger) are read from the module dict at each call, as Python code would.
// - The recursion calls the inherited Pipeline.predict once per trained horizon;
//   the rows fed back are joined by a native copy (GIL released) when both blocks
//   are C-contiguous float64 matrices, else by numpy's own hstack/vstack, so the
//   result is the same array either way.
// - The constructor keeps the caller's list when it already holds the normalised
//   value: scikit-learn's clone (and so GridSearchCV) requires parameters to come
//   back as the very objects that were passed in.
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

using pykit::contains;
using pykit::is_instance;
using pykit::less;
using pykit::present;
using pykit::slice;
using pykit::truthy;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), pd = global("pd"), ceil = global("ceil"), pprint = global("pprint"),
                  check_array = global("check_array"), previous = global("previous"), Score = global("Score"),
                  logger = global("logger");
    pykit::Catalog cat = catalog();
    py::object ndarray = py::module_::import("numpy").attr("ndarray");  // the only type the native join copies
    pykit::ClassRef cls;                                                  // TSPipeline, for super()
    // Attribute names read on every call, interned once.
    py::str steps = name("steps"), prediction_horizon = name("prediction_horizon"),
            target_columns = name("target_columns"), feature_columns = name("feature_columns"),
            feature_columns_names = name("feature_columns_names"), is_exogenous = name("is_exogenous_pipeline_"),
            exogenous_state = name("exogenous_state_"), future_cache = name("future_exogenous_cache_"),
            imputer = name("default_exogenous_model_"), exogenous_indices = name("_get_exogenous_indices"),
            future_exogenous = name("_get_future_exogenous"), save_state = name("_save_exogenous_state"),
            adjust_indices = name("_adjust_indices"), remove_exogenous = name("_remove_exogenous_features"),
            remove_unused = name("_remove_unused_features"), shape = name("shape"), dtype = name("dtype"),
            transform = name("transform"), pop = name("pop"), DataFrame = name("DataFrame"),
            to_numpy = name("to_numpy"), fit = name("fit"), predict = name("predict"), info = name("info"),
            warning = name("warning"), get_target_columns = name("get_target_columns"),
            get_prediction_win = name("get_prediction_win"), init = name("__init__"),
            setstate = name("__setstate__"), type_name = name("__name__"), pformat = name("pformat");
    // numpy's names
    py::str ndarray_name = name("ndarray"), float64 = name("float64"), nan = name("nan"), ones = name("ones"),
            vstack = name("vstack"), hstack = name("hstack"), count_nonzero = name("count_nonzero"),
            isnan = name("isnan");
};

py::object all() { return slice(py::none(), py::none()); }

// ---- joining blocks of rows ------------------------------------------------
// A C-contiguous float64 matrix of exact type ndarray: the only input the native
// copy takes; anything else goes to numpy, whose result it reproduces exactly.
bool plain_matrix(py::handle obj, py::handle ndarray) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return false;
    if (!pykit::DArray::check_(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    return a.ndim() == 2 && (a.flags() & py::array::c_style);
}

// np.vstack((a, b)): a above b.
py::object join_rows(const Refs &r, py::object a, py::object b) {
    if (plain_matrix(a, r.ndarray) && plain_matrix(b, r.ndarray)) {
        auto A = py::reinterpret_borrow<pykit::DArray>(a), B = py::reinterpret_borrow<pykit::DArray>(b);
        if (A.shape(1) == B.shape(1)) {
            const py::ssize_t na = A.size(), nb = B.size();
            pykit::DArray out({A.shape(0) + B.shape(0), A.shape(1)});
            const double *pa = A.data(), *pb = B.data();
            double *po = out.mutable_data();
            {
                py::gil_scoped_release nogil;
                if (na) std::memcpy(po, pa, sizeof(double) * na);
                if (nb) std::memcpy(po + na, pb, sizeof(double) * nb);
            }
            return std::move(out);
        }
    }
    return r.np.get().attr(r.vstack)(py::make_tuple(a, b));
}

// np.hstack((a, b)): a left of b, row by row.
py::object join_columns(const Refs &r, py::object a, py::object b) {
    if (plain_matrix(a, r.ndarray) && plain_matrix(b, r.ndarray)) {
        auto A = py::reinterpret_borrow<pykit::DArray>(a), B = py::reinterpret_borrow<pykit::DArray>(b);
        if (A.shape(0) == B.shape(0)) {
            const py::ssize_t n = A.shape(0), ca = A.shape(1), cb = B.shape(1);
            pykit::DArray out({n, ca + cb});
            const double *pa = A.data(), *pb = B.data();
            double *po = out.mutable_data();
            {
                py::gil_scoped_release nogil;
                for (py::ssize_t i = 0; i < n; ++i) {
                    if (ca) std::memcpy(po, pa + i * ca, sizeof(double) * ca);
                    po += ca;
                    if (cb) std::memcpy(po, pb + i * cb, sizeof(double) * cb);
                    po += cb;
                }
            }
            return std::move(out);
        }
    }
    return r.np.get().attr(r.hstack)(py::make_tuple(a, b));
}

// ---- construction and unpickling ---------------------------------------------------
const char *DOC =
    "\n    Time-series pipeline: does what the scikit-learn pipeline does, and adds\n"
    "    prediction when no further observations are given and the management of\n"
    "    future exogenous values.\n\n"
    "    Parameters\n    ----------\n"
    "    steps : list of (name, estimator) tuples\n"
    "        The steps of the pipeline, as for scikit-learn's Pipeline.\n"
    "    feature_columns : list of int, optional\n"
    "        Positions of the feature columns; -1 stands for the target columns. Default [].\n"
    "    target_columns : list of int, optional\n"
    "        Positions of the target columns. Default [].\n"
    "    prediction_horizon : int, default 1\n"
    "        The number of rows the steps predict at once (the trained horizon).\n    ";

py::object new_object(PyObject *created) {
    if (!created) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(created);
}

py::list range_list(py::ssize_t n) {
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) out.append(py::int_(i));
    return out;
}

// Normalised value of a column argument; an empty list passed in stays itself.
py::object columns_or_empty(py::object value) {
    if (truthy(value)) return value;
    if (PyList_CheckExact(value.ptr())) return value;
    return py::list();
}

// An endogenous pipeline's columns are renumbered 0..n-1; both lists are kept
// when they already hold that value (clone needs them back as given).
void renumber_columns(const Refs &r, py::handle self) {
    py::object current = self.attr(r.target_columns);
    py::list renumbered = range_list(py::len(current));
    py::object targets =
        (PyList_CheckExact(current.ptr()) && current.equal(renumbered)) ? current : py::object(renumbered);
    self.attr(r.target_columns) = targets;
    py::object features = self.attr(r.feature_columns);
    if (!(PyList_CheckExact(features.ptr()) && !features.is(targets) && features.equal(targets)))
        features = pykit::new_list(targets);  // a copy
    self.attr(r.feature_columns) = features;
}

void init(const Refs &r, py::object self, py::object steps, py::object target_columns, py::object feature_columns,
          py::object prediction_horizon, py::object exogenous_state_, py::kwargs kwargs) {
    py::object targets = columns_or_empty(target_columns);
    py::object features = columns_or_empty(feature_columns);
    if (truthy(pykit::compare(features, py::int_(-1), Py_EQ))) features = targets;
    self.attr(r.prediction_horizon) = prediction_horizon;
    self.attr(r.feature_columns) = features;
    self.attr(r.target_columns) = targets;
    py::object target_set = new_object(PySet_New(self.attr(r.target_columns).ptr()));
    py::object feature_set = new_object(PySet_New(self.attr(r.feature_columns).ptr()));
    const bool endogenous = target_set.equal(feature_set);
    if (endogenous) renumber_columns(r, self);
    self.attr(r.is_exogenous) = py::bool_(!endogenous);
    self.attr(r.future_cache) = py::none();
    self.attr(r.exogenous_state) = exogenous_state_;
    self.attr(r.imputer) = r.previous(py::arg("default_value") = 0);
    self.attr(r.feature_columns_names) = kwargs.attr(r.pop)("feature_columns_names", py::none());
    pykit::super(r.cls, self).attr(r.init)(steps, **kwargs);
}

// The settings of a pipeline pickled before they existed, inferred from its steps.
py::dict inferred_settings(const Refs &r, py::handle self) {
    py::dict settings;
    try {
        py::object targets = r.Score.get().attr(r.get_target_columns)(self);
        settings["is_exogenous_pipeline_"] = py::bool_(false);
        settings["feature_columns"] = targets;
        settings["target_columns"] = targets;
        settings["prediction_horizon"] = r.Score.get().attr(r.get_prediction_win)(self);
    } catch (py::error_already_set &) {
        r.logger.get().attr(r.warning)("Encounter an issue inferring parameters");
        settings = py::dict();
        settings["is_exogenous_pipeline_"] = py::bool_(false);
        settings["feature_columns"] = py::list();
        settings["target_columns"] = py::list();
        settings["prediction_horizon"] = r.Score.get().attr(r.get_prediction_win)(self);
    }
    return settings;
}

void setstate(const Refs &r, py::object self, py::object state) {
    pykit::super(r.cls, self).attr(r.setstate)(state);
    if (!present(self, "is_exogenous_pipeline_")) {
        r.logger.get().attr(r.info)("Inferring parameters");
        py::dict settings = inferred_settings(r, self);
        r.logger.get().attr(r.info)(r.pprint.get().attr(r.pformat)(settings));
        for (auto kv : settings) {
            std::string key = py::str(kv.first);
            if (!present(self, key.c_str())) py::setattr(self, kv.first, kv.second);
        }
    }
    if (!present(self, "exogenous_state_")) self.attr(r.exogenous_state) = py::none();
}

// ---- column helpers ------------------------------------------------------------------
py::object exogenous_indices(const Refs &r, py::object self) {
    py::object targets = self.attr(r.target_columns);
    py::list out;
    for (auto col : self.attr(r.feature_columns))
        if (!contains(targets, col)) out.append(col);
    return std::move(out);
}

void save_exogenous_state(const Refs &r, py::object self, py::object X) {
    py::object np = r.np.get();
    py::object idx = self.attr(r.exogenous_indices)();
    auto nan_count = [&](py::object a) { return np.attr(r.count_nonzero)(np.attr(r.isnan)(a)); };
    py::object W;
    if (less(py::int_(0), nan_count(X[py::make_tuple(py::int_(-1), idx)]))) {
        W = self.attr(r.imputer).attr(r.transform)(X[py::make_tuple(all(), idx)]);
        if (less(py::int_(0), nan_count(W[py::make_tuple(py::int_(-1), all())])))
            pykit::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
    } else {
        W = X[py::make_tuple(all(), idx)];
    }
    self.attr(r.exogenous_state) = W[py::make_tuple(py::int_(-1), all())];
}

void adjust_indices(const Refs &r, py::object self, py::object target_columns, py::object feature_columns) {
    if (target_columns.is_none()) target_columns = py::list();
    if (feature_columns.is_none()) feature_columns = py::list();
    if (truthy(self.attr(r.is_exogenous)))
        pykit::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr(r.target_columns) = target_columns;
    self.attr(r.feature_columns) = feature_columns;
    for (auto pair : self.attr(r.steps)) {
        auto [name, step] = pykit::unpack2(pair);
        if (!present(step, "_adjust_indices")) continue;
        py::object method = step.attr(r.adjust_indices);
        if (PyCallable_Check(method.ptr()))
            method(py::arg("target_columns") = target_columns, py::arg("feature_columns") = feature_columns);
    }
}

py::object remove_exogenous_features(const Refs &r, py::object self, py::object X) {
    if (X.is_none()) return X;
    return X[py::make_tuple(all(), self.attr(r.target_columns))];
}

py::object remove_unused_features(const Refs &r, py::object self, py::object X) {
    if (is_instance(X, r.pd.get().attr(r.DataFrame)) && pykit::lookup(self, r.feature_columns_names)) {
        py::object names = self.attr(r.feature_columns_names);
        if (less(py::int_(py::len(names)), X.attr(r.shape)[py::int_(1)])) return X[names];
    }
    return X;
}

// ---- future exogenous values ---------------------------------------------------------
// Given future values, checked: None when empty, else at most `rows` float rows
// of `width` columns.
py::object checked_future_values(const Refs &r, py::object given, py::object rows, py::ssize_t width) {
    if (given.is_none()) return given;
    for (auto s : given.attr(r.shape))
        if (py::reinterpret_borrow<py::object>(s).equal(py::int_(0))) return py::none();
    given = r.check_array(given, py::arg("dtype") = r.np.get().attr(r.float64), py::arg("force_all_finite") = false);
    if (less(rows, given.attr(r.shape)[py::int_(0)])) {
        r.logger.get().attr(r.warning)(py::str("Using the first ") + py::str(rows) +
                                       py::str(" rows of provided future exogenous."));
        given = given[slice(py::none(), rows)];
    }
    if (!py::object(given.attr(r.shape)[py::int_(1)]).equal(py::int_(width)))
        pykit::raise(PyExc_ValueError,
                     "Provided future exogenous value must be None or have " + std::to_string(width) + " columns.");
    return given;
}

py::object get_future_exogenous(const Refs &r, py::object self, py::object X, py::object supporting_features,
                                py::object verbose, py::kwargs kwargs) {
    py::object np = r.np.get();
    py::object idx = self.attr(r.exogenous_indices)();
    const py::ssize_t width = py::len(idx);
    py::object ph = kwargs.attr(r.pop)("ph_requested", self.attr(r.prediction_horizon));
    py::object ph_train = self.attr(r.prediction_horizon);
    ph = r.ceil(ph / ph_train) * ph_train;
    supporting_features = checked_future_values(r, supporting_features, ph, width);
    py::object future = py::object(np.attr(r.nan)) * np.attr(r.ones)(py::make_tuple(ph, width));
    if (!supporting_features.is_none()) {
        py::object rows = supporting_features.attr(r.shape)[py::int_(0)];
        future[py::make_tuple(slice(py::none(), rows), all())] = supporting_features;
    }
    py::list parts;
    parts.append(self.attr(r.exogenous_state));
    if (!X.is_none()) parts.append(X[py::make_tuple(all(), idx)]);
    parts.append(future);
    py::object stack = np.attr(r.vstack)(parts);
    const bool loud = truthy(verbose);
    if (loud)
        r.logger.get().attr(r.info)(py::str("Future exogenous in: {} dtype: {}").format(future, future.attr(r.dtype)));
    py::object imputed = self.attr(r.imputer).attr(r.transform)(stack);
    // The last ph rows (numpy's [-ph:] would give every row for ph == 0).
    py::object start = py::int_(py::len(imputed)) - ph;
    if (less(start, py::int_(0))) start = py::int_(0);
    py::object out = imputed[py::make_tuple(slice(start, py::none()), all())];
    self.attr(r.future_cache) = out;
    if (loud) r.logger.get().attr(r.info)(py::str("Future exogenous out: {} dtype: {}").format(out, out.attr(r.dtype)));
    return out;
}

// ---- fit -------------------------------------------------------------------------------
// An integer from 1 to sys.maxsize (a count of rows numpy can hold); else None.
py::object row_count(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        return py::none();
    }
    auto count = py::reinterpret_steal<py::int_>(index);
    if (less(count, py::int_(1)) || less(py::int_(PY_SSIZE_T_MAX), count)) return py::none();
    return std::move(count);
}

// `horizon < 1` taken as a truth value; a horizon that does not compare with 1
// (or whose comparison has no truth value) is not below it.
bool below_one(py::handle horizon) {
    PyObject *result = PyObject_RichCompare(horizon.ptr(), py::int_(1).ptr(), Py_LT);
    const int below = result ? PyObject_IsTrue(result) : -1;
    Py_XDECREF(result);
    if (below < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return below == 1;
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y, py::kwargs fit_params) {
    if (!is_instance(X, r.np.get().attr(r.ndarray_name))) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0019E");
    // A horizon below 1 predicts no rows per call (0 divides by zero, a negative
    // one returns nothing): refuse it now, not at the first forecast.  Any other
    // value is kept as given; prediction uses it as Python arithmetic would.
    py::object horizon = self.attr(r.prediction_horizon);
    if (below_one(horizon))
        pykit::raise_with(PyExc_ValueError, py::str("prediction_horizon must be at least 1, got {!r}").format(horizon));
    py::object width = X.attr(r.shape)[py::int_(1)];
    py::object names = self.attr(r.feature_columns_names);
    if (names.is_none() || !py::int_(py::len(names)).equal(width)) {
        py::list generated;
        for (py::handle i : pykit::builtin("range")(width)) generated.append(py::str(i));
        self.attr(r.feature_columns_names) = generated;
    }
    if (truthy(self.attr(r.is_exogenous))) {
        self.attr(r.save_state)(X);
    } else {
        X = self.attr(r.remove_exogenous)(X);
        self.attr(r.adjust_indices)(self.attr(r.target_columns), self.attr(r.feature_columns));
    }
    return pykit::super(r.cls, self).attr(r.fit)(X, py::arg("y") = y, **fit_params);
}

// ---- predict ---------------------------------------------------------------------------
// The width of given rows: that of the feature columns or of the training input.
void check_width(const Refs &r, py::handle self, py::handle X, bool exogenous) {
    py::int_ w = X.attr(r.shape)[py::int_(1)];
    py::int_ n_features(py::len(self.attr(r.feature_columns)));
    if (w.equal(n_features)) return;
    if (!pykit::lookup(self, r.feature_columns_names)) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0105E", n_features, w);
    py::int_ n_names(py::len(self.attr(r.feature_columns_names)));
    if (w.equal(n_names)) return;
    if (exogenous) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0105E", n_features, w);
    r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0107E", py::int_(py::len(self.attr(r.target_columns))), n_names, w);
}

void warn_about_future_values(const Refs &r, py::handle self, bool exogenous) {
    if (!exogenous) {
        r.cat.log_warning("QUORELTSLIBS0011W");
        return;
    }
    py::object final_step = self.attr(r.steps)[py::int_(-1)][py::int_(1)];
    if (!truthy(final_step)) return;
    std::string type_name = py::str(py::type::handle_of(final_step).attr(r.type_name));
    if (type_name.find("Ensembler") != std::string::npos &&
        !truthy(final_step.attr("is_future_exogenous_pipeline_")))
        r.cat.log_warning("QUORELTSLIBS0010W");
}

// Beyond the trained horizon: k predictions, each fed back with the future
// values of its rows (when there are any) for the next one.
py::object predict_recursively(const Refs &r, py::handle self, py::object X, py::object future, py::object ph,
                               py::object ph_train, py::dict predict_params) {
    py::object base_predict = pykit::super(r.cls, self).attr(r.predict);
    py::object observations = X.is_none() ? py::int_(0) : py::object(X.attr(r.shape)[py::int_(0)]);
    // range(k): none for k <= 0 (a horizon set below 1 after fitting); a k beyond
    // long long is a recursion no memory holds and fails with OverflowError.
    const long long k = PyLong_AsLongLong(r.ceil(ph / ph_train).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object rows = slice(observations, observations + ph);
    if (future.is_none()) {
        for (long long i = 0; i < k; ++i) {
            py::object predictions = base_predict(X, **predict_params);
            X = X.is_none() ? predictions : join_rows(r, X, predictions);
        }
        return X[rows];
    }
    predict_params.attr(r.pop)("supporting_features", py::none());
    for (long long i = 0; i < k; ++i) {
        py::object start = ph_train * py::int_(i);
        py::object block = future[py::make_tuple(slice(start, start + ph_train), all())];
        py::object predictions = base_predict(X, py::arg("supporting_features") = block, **predict_params);
        py::object holder = join_columns(r, predictions, block);
        X = X.is_none() ? holder : join_rows(r, X, holder);
    }
    py::int_ T(py::len(r.Score.get().attr(r.get_target_columns)(self)));
    return X[py::make_tuple(rows, slice(py::none(), T))];
}

py::object predict(const Refs &r, py::object self, py::object X, py::kwargs predict_params) {
    X = self.attr(r.remove_unused)(X);
    if (is_instance(X, r.pd.get().attr(r.DataFrame))) X = X.attr(r.to_numpy)();
    const bool exogenous = truthy(self.attr(r.is_exogenous));
    if (!X.is_none()) check_width(r, self, X, exogenous);
    if (!exogenous) X = self.attr(r.remove_exogenous)(X);
    py::object ph_train = self.attr(r.prediction_horizon);
    py::object ph = predict_params.attr(r.pop)("forecast_window", self.attr(r.prediction_horizon));
    if (ph.is_none()) ph = self.attr(r.prediction_horizon);
    // an int (not a numpy integer, not 3.0) from 1 to the largest row count numpy can hold
    if (!PyLong_Check(ph.ptr()) || row_count(ph).is_none()) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0106E");
    py::object future = predict_params.attr(r.pop)("supporting_features", py::none());
    if (!future.is_none()) warn_about_future_values(r, self, exogenous);
    if (exogenous) {
        py::object verbose = predict_params.attr(r.pop)("verbose", false);
        future = self.attr(r.future_exogenous)(X, future, py::arg("verbose") = verbose, py::arg("ph_requested") = ph);
        predict_params["supporting_features"] = future;
    }
    if (less(ph, ph_train))
        return pykit::super(r.cls, self).attr(r.predict)(X, **predict_params)[slice(py::none(), ph)];
    // Equal: one call.  A horizon that is neither below, above nor equal to the window
    // (NaN) takes the recursion, where ceil(window / NaN) fails as it does in Python.
    if (truthy(pykit::compare(ph_train, ph, Py_EQ)))
        return pykit::super(r.cls, self).attr(r.predict)(X, **predict_params);
    return predict_recursively(r, self, X, future, ph, ph_train, predict_params);
}

// ---- the class -------------------------------------------------------------------------
// The annotations of the methods, as the typing names imported by the module give them.
struct Types {
    py::object List, Tuple, Optional, Union, Dict, Any, ndarray, DataFrame, Int, Str, ListInt, OptArray;
    explicit Types(py::module_ m)
        : List(m.attr("List")), Tuple(m.attr("Tuple")), Optional(m.attr("Optional")), Union(m.attr("Union")),
          Dict(m.attr("Dict")), Any(m.attr("Any")), ndarray(m.attr("np").attr("ndarray")),
          DataFrame(m.attr("pd").attr("DataFrame")), Int(pykit::builtin("int")), Str(pykit::builtin("str")),
          ListInt(List[Int]), OptArray(Optional[ndarray]) {}
    py::object array_or_frame() const { return Optional[Union[py::make_tuple(ndarray, DataFrame)]]; }
    py::object keywords() const { return Dict[py::make_tuple(Str, Any)]; }
};

void register_ts_pipeline(py::module_ m) {
    Refs r(m);
    const Types t(m);
    pykit::Class c(m, "TSPipeline", py::make_tuple(m.attr("Pipeline")), DOC);
    r.cls = c.ref();
    using pykit::annotations;
    using pykit::bind;
    c.def("__init__", bind(r, init), py::arg("steps"), py::arg("target_columns"), py::arg("feature_columns") = py::none(),
          py::arg("prediction_horizon") = 1, py::arg("exogenous_state_") = py::none(),
          annotations(py::dict(py::arg("steps") = t.List[t.Tuple], py::arg("target_columns") = t.ListInt,
                               py::arg("feature_columns") = t.Optional[t.Union[py::make_tuple(t.ListInt, t.Int)]],
                               py::arg("prediction_horizon") = t.Int, py::arg("exogenous_state_") = t.OptArray,
                               py::arg("kwargs") = t.keywords())));
    c.def("__setstate__", bind(r, setstate), py::arg("state"), annotations(py::dict()));
    c.def("_get_exogenous_indices", bind(r, exogenous_indices), annotations(py::dict(py::arg("return") = t.ListInt)));
    c.def("_get_future_exogenous", bind(r, get_future_exogenous), py::arg("X"), py::arg("supporting_features"),
          py::arg("verbose") = false,
          annotations(py::dict(py::arg("X") = t.OptArray, py::arg("supporting_features") = t.OptArray,
                               py::arg("return") = t.ndarray)));
    c.def("_save_exogenous_state", bind(r, save_exogenous_state), py::arg("X"),
          annotations(py::dict(py::arg("X") = t.ndarray, py::arg("return") = py::none())));
    c.def("_adjust_indices", bind(r, adjust_indices), py::arg("target_columns") = py::none(),
          py::arg("feature_columns") = py::none(),
          annotations(py::dict(py::arg("target_columns") = t.Optional[t.ListInt],
                               py::arg("feature_columns") = t.Optional[t.ListInt], py::arg("return") = py::none())));
    c.def("_remove_exogenous_features", bind(r, remove_exogenous_features), py::arg("X"),
          annotations(py::dict(py::arg("X") = t.OptArray, py::arg("return") = t.OptArray)));
    c.def("_remove_unused_features", bind(r, remove_unused_features), py::arg("X"),
          annotations(py::dict(py::arg("X") = t.array_or_frame())));
    c.def("fit", bind(r, fit), py::arg("X") = py::none(), py::arg("y") = py::none(), pykit::varkw("fit_params"),
          annotations(py::dict(py::arg("X") = t.OptArray, py::arg("y") = t.OptArray)));
    c.def("predict", bind(r, predict), py::arg("X") = py::none(), pykit::varkw("predict_params"),
          annotations(py::dict(py::arg("X") = t.array_or_frame(), py::arg("predict_params") = t.keywords(),
                               py::arg("return") = t.ndarray)));
    c.finish();
}

}  // namespace

PYKIT_MODULE(horizon_chain, m) {
    for (const char *mod : {"logging", "pprint"}) pykit::import(m, mod);
    for (const char *name : {"List", "Tuple", "Optional", "Union", "Dict", "Any"}) pykit::import_from(m, "typing", name);
    pykit::import_from(m, "math", "ceil");
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    pykit::import_from(m, "sklearn.pipeline", "Pipeline");
    pykit::import_from(m, "sklearn.utils.validation", "check_array");
    pykit::import_from(m, "quorel_ts_libs.transforms.imputers", "previous");
    pykit::import_from(m, "quorel_ts_libs.utils.score", "Score");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    register_ts_pipeline(m);
}
