// quorel_ts_libs.deps.velk.anomaly_detection.label_free_metrics - judging an
// anomaly detector without labels: K-fold cross validation over the excess-mass
// (EM), mass-volume (MV) and volume-at-level (AL) curve areas, and factories of
// the same three scores with every setting bound by the caller.
//
// Design notes
// - The library calls the scores are made of (np.random.uniform, np.arange,
//   np.zeros, np.percentile where numpy must decide, auc, KFold, time.time) go
//   through the module globals at each call, so seeding numpy's global generator
//   or swapping `auc` behaves as for Python code.  The draws keep their order
//   and shapes: EM and MV one (n_generated, n_features) sample, AL one column
//   after another, the detector scoring the data first for EM and MV and the
//   sample first for AL.
// - The curves themselves (the comparisons, counts and maxima over every
//   distinct score) run natively on float64 copies of the scores with the GIL
//   released (kernels/label_free_curves.hpp).  Scores of float32 detectors keep
//   numpy's rule of rounding a float64 threshold to float32 before comparing.
// - The native curves take numeric score arrays and settings that are plain
//   numbers, and stand in for numpy only while `np` is the numpy bound at load;
//   anything else (a level of None, a sample size of 0 or an object, scores as a
//   list, strings or a scalar, a replaced `np`) goes through the interpreter and
//   `np` step by step, so the result, warning or error is the one they give.
// - The factories return new functions named "<factory>.<locals>.<scorer>" that
//   keep the factory's arguments themselves (not copies), so a caller's later
//   change to a bound array shows in the next score.
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"
#include "kernels/label_free_curves.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), auc = global("auc"), KFold = global("KFold"), pd = global("pd"),
                  time = global("time");
    py::object numpy = py::module_::import("numpy");  // our own conversions, not the module's np
    py::object ndarray = numpy.attr("ndarray");
    py::str predict = name("predict"), fit = name("fit"), split = name("split"), random = name("random"),
            uniform = name("uniform"), arange = name("arange");

    bool own_numpy() const { return np.holds(numpy); }
};

// A detector's scores as flat float64 values, with the length of their first
// dimension (what the curves count samples by).
struct Scores {
    pykit::DArray values;
    size_t rows;
    bool f32;  // float32 scores: numpy compares float64 thresholds with them in float32
};

// Scores the native curves take as they are: an ndarray (no subclass) of at least
// one dimension (exactly one with one_dim) of booleans, integers, float32 or
// float64.  Anything else meets numpy's own operations.
bool native_scores(const Refs &r, py::handle s, bool one_dim = false) {
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return false;
    auto a = py::reinterpret_borrow<py::array>(s);
    if (a.ndim() == 0 || (one_dim && a.ndim() != 1)) return false;
    const char kind = a.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && (a.itemsize() == 4 || a.itemsize() == 8));
}

Scores scores_of(py::handle native) {
    auto a = py::reinterpret_borrow<py::array>(native);
    const bool f32 = a.dtype().kind() == 'f' && a.itemsize() == 4;
    return {pykit::as_f64(a.attr("reshape")(-1)), size_t(a.shape(0)), f32};
}

// The sample size and box volume as the native curves take them: real numbers
// numpy takes at face value, and a sample that is not empty (a zero divisor is
// left to the interpreter, whose ZeroDivisionError or numpy warning it gives).
bool native_scale(py::handle n_generated, py::handle volume_support, double &ng, double &vs) {
    return pykit::real_value(n_generated, ng) && ng != 0 && pykit::real_value(volume_support, vs);
}

[[noreturn]] void raise_index(size_t cpt, size_t size) {
    pykit::raise(PyExc_IndexError, "index -" + std::to_string(cpt) + " is out of bounds for axis 0 with size " +
                                       std::to_string(size));
}

// ---- the excess-mass curve ------------------------------------------------------
py::object em_native(py::handle s_X, py::handle s_unif, py::handle t, double ng, double vs) {
    Scores sx = scores_of(s_X), su = scores_of(s_unif);
    pykit::DArray grid = pykit::as_f64(t);
    std::vector<double> em;
    {
        py::gil_scoped_release nogil;
        em = kernels::em_curve(sx.values.data(), sx.values.size(), sx.rows, su.values.data(), su.values.size(),
                               su.f32, grid.data(), grid.size(), ng, vs);
    }
    return pykit::to_array(em);
}

