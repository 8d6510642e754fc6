// The label scoring methods: thresholds by name, global / one-shot / incremental
// labelling with removal of past anomalies, reverse windowing, and the smoothing
// of scores and labels.
#include "span.hpp"
#include "kernels/span_scores.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace span {

using pykit::contains;
using pykit::truthy;

namespace {
using I64Array = py::array_t<std::int64_t, py::array::c_style>;

// Threshold methods of the toolkit's anomaly pipeline and the names that select
// them; the rest take the scores and the scoring threshold.
const char *const OTSU[] = {"otsu", "otsu_label", "otsu_oneshot_label", "otsu_global_label"};
struct Group {
    const char *method;
    const char *names[3];
};
const Group GROUPS[] = {
    {"_contamination_threshold", {"contamination", "contamination_oneshot_label", "contamination_label"}},
    {"_adaptive_contamination_threshold",
     {"adaptivecontamination", "adaptivecontamination_label", "adaptivecontamination_oneshot_label"}},
    {"_qfunction_threshold", {"qfunction", "qfunction_oneshot_label", "qfunction_label"}},
    {"_medianabsolutedev_threshold",
     {"medianabsolutedev", "medianabsolutedev_label", "medianabsolutedev_oneshot_label"}},
    {"_std_threshold", {"std", "std_oneshot_label", "std_label"}},
    {"_max_threshold", {"max", "max_oneshot_label", "max_label"}},
};
template <size_t N> bool among(py::handle name, const char *const (&names)[N]) {
    for (const char *n : names)
        if (same_or_equal(name, py::str(n))) return true;
    return false;
}
const Group *group_of(py::handle name) {
    for (const Group &g : GROUPS)
        if (among(name, g.names)) return &g;
    return nullptr;
}
// Whether the name makes _get_threshold call a threshold method, rather than take
// the largest score.
bool selects_method(py::handle name) {
    return same_or_equal(name, py::str("kmean_global_label")) || among(name, OTSU) ||
           same_or_equal(name, py::str("conformal_anomaly_label")) || group_of(name);
}

void mark(py::handle labels, py::ssize_t i) {  // labels[i] = -1
    if (PyObject_SetItem(labels.ptr(), py::int_(i).ptr(), py::int_(-1).ptr()) < 0) throw py::error_already_set();
}
// A float64 array with one value per row (flat, or one column).
bool one_per_row(py::handle a) {
    if (!plain_f64(a)) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.ndim() == 1 || (arr.ndim() == 2 && arr.shape(1) == 1);
}

// Test point i is anomalous when threshold <= scores[i].
void label_against(const Refs &r, py::handle threshold, py::handle scores, py::handle labels, py::ssize_t test_len) {
    py::object f64 = r.numpy.attr("float64");
    const bool number = PyFloat_CheckExact(threshold.ptr()) || Py_TYPE(threshold.ptr()) == (PyTypeObject *)f64.ptr();
    if (number && r.own_libs() && one_per_row(scores) && static_cast<py::ssize_t>(py::len(scores)) >= test_len &&
        I64Array::check_(labels)) {
        const double t = PyFloat_AsDouble(threshold.ptr());
        pykit::DArray s = pykit::as_f64(scores);
        auto out = py::reinterpret_borrow<I64Array>(labels);
        const double *ps = s.data();
        std::int64_t *pl = out.mutable_data();
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < test_len; ++i)
            if (t <= ps[i]) pl[i] = -1;
        return;
    }
    for (py::ssize_t i = 0; i < test_len; ++i)
        if (truthy(pykit::compare(threshold, scores[py::int_(i)], Py_LE))) mark(labels, i);
}

