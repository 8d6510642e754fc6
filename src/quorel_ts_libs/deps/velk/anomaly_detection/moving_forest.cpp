// quorel_ts_libs.deps.velk.anomaly_detection.moving_forest -
// `SlidingWindowAnomalyModel`: a row-scoring outlier learner (an IsolationForest
// by default) turned into a detector for a series.  A training window, a gap
// and a test window slide along the rows; per start position a shallow copy of
// the learner is fitted on the training rows (or, with `fit_once`, copies the
// learner fitted once) and the mean of its output over the test rows is that
// position's score.  Positions are scored on joblib's thread backend.
//
// Design notes
// - The series lives in `DataP` while `predict` runs, so one detector must not
//   run two predictions at once; workers only read it and the settings.
// - Rows holding NaN are dropped from each window: natively for 2-D float32 and
//   float64 blocks (the same rows a data frame's dropna removes) while `pd` is the
//   pandas bound at load, through `pd` for anything else.  Either way the learner
//   gets a new array laid out as the data frame gives it back (column-major when
//   no row went, row-major when some did), never a view of the caller's series: a
//   learner that scales its input in place must not rewrite the series or the
//   windows that overlap it.
// - The leading NaNs are counted, not inserted one by one, so a window longer
//   than the data costs time linear in the result; a count no list can hold is
//   a MemoryError before anything is allocated.
// - A failure while fitting or scoring one window only voids that window (None);
//   failures while cutting the windows are the caller's to see.
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"
#include "kernels/complete_rows.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global copy = global("copy"), multiprocessing = global("multiprocessing"), np = global("np"),
                  pd = global("pd");
    py::object numpy = py::module_::import("numpy"), pandas = py::module_::import("pandas");
    py::str base_learner = name("base_learner"), train_window_size = name("train_window_size"),
            buffer_window_size = name("buffer_window_size"), test_window_size = name("test_window_size"),
            jump = name("jump"), min_size = name("min_size"), n_jobs = name("n_jobs"),
            prediction_score = name("prediction_score"), fit_once = name("fit_once"), DataP = name("DataP"),
            copy_ = name("copy");

    bool own_pandas() const { return pd.holds(pandas); }  // a replaced `pd` cleans every block
};

const char *const SCORERS[] = {"anomaly_score", "decision_function", "predict_proba"};

void init(const Refs &r, py::object self, py::object base_learner, py::object train_window_size,
          py::object buffer_window_size, py::object test_window_size, py::object jump, py::object min_size,
          py::object n_jobs, py::object prediction_score, py::object fit_once) {
    self.attr(r.base_learner) = base_learner;
    self.attr(r.train_window_size) = train_window_size;
    self.attr(r.buffer_window_size) = buffer_window_size;
    self.attr(r.test_window_size) = test_window_size;
    self.attr(r.jump) = jump;
    self.attr(r.min_size) = min_size;
    self.attr(r.n_jobs) = n_jobs;
    self.attr(r.prediction_score) = prediction_score;
    self.attr(r.fit_once) = fit_once;
    if (pykit::less(n_jobs, py::int_(0))) self.attr(r.n_jobs) = r.multiprocessing.get().attr("cpu_count")();
}

// A new copy of the block, column-major as a data frame's values are.
py::object column_major_copy(const Refs &r, py::object block) { return block.attr(r.copy_)("F"); }

// The block without its rows that hold a missing value, as a new 2-D array.
template <class T> py::object drop_nan_rows(const Refs &r, py::object block) {
    using Arr = py::array_t<T, py::array::c_style | py::array::forcecast>;
    Arr a = block.cast<Arr>();
    std::vector<bool> keep;
    const size_t rows = a.shape(0), cols = a.shape(1);
    const size_t kept = kernels::complete_rows(a.data(), rows, cols, keep);
    if (kept == rows) return column_major_copy(r, block);
    py::array_t<bool> mask(rows);
    for (size_t i = 0; i < rows; ++i) mask.mutable_data()[i] = keep[i];
    return block[mask];  // a boolean index copies, row-major
}

// Only 2-D arrays with columns take the native road; the rest (3-D blocks, no
// columns, other dtypes) go through the data frame for its result and errors.
py::object complete_rows(const Refs &r, py::object block) {
    if (r.own_pandas() && py::type::handle_of(block).is(r.numpy.attr("ndarray"))) {
        py::array a = py::reinterpret_borrow<py::array>(block);
        if (a.ndim() == 2 && a.shape(1) > 0) {
            if (pykit::dtype_is(block, "float64")) return drop_nan_rows<double>(r, block);
            if (pykit::dtype_is(block, "float32")) return drop_nan_rows<float>(r, block);
            const std::string kind = py::str(block.attr("dtype").attr("kind"));
            if (kind == "b" || kind == "i" || kind == "u") return column_major_copy(r, block);  // no NaN here
        }
    }
    return r.pd.get().attr("DataFrame")(block).attr("dropna")().attr("values");
}

