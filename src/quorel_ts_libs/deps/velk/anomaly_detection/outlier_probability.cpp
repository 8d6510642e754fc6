// quorel_ts_libs.deps.velk.anomaly_detection.outlier_probability - anomaly
// scores turned into numbers between 0 and 1 against the scores a detector gave
// healthy data: the empirical distribution (`VanillaAnomalyScore2Prob`), the
// split-conformal percentile and the smallest outlier level a score exceeds
// (`ConformalAnomalyScore2Prob`), and an anomaly threshold from clean training
// scores (`get_ad_threshold`).
//
// Design notes
// - Fast paths: the transforms sort (or rank) the healthy scores once and answer
//   each score with a binary search (kernels/score_calibration.hpp); the
//   conformal fit sorts the healthy scores once with numpy and picks every
//   level's "higher" quantile by position.  They apply to numeric numpy arrays
//   (one score per element, or a single column) and plain float or int levels,
//   while `np` (and, for the fit, `conformal_percentile`) are this module's own.
// - Everything else (lists, other element types, empty grids or data, levels
//   numpy rejects, a swapped `np`) runs the plain element-by-element form
//   through the objects themselves, so numpy's results, warnings and errors stay
//   what they are.
// - numpy 1.x compares a float32 array with a float64 or integer number in
//   float32: the fast paths round such numbers to float32 first.
// - `get_ad_threshold` builds the transformer named by the module global
//   `ConformalAnomalyScore2Prob` and so gets its fast paths.
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"
#include "kernels/score_calibration.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), conformal_percentile = global("conformal_percentile"),
                  Conformal = global("ConformalAnomalyScore2Prob");
    py::object numpy = py::module_::import("numpy");
    std::shared_ptr<py::object> own_percentile = std::make_shared<py::object>();  // set once defined
    py::str s_healthy_ = name("s_healthy_"), conformal = name("conformal"), outlier_levels = name("outlier_levels"),
            alpha_list_ = name("alpha_list_"), quantile_list_ = name("quantile_list_");

    bool own_numpy() const { return np.holds(numpy); }
    bool own_percentile_rule() const { return own_numpy() && conformal_percentile.holds(*own_percentile); }
};

const char *DOC_PERCENTILE =
    "Computes the conformal percentile of a list of scores\n\n"
    "    Parameters\n"
    "    ----------\n"
    "    scores : list or numpy array of shape (nsamples,)\n"
    "        Independent, identically distributed score samples.\n"
    "    percentile : int between 0 and 100\n"
    "        The percentile to compute.\n\n"
    "    Returns\n"
    "    -------\n"
    "    The conformal percentile of the scores: one of the scores.\n    ";
const char *DOC_THRESHOLD =
    "Anomaly threshold from the scores of clean data.\n\n"
    "    Parameters\n"
    "    ----------\n"
    "    train_score : numpy array\n"
    "        The list of anomaly-detection scores of clean data.\n"
    "    prob : float\n"
    "        The target probability.\n\n"
    "    Returns\n"
    "    -------\n"
    "    The threshold: one of the training scores.\n    ";

// ---- numpy arrays the fast paths take ------------------------------------------
// A plain ndarray (no subclass: masked arrays count differently) of booleans,
// integers, float32 or float64.
bool numeric(const Refs &r, py::handle a) {
    if (!py::type::handle_of(a).is(r.numpy.attr("ndarray"))) return false;
    py::object dt = a.attr("dtype");
    const std::string kind = py::str(dt.attr("kind"));
    const int size = dt.attr("itemsize").cast<int>();
    return kind == "b" || kind == "i" || kind == "u" || (kind == "f" && (size == 4 || size == 8));
}

// Scores given one per element, or as a single column.
bool score_column(const Refs &r, py::handle a) {
    if (!numeric(r, a)) return false;
    const int ndim = a.attr("ndim").cast<int>();
    return ndim == 1 || (ndim == 2 && a.attr("shape")[py::int_(1)].cast<long>() == 1);
}

// Values as float64, rounded through float32 first when they meet a float32 array.
pykit::DArray values_against(const Refs &r, py::handle a, bool to_f32) {
    py::object flat = a.attr("reshape")(-1);
    if (to_f32) flat = flat.attr("astype")("float32");
    return pykit::as_f64(flat);
}

// ---- VanillaAnomalyScore2Prob ---------------------------------------------------
void vanilla_init(const Refs &r, py::object self, py::object conformal) { self.attr(r.conformal) = conformal; }

py::object store_healthy(const Refs &r, py::object self, py::object s_healthy) {
    self.attr(r.s_healthy_) = s_healthy;
    return self;
}

py::object vanilla_plain(const Refs &r, py::object self, py::object anomaly_score) {
    py::object np = r.np.get();
    py::list results;
    for (py::handle s : py::list(anomaly_score)) {
        py::object healthy = self.attr(r.s_healthy_);
        py::object count = np.attr("sum")(pykit::compare(healthy, s, Py_LE));
        py::object n = healthy.attr("shape")[py::int_(0)];
        results.append(pykit::truthy(self.attr(r.conformal)) ? count / (n + py::int_(1)) : count / n);
    }
    return np.attr("array")(results);
}

