// quorel_ts_libs.velk.transformers.feature_engineering.timeseries.pairwise_features
// Feature functions of one series given as values `x` and time stamps `y`:
// basic statistics (statistics.cpp), the fast Lomb-Scargle periodogram and its
// features (periodogram.cpp), harmonic fits (harmonics.cpp) and structure-function
// indices (structure.cpp).
//
// Design notes
// - Every function reads the names it uses from the module dict at each call
//   (features::Refs), so rebinding any of them, private functions included, takes
//   effect at the next call.  The public functions always go through the private
//   ones by name.
// - Fast paths run native loops on float64 data (or small integers, which convert
//   exactly) with the GIL released, while `np` holds numpy.  Everything else, and
//   __fasper__ whenever __spread__ no longer holds this module's own function, runs
//   the plain interpreter-level form through the objects themselves, so other
//   dtypes keep numpy's semantics, a replaced `np` is used for every numpy
//   operation, and a replaced __spread__ is called once per point and grid.
// - Reductions that stand in for numpy's use numpy's pairwise order
//   (kernels/numpy_like.hpp); eta_e's two sums run left to right, one element at a
//   time, as the interpreter's built-in sum does.
// - Library computations (cov, corrcoef, linregress, curve_fit, interp1d, argsort,
//   linspace, and polyfit for non-finite data) are called, not rewritten.
#include "features.hpp"

namespace features {

std::string doc(const std::string &summary, char form) {
    std::string s = "\n    " + summary + "\n    Parameters:\n";
    if (form == 'A') {
        s += "        x (numpy array, required): array of numbers.\n"
             "        y (numpy array, required): array of numbers.\n";
    } else {
        s += "        x (numpy array, required): magnitude array.\n"
             "        y (numpy array, required): time array.\n";
        if (form == 'C') s += "        ofac(float): float. Default 6.0.\n";
    }
    return s + "    Return:\n        float.\n    ";
}

namespace {
thread_local long reports = 0;
}
long fp_reports() { return reports; }

void FpSection::report(const Refs &r, const char *where) {
    const int raised = flags_.take();
    if (!raised) return;
    ++reports;
    py::dict err = r.numpy.attr("geterr")();
    for (const auto &k : kernels::fp_kinds) {
        if (!(raised & k.flag)) continue;
        const std::string mode = py::str(err[k.kind]);
        const std::string msg = std::string(k.text) + " encountered in " + where;
        if (mode == "warn") {
            pykit::warn(PyExc_RuntimeWarning, msg, 2);  // points at the caller
        } else if (mode == "raise") {
            pykit::raise(PyExc_FloatingPointError, msg);
        } else if (mode == "call") {
            r.numpy.attr("geterrcall")()(k.text, k.bit);
        } else if (mode == "print") {
            py::module_::import("sys").attr("stderr").attr("write")("Warning: " + msg + "\n");
        } else if (mode == "log") {
            r.numpy.attr("geterrcall")().attr("write")("Warning: " + msg + "\n");
        }
    }
}

std::optional<Vec> fast_vec(const Refs &r, py::handle obj) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) return std::nullopt;
    py::dtype dt = arr.dtype();
    Vec v;
    if (dt.equal(py::dtype::of<double>())) {
        v.a = pykit::as_f64(obj);
    } else if (dt.kind() == 'i' && dt.itemsize() == 8) {  // narrower integers wrap in numpy
        v.a = pykit::as_f64(obj);
        const double *p = v.a.data();
        for (py::ssize_t i = 0; i < v.a.size(); ++i)
            if (!(std::fabs(p[i]) <= 1073741824.0)) return std::nullopt;
        v.integral = true;
    } else {
        return std::nullopt;
    }
    v.p = v.a.data();
    v.n = static_cast<long>(v.a.size());
    return v;
}

}  // namespace features

PYKIT_MODULE(pairwise_features, m) {
    m.attr("__doc__") = "\n:synopsis: Functions for feature extraction.\n";
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "scipy.stats", "linregress");
    pykit::import_from(m, "scipy.optimize", "curve_fit");
    pykit::import_from(m, "scipy.interpolate", "interp1d");
    pykit::import_from(m, "numpy", "cov");
    pykit::import_from(m, "numpy", "corrcoef");
    pykit::import_from(m, "quorel_ts_libs.velk.transformers.utils.feature_engineering_utils",
                       "check_single_dimensional_array");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");

    pykit::plain_memory_errors();
    features::Refs r(m);
    features::make_periodogram(m, r);  // made first, bound last: the fast paths know them
    features::register_statistics(m, r);
    features::register_period_features(m, r);
    features::register_harmonics(m, r);
    features::register_structure(m, r);
    m.attr("__fasper__") = r.own_fasper;
    m.attr("__spread__") = r.own_spread;
}