// One whole-array step per distinct data score, as numpy evaluates it.
py::object em_plain(py::object np, py::object s_X, py::object s_unif, py::object t, py::object n_generated,
                    py::object volume_support) {
    py::object EM_t = np.attr("zeros")(t.attr("shape")[py::int_(0)]);
    py::object n_samples = s_X.attr("shape")[py::int_(0)];
    py::object unique = np.attr("unique")(s_X);
    EM_t[py::int_(0)] = py::float_(1.0);
    for (py::handle u : unique) {
        py::object data = py::float_(1.0) / n_samples * pykit::compare(s_X, u, Py_GT).attr("sum")();
        py::object unif = t * pykit::compare(s_unif, u, Py_GT).attr("sum")() / n_generated * volume_support;
        EM_t = np.attr("maximum")(EM_t, data - unif);
    }
    return EM_t;
}

// 1 + the first index where EM_t <= t_max, -1 when that is 1.
py::object em_cut(const Refs &r, py::object EM_t, py::object t_max) {
    double cut;
    if (r.own_numpy() && pykit::DArray::check_(EM_t) && pykit::real_value(t_max, cut)) {
        auto em = py::reinterpret_borrow<pykit::DArray>(EM_t);
        return py::int_(kernels::em_amax(em.data(), size_t(em.size()), cut));
    }
    py::object amax = r.np.get().attr("argmax")(pykit::compare(EM_t, t_max, Py_LE)) + py::int_(1);
    return pykit::truthy(pykit::compare(amax, py::int_(1), Py_EQ)) ? py::int_(-1) : amax;
}

py::object em_area(const Refs &r, py::object clf, py::object rows, py::object lim_inf, py::object lim_sup,
                   py::object n_features, py::object n_generated, py::object t_max) {
    py::object np = r.np.get();
    py::object volume_support = (lim_sup - lim_inf).attr("prod")();
    py::object t = np.attr(r.arange)(0, py::int_(100) / volume_support, py::float_(0.01) / volume_support);
    py::object unif = np.attr(r.random).attr(r.uniform)(lim_inf, lim_sup,
                                                        py::arg("size") = py::make_tuple(n_generated, n_features));
    py::object s_X = clf.attr(r.predict)(rows), s_unif = clf.attr(r.predict)(unif);
    double ng, vs;
    const bool native = r.own_numpy() && native_scores(r, s_X) && native_scores(r, s_unif) &&
                        pykit::dtype_is(t, "float64") && native_scale(n_generated, volume_support, ng, vs);
    py::object EM_t = native ? em_native(s_X, s_unif, t, ng, vs)
                             : em_plain(r.np.get(), s_X, s_unif, t, n_generated, volume_support);
    py::object upto = pykit::slice(py::none(), em_cut(r, EM_t, t_max));
    return r.auc(t[upto], EM_t[upto]);
}

// ---- the mass-volume curve ------------------------------------------------------
py::object mv_native(py::handle s_X, py::handle s_unif, py::handle axis_alpha, double ng, double vs) {
    Scores sx = scores_of(s_X), su = scores_of(s_unif);
    pykit::DArray levels = pykit::as_f64(axis_alpha);
    std::vector<double> mv;
    size_t bad = 0;
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = kernels::mv_curve(sx.values.data(), sx.values.size(), sx.rows, su.values.data(), su.values.size(),
                               su.f32, levels.data(), levels.size(), ng, vs, mv, &bad);
    }
    if (!ok) raise_index(bad, sx.values.size());
    return pykit::to_array(mv);
}