py::object vanilla_transform(const Refs &r, py::object self, py::object anomaly_score) {
    if (!r.own_numpy() || !score_column(r, anomaly_score)) return vanilla_plain(r, self, anomaly_score);
    if (py::len(anomaly_score) == 0) return r.numpy.attr("array")(py::list());
    py::object healthy = self.attr(r.s_healthy_);
    if (!numeric(r, healthy) || healthy.attr("ndim").cast<int>() == 0) return vanilla_plain(r, self, anomaly_score);
    const size_t n = healthy.attr("shape")[py::int_(0)].cast<size_t>();
    const bool conformal = pykit::truthy(self.attr(r.conformal));
    if (n == 0 && !conformal) return vanilla_plain(r, self, anomaly_score);  // 0 / 0, with numpy's warning
    pykit::DArray h = values_against(r, healthy, false);
    pykit::DArray s = values_against(r, anomaly_score, pykit::dtype_is(healthy, "float32"));
    std::vector<double> out;
    {
        py::gil_scoped_release nogil;
        out = kernels::empirical_probabilities(h.data(), h.size(), n, conformal, s.data(), s.size());
    }
    return pykit::to_array(out);
}

void register_vanilla(py::module_ m, const Refs &r, py::tuple bases) {
    pykit::Class c(m, "VanillaAnomalyScore2Prob", bases);
    c.def("__init__", pykit::bind(r, vanilla_init), py::arg("conformal") = true)
        .def("fit", pykit::bind(r, store_healthy), py::arg("s_healthy"))
        .def("transform", pykit::bind(r, vanilla_transform), py::arg("anomaly_score"));
    c.finish();
}

// ---- conformal_percentile -------------------------------------------------------
py::object conformal_percentile(const Refs &r, py::object scores, py::object percentile) {
    py::object np = r.np.get();
    scores = np.attr("array")(scores);
    py::object n = py::int_(py::len(scores));
    py::object fraction = percentile / py::int_(100);
    py::object level = np.attr("ceil")((n + py::int_(1)) * fraction) / n;
    level = np.attr("minimum")(level, 1);
    return np.attr("quantile")(scores, level, py::arg("interpolation") = "higher");
}

// ---- ConformalAnomalyScore2Prob -------------------------------------------------
void conformal_init(const Refs &r, py::object self, py::object outlier_levels) {
    self.attr(r.outlier_levels) = outlier_levels;
}

void fit_plain(const Refs &r, py::handle self, py::list quantiles, const std::vector<py::object> &levels) {
    for (const py::object &a : levels)
        quantiles.append(r.conformal_percentile(self.attr(r.s_healthy_), py::int_(100) * (py::int_(1) - a)));
}