// Incremental labelling: the threshold of test point i comes from the reference up
// to and including the point's own entry, less (remove_past) the entries of points
// already found anomalous.  By the largest score, with _get_threshold our own and
// AnomalyPipeline the class it creates at load (a replaced one is created per
// point, as _get_threshold does), the loop is a native running maximum; it hands
// over to the interpreter-level loop where that cannot go on (no value left to
// take a maximum of), or from the start.
void label_incremental(const Refs &r, py::object self, py::object reference, py::object scores, py::object labels,
                       py::ssize_t test_len) {
    const bool remove_past = truthy(self.attr("remove_past_ad_score"));
    const py::ssize_t ref_len = py::len(reference);
    py::array_t<unsigned char> kept;  // the entries the native loop still keeps, once it ran
    bool native = false;
    py::ssize_t i = 0;
    if (ref_len >= test_len && r.own_libs() && PyUnicode_Check(self.attr(r.scoring_method).ptr()) &&
        !selects_method(self.attr(r.scoring_method)) && !r.own.replaced(self, r.get_threshold) &&
        r.own_anomaly_pipeline() && one_per_row(reference) &&
        one_per_row(scores) && static_cast<py::ssize_t>(py::len(scores)) >= test_len && I64Array::check_(labels)) {
        pykit::DArray ref = pykit::as_f64(reference), s = pykit::as_f64(scores);
        auto out = py::reinterpret_borrow<I64Array>(labels);
        kept = py::array_t<unsigned char>(ref_len);
        const double *pr = ref.data(), *ps = s.data();
        std::int64_t *pl = out.mutable_data();
        unsigned char *pk = kept.mutable_data();
        py::gil_scoped_release nogil;
        std::fill(pk, pk + ref_len, 1);
        native = true;
        i = static_cast<py::ssize_t>(kernels::incremental_max(pr, 1, ref_len, ps, 1, test_len, remove_past, pl, pk));
    }
    if (i == test_len) return;
    // [True] * len(reference), as a list of the interpreter's (and its MemoryError)
    PyObject *repeated = PySequence_Repeat(py::make_tuple(true).ptr(), ref_len);
    if (!repeated) throw py::error_already_set();
    py::list flags = pykit::new_list(py::reinterpret_steal<py::object>(repeated));
    for (py::ssize_t j = 0; native && j < ref_len; ++j)
        if (!kept.data()[j]) flags[py::int_(j)] = py::bool_(false);
    py::object threshold_of = self.attr(r.get_threshold);
    for (; i < test_len; ++i) {
        py::int_ bound(ref_len - test_len + i + 1);
        py::object part = reference[pykit::slice(py::none(), bound)];
        if (remove_past) part = part[flags[pykit::slice(py::none(), bound)]];
        if (truthy(pykit::compare(threshold_of(part), scores[py::int_(i)], Py_LE))) {
            mark(labels, i);
            flags[py::int_(ref_len - test_len + i)] = py::bool_(false);
        }
    }
}

void label_points(const Refs &r, py::object self, py::object scores, py::object labels, py::ssize_t test_len) {
    py::object name = self.attr(r.scoring_method);
    py::object training = self.attr(r.training_error);
    if (contains(name, r.global_part)) {
        label_against(r, self.attr(r.get_threshold)(stack(r, training, scores)), scores, labels, test_len);
    } else if (contains(name, r.oneshot_part) || contains(name, r.conformal_part)) {
        label_against(r, self.attr(r.get_threshold)(training), scores, labels, test_len);
    } else {
        py::object reference = stack(r, training, scores);
        if (truthy(self.attr("reverse_windowing"))) reference = self.attr("_adjust_anomaly_score")(reference);
        label_incremental(r, self, reference, scores, labels, test_len);
    }
}

// The order numpy sums a window of `a`'s columns in: pairwise down a column that
// is contiguous in memory (one column, or column-major), else row after row.
// False when the layout leaves it open (or the data are unaligned): numpy decides.
bool sum_order(const py::array &a, kernels::SumOrder &order) {
    const auto s0 = a.strides(0), s1 = a.strides(1);
    const auto d = static_cast<py::ssize_t>(sizeof(double));
    if (s0 % d || s1 % d || reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double)) return false;
    if (a.shape(0) < 2 || a.shape(1) < 2) {
        order = kernels::SumOrder::pairwise;  // one row or one column: a single run
        return true;
    }
    if (std::abs(s0) == std::abs(s1)) return false;
    order = std::abs(s0) < std::abs(s1) ? kernels::SumOrder::pairwise : kernels::SumOrder::sequential;
    return true;
}