// The walk down the sorted scores and one count per level, as the interpreter
// and numpy evaluate them.
py::object mv_plain(const Refs &r, py::object np, py::object s_X, py::object s_unif, py::object axis_alpha,
                    py::object n_generated, py::object volume_support) {
    py::object n_samples = s_X.attr("shape")[py::int_(0)];
    py::object order = s_X.attr("argsort")();
    py::object mass = py::int_(0), cpt = py::int_(0);
    py::object u = s_X[order[py::int_(-1)]];
    py::object levels = axis_alpha.attr("shape")[py::int_(0)];
    py::object mv = np.attr("zeros")(levels);
    for (py::handle i : pykit::builtin("range")(levels)) {
        while (pykit::less(mass, axis_alpha[i])) {
            cpt = cpt + py::int_(1);
            u = s_X[order[-cpt]];
            mass = py::float_(1.0) / n_samples * cpt;
        }
        mv[i] = py::float_(pykit::compare(s_unif, u, Py_GE).attr("sum")()) / n_generated * volume_support;
    }
    return mv;
}

py::object mv_area(const Refs &r, py::object clf, py::object rows, py::object lim_inf, py::object lim_sup,
                   py::object n_features, py::object n_generated, py::object alpha_min, py::object alpha_max) {
    py::object np = r.np.get();
    py::object axis_alpha = np.attr(r.arange)(alpha_min, alpha_max, 0.0001);
    py::object volume_support = (lim_sup - lim_inf).attr("prod")();
    py::object unif = np.attr(r.random).attr(r.uniform)(lim_inf, lim_sup,
                                                        py::arg("size") = py::make_tuple(n_generated, n_features));
    py::object s_X = clf.attr(r.predict)(rows), s_unif = clf.attr(r.predict)(unif);
    double ng, vs;
    const bool native = r.own_numpy() && native_scores(r, s_X, true) && native_scores(r, s_unif) &&
                        pykit::dtype_is(axis_alpha, "float64") && native_scale(n_generated, volume_support, ng, vs);
    return r.auc(axis_alpha, native ? mv_native(s_X, s_unif, axis_alpha, ng, vs)
                                    : mv_plain(r, r.np.get(), s_X, s_unif, axis_alpha, n_generated, volume_support));
}

// ---- the volume-at-level curve --------------------------------------------------
// numpy's percentile of the test scores at 100 * (1 - alphas): natively for NaN-free
// float64 or integer scores and valid float64 levels, else `np` itself decides
// (NaN results, empty input, its errors).
py::object al_offsets(const Refs &r, py::object score_test, py::object alphas) {
    if (!r.own_numpy()) return r.np.get().attr("percentile")(score_test, py::int_(100) * (py::int_(1) - alphas));
    py::object arr = r.numpy.attr("asarray")(score_test);
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    const bool plain = kind == "i" || kind == "u" || pykit::dtype_is(arr, "float64");
    if (plain && pykit::dtype_is(alphas, "float64") && py::len(arr.attr("reshape")(-1)) > 0) {
        pykit::DArray a = pykit::as_f64(alphas), x = pykit::as_f64(arr.attr("reshape")(-1));
        std::vector<double> q(a.size());
        bool valid = true;
        for (py::ssize_t j = 0; j < a.size(); ++j) {
            q[j] = (100 * (1 - a.data()[j])) / 100;
            valid = valid && q[j] >= 0 && q[j] <= 1;
        }
        if (valid && !kernels::any_nan(x.data(), x.size())) {
            std::vector<double> out;
            {
                py::gil_scoped_release nogil;
                out = kernels::linear_quantiles(x.data(), x.size(), q);
            }
            return pykit::to_array(out);
        }
    }
    return r.numpy.attr("percentile")(score_test, py::int_(100) * (py::int_(1) - alphas));
}

// The share of the sample's scores at or above each offset.
py::object al_shares(const Refs &r, py::object score_U, py::object offsets) {
    if (!r.own_numpy() || !native_scores(r, score_U) || py::len(score_U) == 0 || !pykit::DArray::check_(offsets)) {
        py::object np = r.np.get();
        py::list shares;  // `np`'s own comparisons and mean (and warnings)
        for (py::handle o : offsets) shares.append(np.attr("mean")(pykit::compare(score_U, o, Py_GE)));
        return np.attr("array")(shares);
    }
    Scores su = scores_of(score_U);
    auto off = py::reinterpret_borrow<pykit::DArray>(offsets);
    std::vector<double> cut(off.data(), off.data() + off.size()), share;
    if (su.f32)
        for (double &c : cut) c = double(float(c));
    {
        py::gil_scoped_release nogil;
        share = kernels::share_at_or_above(su.values.data(), su.values.size(), cut);
    }
    return pykit::to_array(share);
}