py::object train_and_get_anomaly_score(const Refs &r, py::object self, py::object arg) {
    py::object train_end = arg + self.attr(r.train_window_size);
    py::object test_start = train_end + self.attr(r.buffer_window_size);
    py::object test_end = test_start + self.attr(r.test_window_size);
    py::object data = self.attr(r.DataP);
    py::object ndim = data.attr("ndim"), one = py::int_(1);
    py::object all = pykit::slice(py::none(), py::none());
    py::object train, test;
    if (pykit::greater(ndim, one)) {
        train = data[py::make_tuple(pykit::slice(arg, train_end), all)];
        test = data[py::make_tuple(pykit::slice(test_start, test_end), all)];
    } else if (pykit::truthy(pykit::compare(ndim, one, Py_EQ))) {
        train = data[pykit::slice(arg, train_end)].attr("reshape")(-1, 1);
        test = data[pykit::slice(test_start, test_end)].attr("reshape")(-1, 1);
    } else {
        pykit::raise(PyExc_Exception, "Error with number of column of Data");
    }
    train = complete_rows(r, train);
    test = complete_rows(r, test);
    const py::ssize_t n_train = py::len(train);
    if (n_train == 0 || py::len(test) == 0 || pykit::less(py::int_(n_train), self.attr(r.min_size)))
        return py::none();
    py::object base = self.attr(r.base_learner);
    py::object learner = r.copy.get().attr("copy")(base);
    try {
        if (!pykit::truthy(self.attr(r.fit_once))) learner.attr("fit")(train);
        py::object output;
        if (pykit::truthy(self.attr(r.prediction_score))) {
            output = learner.attr("predict")(test);
        } else {
            for (const char *method : SCORERS)
                if (pykit::lookup(base, method)) {
                    output = learner.attr(method)(test);
                    break;
                }
            if (!output) return py::none();
        }
        return r.np.get().attr("nanmean")(output);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    py::object base = self.attr(r.base_learner);
    if (base.is_none()) pykit::raise(PyExc_RuntimeError, "You must have model for training!");
    if (pykit::truthy(self.attr(r.fit_once))) base.attr("fit")(X, y);
    return self;
}

// A new list: one NaN per element of `steps`, then the results.  The count is
// known up front, so the time is linear in the length; a length that no list
// can hold (or that overflows an index) is a MemoryError before any filling.
py::list after_nans(py::object steps, py::object nan, py::list results) {
    const Py_ssize_t n = PyObject_Size(steps.ptr());
    if (n < 0) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_NoMemory();
        }
        throw py::error_already_set();
    }
    const Py_ssize_t m = PyList_GET_SIZE(results.ptr());
    PyObject *out = n > PY_SSIZE_T_MAX - m ? PyErr_NoMemory() : PyList_New(n + m);
    if (!out) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out, i, Py_NewRef(nan.ptr()));
    for (Py_ssize_t i = 0; i < m; ++i) PyList_SET_ITEM(out, n + i, Py_NewRef(PyList_GET_ITEM(results.ptr(), i)));
    return py::reinterpret_steal<py::list>(out);
}

py::object predict(const Refs &r, py::object self, py::object X) {
    py::object base = self.attr(r.base_learner);
    if (base.is_none()) pykit::raise(PyExc_RuntimeError, "You must have provided base learner for prediction!");
    if (pykit::truthy(self.attr(r.prediction_score))) {
        if (!pykit::lookup(base, "predict")) pykit::raise(PyExc_Exception, "Base learner does not have predict method");
    } else if (!pykit::lookup(base, SCORERS[0]) && !pykit::lookup(base, SCORERS[1]) &&
               !pykit::lookup(base, SCORERS[2])) {
        pykit::raise(PyExc_Exception, "Base learner does not have required function for anomaly score");
    }
    // joblib is imported when a prediction runs, never at load
    py::object Parallel = pykit::from_import("joblib", "Parallel"), delayed = pykit::from_import("joblib", "delayed");
    self.attr(r.DataP) = X;
    py::object window =
        self.attr(r.train_window_size) + self.attr(r.buffer_window_size) + self.attr(r.test_window_size);
    py::object range = pykit::builtin("range");
    py::list starts(range(0, py::int_(py::len(X)) - window, self.attr(r.jump)));
    py::object runner = Parallel(py::arg("n_jobs") = self.attr(r.n_jobs), py::arg("verbose") = 1,
                                 py::arg("backend") = "threading");
    py::list results = runner(pykit::builtin("map")(delayed(self.attr("train_and_get_anomaly_score")), starts));
    return after_nans(range(0, window, self.attr(r.jump)), r.np.get().attr("nan"), results);
}

py::object set_params(const Refs &r, py::object self, py::kwargs kwargs) {
    py::dict params;
    py::str marker("base_learner__");
    for (auto item : kwargs) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        if (pykit::contains(key, marker)) params[key.attr("split")(marker)[py::int_(1)]] = item.second;
    }
    self.attr(r.base_learner).attr("set_params")(**params);
    return self;
}

void register_model(py::module_ m) {
    Refs r(m);
    py::tuple bases = py::make_tuple(m.attr("BaseEstimator"), m.attr("ClassifierMixin"));
    pykit::Class c(m, "SlidingWindowAnomalyModel", bases);
    c.def("__init__", pykit::bind(r, init), py::arg("base_learner") = m.attr("IsolationForest")(),
          py::arg("train_window_size") = 100, py::arg("buffer_window_size") = 7, py::arg("test_window_size") = 30,
          py::arg("jump") = 1, py::arg("min_size") = 10, py::arg("n_jobs") = -1, py::arg("prediction_score") = true,
          py::arg("fit_once") = false)
        .def("train_and_get_anomaly_score", pykit::bind(r, train_and_get_anomaly_score), py::arg("arg"))
        .def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y") = py::none())
        .def("predict", pykit::bind(r, predict), py::arg("X"))
        .def("set_params", pykit::bind(r, set_params));
    c.finish();
}

}  // namespace

PYKIT_MODULE(moving_forest, m) {
    pykit::import(m, "copy");
    pykit::import(m, "multiprocessing");
    pykit::import_from(m, "sklearn.base", "BaseEstimator");
    pykit::import_from(m, "sklearn.base", "ClassifierMixin");
    pykit::import_from(m, "sklearn.ensemble", "IsolationForest");
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    register_model(m);
}