// nanmean of the windows of `a`'s columns (rows x columns, float64), each w rows:
// forward into a new array of the same shape, or (reverse) the reverse windowing
// of the first column as a flat array.  Warns as numpy's nanmean does of an empty
// window, in reverse also of one among the rows its form drops after the means.
py::object window_means(const py::array &a, size_t w, kernels::SumOrder order, bool reverse) {
    const size_t rows = static_cast<size_t>(a.shape(0)), cols = static_cast<size_t>(a.shape(1));
    const ptrdiff_t s0 = a.strides(0) / py::ssize_t(sizeof(double)), s1 = a.strides(1) / py::ssize_t(sizeof(double));
    pykit::DArray out = reverse ? pykit::DArray(py::ssize_t(rows))
                                : pykit::DArray(std::vector<py::ssize_t>{py::ssize_t(rows), py::ssize_t(cols)});
    // scratch through numpy, so that a failed allocation is numpy's MemoryError
    pykit::DArray scratch(py::ssize_t(reverse && rows ? rows + w - 1 : rows));
    size_t empty = 0;
    {
        const double *src = static_cast<const double *>(a.data());
        double *dst = out.mutable_data(), *z = scratch.mutable_data();
        py::gil_scoped_release nogil;
        if (reverse)
            empty = kernels::reverse_nanmean(src, s0, rows, w, dst, z) + kernels::reverse_drops_empty(src, rows, w);
        for (size_t c = 0; !reverse && c < cols; ++c)
            empty += kernels::forward_nanmean(src + static_cast<ptrdiff_t>(c) * s1, s0, rows, w, order,
                                              dst + c, static_cast<ptrdiff_t>(cols), z);
    }
    if (empty) pykit::warn(PyExc_RuntimeWarning, "Mean of empty slice", 2);  // as numpy's nanmean
    return std::move(out);
}
// The native means of `a` over windows of `lookback_win` rows when the data and
// the window allow them, else null (the interpreter-level form runs).
py::object native_means(const Refs &r, py::handle self, py::handle a, bool reverse) {
    size_t w = 0;
    kernels::SumOrder order{};
    if (!r.own_libs() || !plain_f64(a)) return py::object();
    auto arr = py::reinterpret_borrow<py::array>(a);
    py::object lookback = self.attr(r.lookback_win);
    // no column: numpy's form fails (no first column to spread, no row shape to keep)
    if (arr.ndim() != 2 || arr.shape(1) == 0 || !window_length(lookback, w) || !sum_order(arr, order))
        return py::object();
    // numpy's matrix takes no boolean for its width
    if (reverse && (PyBool_Check(lookback.ptr()) || pykit::is_instance(lookback, r.numpy.attr("bool_"))))
        return py::object();
    // a matrix of shifted copies too big for numpy: its own form fails as it does
    const size_t most = static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(double);
    if (reverse && (w - 1 > most - static_cast<size_t>(arr.shape(0)) || arr.shape(0) + w - 1 > most / w))
        return py::object();
    return window_means(arr, w, order, reverse);
}
}  // namespace

py::object get_threshold(const Refs &r, py::object self, py::object anomaly_scores) {
    py::object pipeline = r.AnomalyPipeline();
    py::object np = r.np.get();
    PyObject *keep = PyNumber_Invert(np.attr("isnan")(anomaly_scores).ptr());
    if (!keep) throw py::error_already_set();
    py::object x = anomaly_scores[py::reinterpret_steal<py::object>(keep)];
    py::object threshold = np.attr("max")(x);
    py::object name = self.attr(r.scoring_method);
    py::object t = self.attr(r.scoring_threshold);
    if (same_or_equal(name, py::str("kmean_global_label"))) threshold = pipeline.attr("_kmean_threshold")(x);
    if (among(name, OTSU)) threshold = pipeline.attr("_otsu_threshold")(x);
    if (same_or_equal(name, py::str("conformal_anomaly_label")))
        threshold = pipeline.attr("_conformal_anomaly_threshold")(x, t);
    else if (const Group *g = group_of(name))
        threshold = pipeline.attr(g->method)(x, t);
    return threshold;
}

py::object aggregate_ad_score(const Refs &r, py::object self, py::object anomaly_score) {
    if (py::object native = native_means(r, self, anomaly_score, false)) return native;
    py::object lookback = self.attr(r.lookback_win);
    py::object np = r.np.get();
    py::list rows;
    for (auto i : pykit::builtin("range")(rows_of(r, anomaly_score)))
        rows.append(np.attr("nanmean")(anomaly_score[pykit::slice(i, i + lookback)], py::arg("axis") = 0));
    return np.attr("array")(rows).attr(r.reshape)(-1, anomaly_score.attr(r.shape)[py::int_(1)]);
}