py::object al_area(const Refs &r, py::object clf, py::object rows, py::object X_range, py::object n_features,
                   py::object n_generated, py::object alpha_min, py::object alpha_max) {
    py::object np = r.np.get();
    py::object U = np.attr("zeros")(py::make_tuple(n_generated, n_features));
    for (py::handle l : pykit::builtin("range")(n_features)) {
        py::object low = X_range[py::make_tuple(0, l)], high = X_range[py::make_tuple(1, l)];
        U[py::make_tuple(pykit::slice(py::none(), py::none()), l)] =
            np.attr(r.random).attr(r.uniform)(low, high, n_generated);
    }
    py::object score_U = clf.attr(r.predict)(U), score_test = clf.attr(r.predict)(rows);
    py::object vol_tot_cube = (X_range[py::int_(1)] - X_range[py::int_(0)]).attr("prod")();
    py::object alphas = np.attr(r.arange)(alpha_min, alpha_max, 0.05);
    py::object offsets = al_offsets(r, score_test, alphas);
    return r.auc(alphas, al_shares(r, score_U, offsets) * vol_tot_cube);
}

// ---- cross validation ---------------------------------------------------------
py::object cv_box_bounds(py::object x, const char *which) { return x.attr(which)(); }

py::object em_cv(const Refs &r, py::object clf, py::object x) {
    return em_area(r, clf, x, cv_box_bounds(x, "min"), cv_box_bounds(x, "max"), x.attr("shape")[py::int_(1)],
                   py::int_(10000), py::float_(0.9));
}
py::object mv_cv(const Refs &r, py::object clf, py::object x) {
    return mv_area(r, clf, x, cv_box_bounds(x, "min"), cv_box_bounds(x, "max"), x.attr("shape")[py::int_(1)],
                   py::int_(10000), py::float_(0.9), py::float_(0.999));
}
// AL draws each feature between that feature's smallest and largest value.
py::object al_cv(const Refs &r, py::object clf, py::object x) {
    py::object X_range = r.np.get().attr("array")(
        py::make_tuple(x.attr("min")(py::arg("axis") = 0), x.attr("max")(py::arg("axis") = 0)));
    return al_area(r, clf, x, X_range, x.attr("shape")[py::int_(1)], py::int_(10000), py::float_(0.9),
                   py::float_(0.999));
}

bool equals(py::handle a, const char *b) {  // `a == b` as the interpreter evaluates it
    return pykit::truthy(pykit::compare(a, py::str(b), Py_EQ));
}

py::object cross_val_score(const Refs &r, py::object clf, py::object X, py::object y, py::object groups,
                           py::object cv, py::object scoring, py::object return_train_score, py::object verbose) {
    py::list test_score, fit_time, score_time;
    py::dict scores;
    scores["test_score"] = test_score;
    scores["fit_time"] = fit_time;
    scores["score_time"] = score_time;
    py::object (*scorer)(const Refs &, py::object, py::object) = nullptr;
    if (equals(scoring, "em_score"))
        scorer = em_cv;
    else if (equals(scoring, "mv_score"))
        scorer = mv_cv;
    else if (equals(scoring, "al_score"))
        scorer = al_cv;
    else
        pykit::raise(PyExc_Exception, "scorer not supported");
    if (pykit::is_instance(X, r.pd.get().attr("DataFrame"))) X = X.attr("values");
    if (cv.is_none() || Py_TYPE(cv.ptr()) == &PyLong_Type)
        cv = r.KFold(py::arg("n_splits") = pykit::truthy(cv) ? cv : py::int_(5));
    py::object clock = r.time.get();
    for (py::handle pair : cv.attr(r.split)(X)) {
        auto [train_index, test_index] = pykit::unpack2(pair);
        py::object X_train = X[train_index], X_test = X[test_index];
        py::object start = clock.attr("time")();
        clf.attr(r.fit)(X_train);
        fit_time.append(clock.attr("time")() - start);
        start = clock.attr("time")();
        test_score.append(scorer(r, clf, X_test));
        score_time.append(clock.attr("time")() - start);
    }
    return scores;
}