// Every level's quantile from one sort; false when the plain form must decide.
bool fit_sorted(const Refs &r, py::list quantiles, py::handle s_healthy, const std::vector<py::object> &levels) {
    std::vector<double> a;
    for (const py::object &x : levels) {
        if (!PyFloat_Check(x.ptr()) && !PyLong_Check(x.ptr())) return false;
        const double v = PyFloat_AsDouble(x.ptr());
        if (v == -1.0 && PyErr_Occurred()) {  // an int beyond float range: numpy's errors then
            PyErr_Clear();
            return false;
        }
        a.push_back(v);
    }
    py::object arr = r.numpy.attr("array")(s_healthy);
    if (!numeric(r, arr) || arr.attr("ndim").cast<int>() == 0) return false;
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    const size_t n = arr.attr("shape")[py::int_(0)].cast<size_t>(), N = arr.attr("size").cast<size_t>();
    if (n == 0 || N == 0) return false;
    std::vector<long> pos(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        if ((pos[i] = kernels::conformal_position(a[i], n, N)) < 0) return false;
    py::object sorted = r.numpy.attr("sort")(arr, py::arg("axis") = py::none());
    py::array_t<long> idx(pos.size());
    std::copy(pos.begin(), pos.end(), idx.mutable_data());
    py::object picked = sorted[idx];
    if (kind == "f" && pykit::truthy(r.numpy.attr("isnan")(sorted[py::int_(-1)])))
        picked[pykit::slice(py::none(), py::none())] = r.numpy.attr("nan");  // numpy: NaN in, NaN out
    for (py::handle v : picked) quantiles.append(v);
    return true;
}

py::object conformal_fit(const Refs &r, py::object self, py::object s_healthy) {
    self.attr(r.s_healthy_) = s_healthy;
    py::list quantiles;
    self.attr(r.quantile_list_) = quantiles;
    self.attr(r.alpha_list_) = py::list(self.attr(r.outlier_levels));
    std::vector<py::object> levels;
    for (py::handle a : self.attr(r.outlier_levels)) levels.push_back(py::reinterpret_borrow<py::object>(a));
    if (!r.own_percentile_rule() || !fit_sorted(r, quantiles, s_healthy, levels))
        fit_plain(r, self, quantiles, levels);
    return self;
}

py::object conformal_plain(const Refs &r, py::object self, py::object anomaly_score) {
    py::object np = r.np.get();
    py::list results;
    for (py::handle s : py::list(anomaly_score)) {
        py::object flags = np.attr("array")(pykit::compare(s, np.attr("array")(self.attr(r.quantile_list_)), Py_GT));
        flags[py::int_(-1)] = 1;
        py::object alphas = np.attr("array")(self.attr(r.alpha_list_));
        results.append(np.attr("min")(alphas[pykit::compare(flags, py::int_(1), Py_EQ)]));
    }
    return np.attr("array")(results);
}

py::object conformal_transform(const Refs &r, py::object self, py::object anomaly_score) {
    if (!r.own_numpy() || !score_column(r, anomaly_score)) return conformal_plain(r, self, anomaly_score);
    if (py::len(anomaly_score) == 0) return r.numpy.attr("array")(py::list());
    py::object q = r.numpy.attr("array")(self.attr(r.quantile_list_));
    py::object alpha = r.numpy.attr("array")(self.attr(r.alpha_list_));
    const bool usable = numeric(r, q) && q.attr("ndim").cast<int>() == 1 && py::len(q) > 0 &&
                        pykit::dtype_is(alpha, "float64") &&
                        alpha.attr("ndim").cast<int>() == 1 && py::len(alpha) == py::len(q);
    if (!usable) return conformal_plain(r, self, anomaly_score);
    pykit::DArray qv = pykit::as_f64(q), av = pykit::as_f64(alpha);
    pykit::DArray s = values_against(r, anomaly_score, pykit::dtype_is(q, "float32"));
    std::vector<double> out(s.size());
    {
        py::gil_scoped_release nogil;
        kernels::LevelMap level_of(qv.data(), av.data(), qv.size());
        for (py::ssize_t i = 0; i < s.size(); ++i) out[i] = level_of(s.data()[i]);
    }
    return pykit::to_array(out);
}

// scikit-learn's repr compares each parameter with its default, and an array
// default makes that comparison ambiguous for every instance: list all
// parameters instead of the changed ones.
py::object conformal_repr(const pykit::ClassRef &cls, py::object self, py::object N_CHAR_MAX) {
    py::object text;
    pykit::with_(py::module_::import("sklearn").attr("config_context")(py::arg("print_changed_only") = false),
                 [&](py::object) { text = pykit::super(cls, self).attr("__repr__")(N_CHAR_MAX); });
    return text;
}

void register_conformal(py::module_ m, const Refs &r, py::tuple bases, py::object default_levels) {
    pykit::Class c(m, "ConformalAnomalyScore2Prob", bases);
    c.def("__init__", pykit::bind(r, conformal_init), py::arg("outlier_levels") = default_levels)
        .def("fit", pykit::bind(r, conformal_fit), py::arg("s_healthy"))
        .def("transform", pykit::bind(r, conformal_transform), py::arg("anomaly_score"))
        .def("__repr__", pykit::bind(c.ref(), conformal_repr), py::arg("N_CHAR_MAX") = 700);
    c.finish();
}

// ---- get_ad_threshold -----------------------------------------------------------
py::object get_ad_threshold(const Refs &r, py::object train_score, py::object prob) {
    py::object np = r.np.get();
    py::object unique_scores = np.attr("unique")(np.attr("array")(train_score));
    py::object model = r.Conformal(py::arg("outlier_levels") = np.attr("linspace")(0, 1, py::len(unique_scores)));
    model.attr("fit")(train_score);
    py::object probabilities = py::int_(1) - model.attr("transform")(train_score);
    py::object above = np.attr("where")(pykit::compare(probabilities, prob, Py_GT))[py::int_(0)];
    if (py::len(above) != 0) return np.attr("min")(train_score[pykit::compare(probabilities, prob, Py_GE)]);
    return np.attr("max")(train_score);
}

}  // namespace

PYKIT_MODULE(outlier_probability, m) {
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "sklearn.base", "TransformerMixin");
    pykit::import_from(m, "sklearn.base", "BaseEstimator");
    Refs r(m);
    py::tuple bases = py::make_tuple(m.attr("TransformerMixin"), m.attr("BaseEstimator"));
    register_vanilla(m, r, bases);
    *r.own_percentile = pykit::def(m, "conformal_percentile", pykit::bind(r, conformal_percentile), py::arg("scores"),
                                   py::arg("percentile"), py::doc(DOC_PERCENTILE));
    register_conformal(m, r, bases, m.attr("np").attr("linspace")(0, 1, 121));
    pykit::def(m, "get_ad_threshold", pykit::bind(r, get_ad_threshold), py::arg("train_score"),
               py::arg("prob") = 0.99, py::doc(DOC_THRESHOLD));
}