py::object predict_anomaly_label(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    const py::ssize_t test_len = py::len(X);
    py::object scores = self.attr(r.anomaly_score)(X, py::arg("prediction_type") = prediction_type);
    if (test_len > static_cast<py::ssize_t>(py::len(scores))) pykit::raise(PyExc_Exception, "Wrong value");
    if (same_or_equal(scores.attr(r.ndim), py::int_(1))) scores = column(r, scores);
    if (truthy(self.attr("aggregate_ad_score")))
        scores = self.attr("_aggregate_ad_score")(py::arg("anomaly_score") = scores);
    py::object np = r.np.get();
    py::object labels = np.attr("ones")(test_len, py::arg("dtype") = pykit::builtin("int"));
    py::object noise = self.attr("scoring_noise_adjustment");
    // Below the noise level nothing is labelled (no scores have no level: nanmax fails).
    if (noise.is_none() || greater(np.attr("nanmax")(scores), noise))
        label_points(r, self, scores, labels, test_len);
    if (same_or_equal(labels.attr(r.ndim), py::int_(1))) labels = column(r, labels);
    if (truthy(self.attr("aggregate_ad_labels")) && greater(self.attr(r.lookback_win), py::int_(1)))
        labels = self.attr("_aggregate_ad_labels")(labels);
    return labels;
}

py::object aggregate_ad_labels(const Refs &r, py::object self, py::object ad_labels) {
    py::object np = r.np.get();
    py::object anomalous = pykit::compare(ad_labels, py::int_(-1), Py_EQ);  // ad_labels == -1
    if (!truthy(np.attr("any")(anomalous))) return ad_labels;
    py::object lookback = self.attr(r.lookback_win);
    py::object cutoff = pykit::builtin("int")(lookback / py::int_(2));
    size_t w = 0;
    long long cut = 0;
    const bool flat_labels = Py_TYPE(ad_labels.ptr()) == py::detail::npy_api::get().PyArray_Type_ &&
                             py::array_t<std::int64_t>::check_(ad_labels) &&
                             static_cast<py::ssize_t>(py::len(ad_labels)) == py::reinterpret_borrow<py::array>(ad_labels).size();
    if (r.own_libs() && flat_labels && window_length(lookback, w) && PyLong_Check(cutoff.ptr())) {
        cut = PyLong_AsLongLong(cutoff.ptr());
        if (cut == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            auto in = I64Array::ensure(ad_labels);
            const size_t n = static_cast<size_t>(in.size());
            I64Array out(std::vector<py::ssize_t>{py::ssize_t(n), 1});
            const std::int64_t *pi = in.data();
            std::int64_t *po = out.mutable_data();
            py::gil_scoped_release nogil;
            kernels::label_vote(pi, n, w, cut, po);
            return std::move(out);
        }
    }
    py::object start = np.attr("where")(anomalous)[py::int_(0)][py::int_(0)];
    py::list labels;
    const py::ssize_t n = py::len(ad_labels);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::int_ at(i);
        if (at >= start) {
            py::object window = ad_labels[pykit::slice(at, at + lookback)];
            py::object count = np.attr("sum")(pykit::compare(window, py::int_(-1), Py_EQ));
            labels.append(py::int_(count >= cutoff ? -1 : 1));
        } else {
            labels.append(py::int_(1));
        }
    }
    return np.attr("array")(labels, py::arg("dtype") = pykit::builtin("int")).attr(r.reshape)(-1, 1);
}

py::object adjust_anomaly_score(const Refs &r, py::object self, py::object scores) {
    if (py::object native = native_means(r, self, scores, true)) return native;
    py::object lookback = self.attr(r.lookback_win);
    py::object np = r.np.get();
    py::object n = rows_of(r, scores);
    py::object window_size = lookback, length = (lookback - py::int_(1)) + n;
    py::object matrix = np.attr("full")(py::arg("shape") = py::make_tuple(length, window_size),
                                        py::arg("fill_value") = np.attr("nan"));
    auto all = pykit::slice(py::none(), py::none());
    matrix[py::make_tuple(pykit::slice(py::none(), n), 0)] = scores[py::make_tuple(all, 0)];
    for (auto w : pykit::builtin("range")(1, window_size))
        matrix[py::make_tuple(all, w)] = np.attr("roll")(matrix[py::make_tuple(all, 0)], w);
    py::object means = np.attr("nanmean")(matrix, py::arg("axis") = 1);
    return from(means, window_size - py::int_(1));
}

}  // namespace span