// ---- factories ----------------------------------------------------------------
// A factory makes a new scorer (clf, X, y_true=None) on each call; the scorer
// holds the factory's arguments themselves and hands them to the curve's area.
struct Factory {
    Refs r;
    pykit::Maker make;  // the scorer, "<factory>.<locals>.<scorer>"
};

struct EmSettings {
    Refs r;
    py::object lim_inf, lim_sup, n_features, n_generated, t_max;
};
py::object em_score(const EmSettings &s, py::object clf, py::object X, py::object y_true) {
    return em_area(s.r, clf, X, s.lim_inf, s.lim_sup, s.n_features, s.n_generated, s.t_max);
}
py::object em_score_parameter(const Factory &f, py::object lim_inf, py::object lim_sup, py::object n_features,
                              py::object n_generated, py::object t_max) {
    return f.make(pykit::bind(EmSettings{f.r, lim_inf, lim_sup, n_features, n_generated, t_max}, em_score));
}

struct MvSettings {
    Refs r;
    py::object lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max;
};
py::object mv_score(const MvSettings &s, py::object clf, py::object X, py::object y_true) {
    return mv_area(s.r, clf, X, s.lim_inf, s.lim_sup, s.n_features, s.n_generated, s.alpha_min, s.alpha_max);
}
py::object mv_score_parameter(const Factory &f, py::object lim_inf, py::object lim_sup, py::object n_features,
                              py::object n_generated, py::object alpha_min, py::object alpha_max) {
    return f.make(pykit::bind(MvSettings{f.r, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max},
                              mv_score));
}

struct AlSettings {
    Refs r;
    py::object X_range, n_features, n_generated, alpha_min, alpha_max;
};
py::object al_score(const AlSettings &s, py::object clf, py::object X, py::object y_true) {
    return al_area(s.r, clf, X, s.X_range, s.n_features, s.n_generated, s.alpha_min, s.alpha_max);
}
py::object al_score_parameter(const Factory &f, py::object X_range, py::object n_features, py::object n_generated,
                              py::object alpha_min, py::object alpha_max) {
    return f.make(pykit::bind(AlSettings{f.r, X_range, n_features, n_generated, alpha_min, alpha_max}, al_score));
}

Factory factory(py::module_ m, const Refs &r, const char *scorer_qualname) {
    return {r, pykit::Maker(m, scorer_qualname, py::arg("clf"), py::arg("X"), py::arg("y_true") = py::none())};
}

void register_functions(py::module_ m) {
    Refs r(m);
    pykit::def(m, "unsupervised_anomaly_cross_val_score", pykit::bind(r, cross_val_score), py::arg("clf"),
               py::arg("X"), py::arg("y") = py::none(), py::arg("groups") = py::none(), py::arg("cv") = py::none(),
               py::arg("scoring") = "em_score", py::arg("return_train_score") = false, py::arg("verbose") = 0);
    pykit::def(m, "EM_score_parameter",
               pykit::bind(factory(m, r, "EM_score_parameter.<locals>.EM_score"), em_score_parameter),
               py::arg("lim_inf"), py::arg("lim_sup"), py::arg("n_features"), py::arg("n_generated"), py::arg("t_max"));
    pykit::def(m, "MV_score_parameter",
               pykit::bind(factory(m, r, "MV_score_parameter.<locals>.MV_score"), mv_score_parameter),
               py::arg("lim_inf"), py::arg("lim_sup"), py::arg("n_features"), py::arg("n_generated"),
               py::arg("alpha_min"), py::arg("alpha_max"));
    pykit::def(m, "AL_score_parameter",
               pykit::bind(factory(m, r, "AL_score_parameter.<locals>.compute_scores"), al_score_parameter),
               py::arg("X_range"), py::arg("n_features"), py::arg("n_generated"), py::arg("alpha_min"),
               py::arg("alpha_max"));
}

}  // namespace

PYKIT_MODULE(label_free_metrics, m) {
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "sklearn.metrics", "auc");
    pykit::import_from(m, "sklearn.model_selection", "KFold");
    pykit::import(m, "pandas", "pd");
    pykit::import(m, "time");
    register_functions(m);
}
