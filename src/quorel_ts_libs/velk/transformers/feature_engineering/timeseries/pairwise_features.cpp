// quorel_ts_libs.velk.transformers.feature_engineering.timeseries.pairwise_features
// Feature functions of one series given as values `x` and time stamps `y`:
// basic statistics, the fast Lomb-Scargle periodogram and its features, harmonic
// fits and structure-function indices.
//
// Design notes
// - Every function reads the names it uses from the module dict at each call
//   (pykit::Global), so rebinding any of them, private functions included, takes
//   effect at the next call.  The public functions always go through the private
//   ones by name.
// - Fast paths run native loops on float64 data (or small integers, which convert
//   exactly) with the GIL released, while `np` holds numpy.  Everything else, and
//   __fasper__ whenever __spread__ no longer holds this module's own function, runs
//   the plain interpreter-level form through the objects themselves, so other
//   dtypes keep numpy's semantics, a replaced `np` is used for every numpy
//   operation, and a replaced __spread__ is called once per point and grid.
// - Reductions that stand in for numpy's use numpy's pairwise order
//   (kernels/lomb_scargle.hpp); eta_e's two sums run left to right, one element
//   at a time, as the interpreter's built-in sum does.
// - Library computations (cov, corrcoef, linregress, curve_fit, interp1d, argsort,
//   linspace, and polyfit for non-finite data) are called, not rewritten.
#include "pykit/messages.hpp"
#include "pykit/numpy.hpp"
#include "kernels/lomb_scargle.hpp"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using pykit::DArray;

namespace {

// Form 'A' describes two plain number arrays. Any other letter gets the magnitude and time
// wording, and 'C' alone adds the ofac line, so 'B' is the magnitude and time form without it.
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

// Names read from the module at each call, and what they held at load.
struct Ctx {
    // The constructor only ties names to the module. The plain objects declared below stay empty
    // until the module's init code fills them, own_spread last because __spread__ has to be
    // defined first.
    Ctx(py::module_ m)
        : np(m, "np"), check(m, "check_single_dimensional_array"), cov(m, "cov"), corrcoef(m, "corrcoef"),
          linregress(m, "linregress"), curve_fit(m, "curve_fit"), interp1d(m, "interp1d"), sum(m, "sum"),
          fasper(m, "__fasper__"), spread(m, "__spread__"), harmonics(m, "__cal_freq_harmonics_amplitude__"),
          structure(m, "__structure_function__"), cat(m) {}
    // These are lookups by name, not stored values, so two get() calls may return different
    // objects. Code that needs one consistent numpy reads np once into a local.
    pykit::Global np, check, cov, corrcoef, linregress, curve_fit, interp1d, sum, fasper, spread, harmonics,
        structure;
    pykit::Catalog cat;
    // Snapshots taken at load. They serve as the reference side of the identity tests (own_numpy,
    // the sum test in eta_e, the __spread__ test in fasper) and as a numpy that rebinding `np`
    // doesn't change.
    py::object numpy, ndarray, float64, builtin_sum, own_spread;

    // Wraps a native result as a numpy float64 scalar, so the fast paths don't hand back a bare
    // Python float.
    py::object f64(double v) const { return float64(v); }
    // The native loops stand in for numpy's: they run only while `np` is numpy.
    bool own_numpy() const { return np.get().is(numpy); }
};
using CtxP = std::shared_ptr<Ctx>;

// Floating-point exceptions of a native section, reported the way numpy reports
// those of its own loops: per kind (divide, over, under, invalid) as np.geterr()
// says - ignore, warn (RuntimeWarning), raise (FloatingPointError), call, print, log.
// Construct before the section (it clears the flags), report() after it with the
// interpreter lock held.  The flags are per thread.
class FpSection {
public:
    // Clearing here means that flags left by earlier code aren't blamed on this section. It also
    // means that building a second section before reporting the first loses the first one's flags.
    FpSection() { std::feclearexcept(FE_ALL_EXCEPT); }
    void report(const Ctx &c, const char *where) {
        // FE_INEXACT is left out on purpose of the mask: ordinary rounding sets it, so it says
        // nothing about an error.
        const int f = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
        if (!f) return;
        // The flags are cleared before any Python code runs below, so a warning hook or callback
        // doesn't start with this section's flags still set.
        std::feclearexcept(FE_ALL_EXCEPT);
        // The bit column holds the numbers numpy passes to an error callback for each kind; the
        // order of the rows is the order in which several kinds raised together are reported.
        static const struct { int flag; const char *kind, *text; long bit; } kinds[] = {
            {FE_DIVBYZERO, "divide", "divide by zero", 1}, {FE_OVERFLOW, "over", "overflow", 2},
            {FE_UNDERFLOW, "under", "underflow", 4}, {FE_INVALID, "invalid", "invalid value", 8}};
        // The settings come from the numpy captured at load, so a replaced `np` doesn't need a
        // geterr of its own.
        py::dict err = c.numpy.attr("geterr")();
        for (const auto &k : kinds) {
            if (!(f & k.flag)) continue;
            // The mode "ignore" matches none of the branches below and so falls through silently.
            // With "raise", the first kind found ends the loop and later kinds go unreported.
            const std::string mode = py::str(err[k.kind]);
            const std::string msg = std::string(k.text) + " encountered in " + where;
            if (mode == "warn") {
                pykit::warn(PyExc_RuntimeWarning, msg, 2);  // points at the caller
            } else if (mode == "raise") {
                pykit::raise(PyExc_FloatingPointError, msg);
            } else if (mode == "call") {
                c.numpy.attr("geterrcall")()(k.text, k.bit);
            } else if (mode == "print") {
                py::module_::import("sys").attr("stderr").attr("write")("Warning: " + msg + "\n");
            } else if (mode == "log") {
                c.numpy.attr("geterrcall")().attr("write")("Warning: " + msg + "\n");
            }
        }
    }
};

py::object slice(py::object start, py::object stop) {
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}
// Returns an owned reference and turns a failed lookup into a C++ exception that carries the
// Python error, so callers can chain calls without testing for null.
py::object item(py::handle obj, py::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object item(py::handle obj, long i) { return item(obj, py::int_(i)); }
// Goes through the number protocol, so arrays, numpy scalars and other operand types apply their
// own operators, with broadcasting and type promotion decided by the operands.
py::object binop(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object add(py::handle a, py::handle b) { return binop(PyNumber_Add, a, b); }
py::object sub(py::handle a, py::handle b) { return binop(PyNumber_Subtract, a, b); }
py::object mul(py::handle a, py::handle b) { return binop(PyNumber_Multiply, a, b); }
py::object div(py::handle a, py::handle b) { return binop(PyNumber_TrueDivide, a, b); }
py::object mod(py::handle a, py::handle b) { return binop(PyNumber_Remainder, a, b); }
// Power can't go through binop because PyNumber_Power takes a third argument, the modulus; None
// stands for no modulus.
py::object pw(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a, b, ... = obj` with the interpreter's errors.
std::vector<py::object> unpack(py::handle obj, size_t n) {
    // Works on any iterable, not just tuples, since a rebound private function may return a list
    // or an array instead.
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // Only the TypeError for a non-iterable is reworded. An exception of another type raised
        // inside __iter__ is passed on as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (true) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            // PyIter_Next returns null both at the end and on failure; the pending error is what
            // tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // Stops as soon as one item too many arrives, so an endless iterator still ends with an
        // error. The item has no owner yet, hence the manual decref before throwing.
        if (out.size() == n) {
            Py_DECREF(v);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    if (out.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
        throw py::error_already_set();
    }
    return out;
}

// The interpreter's int() of a float.
long long py_int(double v) {
    // NaN and infinity are tested first because casting them to an integer is undefined. The
    // 9.0e18 bound stays under 2**63 (about 9.22e18), so the final cast fits. It truncates toward
    // zero: 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(v)) pykit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(v)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (std::fabs(v) >= 9.0e18) pykit::raise(PyExc_MemoryError, "grid size out of range");
    return static_cast<long long>(v);
}

// float64 data of a one-dimensional plain ndarray for the native loops: float64 as
// it is (no copy when contiguous), int64 converted when every value is small
// enough (2**30) for numpy's integer arithmetic and the conversion to be exact.
struct Vec {
    // The array handle keeps the buffer alive that p points into, so p is valid just as long as
    // the Vec, or another owner of the array, exists.
    DArray a;
    const double *p = nullptr;
    long n = 0;
    double operator[](long i) const { return p[i]; }
};
// An empty result isn't an error: it tells the caller to take its plain path. It touches Python
// objects, so call it before the GIL is released; the returned pointer can then be read without
// it.
std::optional<Vec> fast_vec(const Ctx &c, py::handle obj) {
    // The test is for the exact type, not isinstance, because a subclass such as a masked array
    // may redefine the arithmetic that the native loops replace.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(c.ndarray.ptr())) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) return std::nullopt;
    py::dtype dt = arr.dtype();
    Vec v;
    if (dt.equal(py::dtype::of<double>())) {
        v.a = pykit::as_f64(obj);
    } else if (dt.kind() == 'i' && dt.itemsize() == 8) {  // narrower integers wrap in numpy
        // The limit leaves room for squares in int64: two values within 2**30 differ by at most
        // 2**31, whose square is 2**62 and still below 2**63. The negated comparison below rejects
        // anything that isn't provably within the limit.
        v.a = pykit::as_f64(obj);
        const double *p = v.a.data();
        for (py::ssize_t i = 0; i < v.a.size(); ++i)
            if (!(std::fabs(p[i]) <= 1073741824.0)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    v.p = v.a.data();
    v.n = static_cast<long>(v.a.size());
    return v;
}

// The memory is uninitialised, so a caller has to write all n elements before the array is read or
// returned.
py::array_t<double> new_array(long n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }

// numpy's floored remainder of float64.
double np_mod(double a, double b) {
    // fmod keeps the sign of a, while the floored form takes the sign of b. For a = -1 and b = 4,
    // fmod gives -1, the signs differ, and adding b gives 3.
    double m = std::fmod(a, b);
    // With b = 0, fmod has already produced NaN and raised the invalid flag, which the caller's
    // FpSection then reports.
    if (b == 0.0) return m;
    if (m != 0.0) {
        // isless is a quiet comparison: a NaN operand doesn't raise the invalid flag, so no extra
        // warning appears for data that merely contains NaN. A tiny negative m can round up to b
        // itself here: -1e-20 with b = 4 gives 4.0.
        if (std::isless(b, 0.0) != std::isless(m, 0.0)) m += b;
    } else {
        // An exact multiple gives a zero with the divisor's sign: -8 by 4 yields -0.0 from fmod
        // and becomes +0.0.
        m = std::copysign(0.0, b);
    }
    return m;
}

// numpy's max / min of a float64 run: NaN wins.
double np_max(const double *a, long n) {
    // Needs n >= 1, since the first element seeds the result. The loop still starts at 0 so that a
    // NaN in that first element is caught too.
    double r = a[0];
    for (long i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (std::isgreater(a[i], r)) r = a[i];
    }
    return r;
}
double np_min(const double *a, long n) {
    // Same contract as np_max: at least one element, the first NaN returned at once, and quiet
    // comparisons that leave the invalid flag alone.
    double r = a[0];
    for (long i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (std::isless(a[i], r)) r = a[i];
    }
    return r;
}

// ---------------------------------------------------------------- basic statistics

py::object max_slope(const Ctx &c, py::object x, py::object y) {
    // Largest of |x[i+1] - x[i]| / (y[i+1] - y[i]). For x = 1, 3, 2 and y = 0, 1, 3 the slopes are
    // 2 and 0.5, so the result is 2. The time step keeps its sign, so descending times give
    // negative slopes.
    auto vx = fast_vec(c, x), vy = fast_vec(c, y);
    // Unequal lengths and series shorter than two go to the plain form, where numpy's own
    // broadcasting and empty-reduction errors decide the outcome.
    if (vx && vy && vx->n == vy->n && vx->n >= 2 && c.own_numpy()) {
        double r = 0;
        FpSection fp;
        {
            py::gil_scoped_release nogil;
            const long n = vx->n;
            for (long i = 0; i + 1 < n; ++i) {
                const double s = std::fabs((*vx)[i + 1] - (*vx)[i]) / ((*vy)[i + 1] - (*vy)[i]);
                if (std::isnan(s)) { r = s; break; }  // numpy's max: NaN wins
                // The first slope seeds r instead of the initial 0; otherwise a series whose
                // slopes are all negative would wrongly return 0.
                if (i == 0 || std::isgreater(s, r)) r = s;
            }
        }
        // Reported only after the inner block has taken the GIL back, because report() calls into
        // Python. A repeated time stamp shows up here as a division by zero.
        fp.report(c, "divide");
        return c.f64(r);
    }
    py::object np = c.np.get(), one = py::int_(1), none = py::none(), minus1 = py::int_(-1);
    py::object dx = sub(item(x, slice(one, none)), item(x, slice(none, minus1)));
    py::object dy = sub(item(y, slice(one, none)), item(y, slice(none, minus1)));
    py::object slope = div(np.attr("abs")(dx), dy);
    return np.attr("max")(slope);
}

// With w = 1/dt**2, the result is mean(w) * span**2 * sum(dx**2 * w) / (var(x) * sum(w) * n**2).
// For x = 0, 1, 0 at y = 0, 1, 2: w is 1, 1, the span squared is 4, the first sum is 2 and the
// variance 2/9, so 8 / 4 = 2.
py::object eta_e(const Ctx &c, py::object x, py::object y) {
    auto vx = fast_vec(c, x), vy = fast_vec(c, y);
    // The native sums replace the built-in sum, so a module-level `sum` that has been rebound to
    // something else sends the call to the plain form.
    if (vx && vy && vx->n == vy->n && vx->n >= 2 && c.sum.get().is(c.builtin_sum) && c.own_numpy()) {
        const long n = vy->n;
        // The squares of the time steps come from numpy's own power (its kernels
        // may round differently from the C library's), the rest is native.
        py::object np = c.np.get();
        auto dy = new_array(n - 1);
        for (long i = 0; i + 1 < n; ++i) dy.mutable_data()[i] = (*vy)[i + 1] - (*vy)[i];
        DArray sq = pykit::as_f64(np.attr("power")(dy, py::int_(2)));
        const double span = py::float_(np.attr("power")(c.f64((*vy)[n - 1] - (*vy)[0]), py::int_(2))).cast<double>();
        // The loop below reads n - 1 elements through a raw pointer, so the length of what power
        // returned is checked before that.
        if (sq.size() != n - 1) pykit::raise(PyExc_ValueError, "power returned the wrong length");
        double r;
        // Built after the numpy calls above, which do their own error reporting; only the native
        // arithmetic below is covered.
        FpSection fp;
        {
            py::gil_scoped_release nogil;
            std::vector<double> w(n - 1);
            for (long i = 0; i + 1 < n; ++i) w[i] = 1.0 / sq.data()[i];
            const double w_mean = kernels::np_mean(w.data(), n - 1);
            const double sigma2 = kernels::np_var(vx->p, n);
            double s1 = 0.0, s2 = 0.0;  // left to right, as the built-in sum adds
            for (long i = 0; i + 1 < n; ++i) {
                const double d = (*vx)[i + 1] - (*vx)[i];
                s1 += d * d * w[i];
            }
            for (long i = 0; i + 1 < n; ++i) s2 += w[i];
            // The square is formed in 64-bit integers, which avoids overflow where long has 32
            // bits, and is converted to double once at the end.
            const double nn = static_cast<double>(static_cast<long long>(n) * n);
            // The grouping follows the plain form's order of multiplication. Regrouping the
            // products would be equal on paper but could change the last bits or overflow at a
            // different point.
            r = ((w_mean * span) * s1) / ((sigma2 * s2) * nn);
        }
        fp.report(c, "eta_e");
        return c.f64(r);
    }
    py::object np = c.np.get(), one = py::int_(1), none = py::none(), minus1 = py::int_(-1),
               two = py::int_(2);
    py::object w = div(py::float_(1.0), np.attr("power")(np.attr("subtract")(item(y, slice(one, none)),
                                                                             item(y, slice(none, minus1))),
                                                         two));
    py::object w_mean = np.attr("mean")(w);
    py::int_ n(py::len(y));
    py::object sigma2 = np.attr("var")(x);
    // Whatever `sum` the module holds now is fetched once and used for both totals.
    py::object sum = c.sum.get();
    py::object s1 = sum(mul(pw(sub(item(x, slice(one, none)), item(x, slice(none, minus1))), two), w));
    py::object s2 = sum(w);
    py::object last = item(y, sub(n, one)), first = item(y, py::int_(0));
    py::object num = mul(mul(w_mean, np.attr("power")(sub(last, first), two)), s1);
    return div(num, mul(mul(sigma2, s2), pw(n, two)));
}

// ---------------------------------------------------------------- periodogram

// Sizes and statistics of one periodogram.
struct Sizes {
    // nout is the number of frequencies returned, nfreqt the least grid size wanted, nfreq that
    // size raised to a power of two, and ndim the length of the workspace.
    long long nout, nfreqt, nfreq, ndim;
};
// For n = 50, ofac = 6, hifac = 100 and macc = 4, nout is 15000 and nfreqt is 120000; doubling
// from 64 stops at nfreq = 131072, so ndim is 262144.
Sizes sizes(long n, double ofac, double hifac, double macc) {
    Sizes s;
    s.nout = py_int(0.5 * ofac * hifac * static_cast<double>(n));
    s.nfreqt = py_int(ofac * hifac * static_cast<double>(n) * macc);
    // Without this cap a huge ofac or hifac could make the doubling below overflow. With it, nfreq
    // is at most 2**40 and ndim at most 2**41.
    if (s.nfreqt > (1LL << 40)) pykit::raise(PyExc_MemoryError, "periodogram grid too large");
    s.nfreq = 64;
    while (s.nfreq < s.nfreqt) s.nfreq *= 2;
    s.ndim = 2 * s.nfreq;
    return s;
}

// The periodogram result from the two transformed workspaces (complex numbers at
// 1..nout) - the power formula and the peak.
py::tuple finish_periodogram(const Ctx &c, py::array_t<double> freq, py::array_t<double> power, long nout,
                             double ofac) {
    const double *pw_ = power.data();
    // The peak search needs at least one power value. A product 0.5 * ofac * hifac * n below 1
    // truncates nout to 0 and ends here.
    if (nout < 1) pykit::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    const long jmax = kernels::np_argmax(pw_, nout);
    const double pmax = pw_[jmax];
    const double expy = std::exp(-pmax);
    // The effective number of independent frequencies. With nout = 15000 and ofac = 6 it is 5000.
    const double effm = 2.0 * static_cast<double>(nout) / ofac;
    double prob = effm * expy;
    // effm * expy approximates 1 - (1 - expy)**effm when it is small, where the full form would
    // lose digits to cancellation. With effm = 5000, a peak of 20 gives about 1e-5 and is kept; a
    // peak of 5 gives about 34, so the full form is used and yields nearly 1. A NaN fails the
    // quiet test and stays NaN.
    if (std::isgreater(prob, 0.01)) prob = 1.0 - std::pow(1.0 - expy, effm);
    // jmax counts from 0 into the returned arrays, so freq[jmax] is the peak frequency;
    // period_feature and harmonics index the tuple in exactly this order.
    return py::make_tuple(freq, power, py::int_(nout), c.numpy.attr("intp")(jmax), c.f64(prob));
}

// Plain interpreter-level form: numpy workspaces, __spread__ called by name for
// every point and grid, numpy's inverse transform.
py::tuple fasper_plain(const Ctx &c, py::object x, py::object y, py::object ofac_o, double ofac, const Sizes &s,
                       long n, py::object macc) {
    py::object np = c.np.get();
    py::object ave = y.attr("mean")();
    // This is the sample variance, divided by n - 1, unlike np.var elsewhere in this code, which
    // divides by n.
    py::object var = div(pw(sub(y, ave), py::int_(2)).attr("sum")(), py::int_(py::len(y) - 1));
    py::object xmin = x.attr("min")(), xmax = x.attr("max")();
    py::object xdif = sub(xmax, xmin);
    py::int_ ndim(s.ndim);
    py::object wk1 = np.attr("zeros")(ndim, py::arg("dtype") = "complex");
    py::object wk2 = np.attr("zeros")(ndim, py::arg("dtype") = "complex");
    // Scales time to workspace cells so that the whole span covers ndim / ofac of them; the rest
    // stays zero, which is what makes the frequency grid finer than 1 / span.
    py::object fac = div(ndim, mul(xdif, ofac_o));
    py::object ck = mod(mul(sub(x, xmin), fac), ndim);
    py::object ckk = mod(mul(py::float_(2.0), ck), ndim);
    py::float_ one(1.0);
    for (long j = 0; j < n; ++j) {
        // __spread__ works by changing the workspace in place; its return value is ignored. The
        // first grid gets the values with their mean removed.
        c.spread(sub(item(y, j), ave), wk1, ndim, item(ck, j), macc);
        // The second grid gets ones at doubled positions. Its transform therefore gives sums of
        // cosines and sines at twice each frequency, which the power formula needs for its time
        // offset.
        c.spread(one, wk2, ndim, item(ckk, j), macc);
    }
    py::object fft = np.attr("fft").attr("ifft");
    // numpy's inverse transform divides by the length. Multiplying it back gives the unscaled sum
    // that ls_power works with.
    wk1 = mul(fft(wk1), py::int_(py::len(wk1)));
    wk2 = mul(fft(wk2), py::int_(py::len(wk2)));
    // Skips element 0, the zero frequency. Element k + 1 of the transform then becomes frequency
    // (k + 1) * df at index k.
    py::object keep = slice(py::int_(1), py::int_(s.nout + 1));
    auto w1 = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(item(wk1, keep));
    auto w2 = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(item(wk2, keep));
    if (!w1 || !w2) throw py::error_already_set();
    const double df = 1.0 / (py::float_(xdif).cast<double>() * ofac);
    const double nn = static_cast<double>(n), two_var = 2.0 * py::float_(var).cast<double>();
    // A slice past the end of the workspace is silently shorter than asked, so the length actually
    // obtained replaces nout from here on.
    const long nout = static_cast<long>(std::min<py::ssize_t>(w1.size(), w2.size()));
    auto freq = new_array(nout), power = new_array(nout);
    const std::complex<double> *a = w1.data(), *b = w2.data();
    double *f = freq.mutable_data(), *p = power.mutable_data();
    FpSection fp;
    for (long k = 0; k < nout; ++k) {
        f[k] = df * (static_cast<double>(k) + 1.0);
        p[k] = kernels::ls_power(a[k].real(), a[k].imag(), b[k].real(), b[k].imag(), nn, two_var);
    }
    fp.report(c, "__fasper__");
    return finish_periodogram(c, freq, power, nout, ofac);
}

py::tuple fasper(const Ctx &c, py::object x, py::object y, py::object ofac_o, py::object hifac_o,
                 py::object macc_o) {
    const long n = static_cast<long>(py::len(x));
    // Compared before the sizes are computed and before either path starts, so both paths can rely
    // on equal lengths.
    if (static_cast<size_t>(n) != py::len(y)) c.cat.raise(PyExc_ValueError, "QUORELTSLIBS0024E");
    const double ofac = py::float_(ofac_o).cast<double>(), hifac = py::float_(hifac_o).cast<double>();
    const double macc_d = py::float_(macc_o).cast<double>();
    const Sizes s = sizes(n, ofac, hifac, macc_d);

    auto vx = fast_vec(c, x), vy = fast_vec(c, y);
    const bool own_spread = c.spread.get().is(c.own_spread);
    // An exact int is required, so a bool or float macc takes the plain path. The range 1 to 10
    // matches the positive entries of the factorial table in spread_call.
    const bool int_macc = PyLong_CheckExact(macc_o.ptr()) && macc_d >= 1.0 && macc_d <= 10.0;
    // One failed condition sends the whole call to the plain form; the two are never mixed. The
    // test on nout keeps the wanted frequencies within the lower half of the transform.
    if (!(own_spread && vx && vy && int_macc && s.nout >= 1 && s.nout <= s.nfreq && c.own_numpy())) {
        if (n == 0)
            pykit::raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
        return fasper_plain(c, x, y, ofac_o, ofac, s, n, macc_o);
    }
    if (n == 0) pykit::raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");

    kernels::Periodogram pg;
    pg.n = n;
    pg.nout = static_cast<long>(s.nout);
    pg.ndim = static_cast<long>(s.ndim);
    const int macc = static_cast<int>(macc_d);
    std::vector<double> ck(n), ckk(n);
    auto freq = new_array(pg.nout), power = new_array(pg.nout);
    // Index of the first point whose position is unusable, or -1. The loop can't raise a Python
    // error without the GIL, so it only records the index.
    long bad = -1;
    FpSection fp;
    // Plans are made here, under the interpreter lock: FFTW's planner is not re-entrant.
    fftw_plan plan = kernels::r2c_plan(kernels::subgrid_size(pg.ndim, pg.nout));
    {
        py::gil_scoped_release nogil;
        pg.ave = kernels::np_mean(vy->p, n);
        const double ave = pg.ave;
        const double *v = vy->p;
        // np_sum takes a function of the index, so the squares are added in numpy's pairwise order
        // without a temporary array.
        pg.var = kernels::np_sum([v, ave](std::ptrdiff_t i) { double d = v[i] - ave; return d * d; }, n) /
                 static_cast<double>(n - 1);
        const double xmin = np_min(vx->p, n), xmax = np_max(vx->p, n), xdif = xmax - xmin;
        // With ndim = 262144, a span of 100 and ofac = 6, fac is about 436.9: a point 10 after the
        // first lands at cell 4369.07, and at 8738.13 on the doubled grid. A zero span gives
        // infinity here and then NaN at 0 * infinity.
        const double fac = static_cast<double>(pg.ndim) / (xdif * ofac);
        const double nd = static_cast<double>(pg.ndim);
        for (long j = 0; j < n; ++j) {
            ck[j] = np_mod(((*vx)[j] - xmin) * fac, nd);
            ckk[j] = np_mod(2.0 * ck[j], nd);
            // Written as a negated range test so that NaN, for which each comparison is false,
            // counts as bad too.
            if (bad < 0 && !(std::isgreaterequal(ck[j], 0.0) && std::isless(ck[j], nd) &&
                              std::isgreaterequal(ckk[j], 0.0) && std::isless(ckk[j], nd)))
                bad = j;
        }
        pg.df = 1.0 / (xdif * ofac);
        // Skipped when a position is bad, since the kernel turns positions into cell indices. freq
        // and power then stay unwritten, and the code after the block has to throw before they are
        // returned.
        if (bad < 0) kernels::lomb_scargle(pg, vy->p, ck.data(), ckk.data(), macc, plan, freq.mutable_data(),
                                           power.mutable_data());
    }
    // Comes before the error below, so the warning for the division that caused a bad position is
    // still issued.
    fp.report(c, "__fasper__");
    if (bad >= 0) {
        // Positions are NaN here (an empty time span or non-finite times): the
        // first such point fails in its conversion to a cell index.
        py_int(std::isnan(ck[bad]) ? ck[bad] : ckk[bad]);
        // Reached only when the conversion above succeeded, that is when the position is a finite
        // number outside the grid.
        pykit::raise(PyExc_IndexError, "cell position out of range");
    }
    return finish_periodogram(c, freq, power, pg.nout, ofac);
}

// __spread__ called by name: y into the complex workspace yy at position x.
void spread_call(const Ctx &c, py::object y, py::object yy, py::object n_o, py::object x_o, py::object m_o) {
    // Entry k holds (k - 1)! for k from 1 to 10, the starting denominator for k interpolation
    // cells. Entry 0 is only a placeholder.
    static const long nfac[11] = {0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};
    if (py::float_(m_o).cast<double>() > 10.0) c.cat.raise(PyExc_ValueError, "QUORELTSLIBS0025E");
    const double x = py::float_(x_o).cast<double>();
    const long long ix = py_int(x);
    // yy[j] += v with the workspace's own indexing (negative indices count from the end).
    auto add_to = [&](long long j, double v) {
        py::int_ key(j);
        py::object cur = item(yy, key);
        if (PyObject_SetItem(yy.ptr(), key.ptr(), add(cur, py::float_(v)).ptr()) < 0) throw py::error_already_set();
    };
    // A position exactly on a cell needs no interpolation. Here y is added as the object it is, so
    // its own type takes part in the addition; the path below converts it to a double.
    if (x == static_cast<double>(ix)) {
        py::int_ key(ix);
        py::object cur = item(yy, key);
        if (PyObject_SetItem(yy.ptr(), key.ptr(), add(cur, y).ptr()) < 0) throw py::error_already_set();
        return;
    }
    const long long n = py::int_(n_o).cast<long long>();
    // m has to behave as an index, so a float such as 4.0 is refused with the interpreter's
    // message for a bad list index. A whole-number x has returned before this check.
    const long long m = py::int_(py::reinterpret_steal<py::object>([&] {
        PyObject *r = PyNumber_Index(m_o.ptr());
        if (!r) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s",
                         Py_TYPE(m_o.ptr())->tp_name);
            throw py::error_already_set();
        }
        return r;
    }())).cast<long long>();
    const double yv = py::float_(y).cast<double>();
    // Lowest of the m cells centred on x, clamped so that ilo is at least 1 and the last cell at
    // most n - 1. For x = 10.3, m = 4 and n = 64, 9.3 truncates to 9, so the cells are 9 to 12.
    long long ilo = py_int(x - 0.5 * static_cast<double>(m) + 1.0);
    ilo = std::min(std::max(ilo, 1LL), n - m);
    const long long ihi = ilo + m - 1;
    // Accepts the indices a Python list of 11 entries would, negative ones included; the next line
    // maps -1 to entry 10.
    if (m < -11 || m > 10) pykit::raise(PyExc_IndexError, "list index out of range");
    double nden = static_cast<double>(nfac[m < 0 ? m + 11 : m]);
    // fac becomes the product of the distances from x to all m cells. In the example it is 1.3 *
    // 0.3 * -0.7 * -1.7 = 0.4641. Dividing by one distance removes that cell's factor, and no
    // distance is zero because x isn't a whole number.
    double fac = x - static_cast<double>(ilo);
    for (long long j = ilo + 1; j <= ihi; ++j) fac *= x - static_cast<double>(j);
    // Top cell first, with (m - 1)! as its denominator: 0.4641 / (6 * -1.7) = -0.0455 for cell 12.
    add_to(ihi, yv * fac / (nden * (x - static_cast<double>(ihi))));
    for (long long j = ihi - 1; j >= ilo; --j) {
        // Steps the denominator from one cell to the next without recomputing factorials. In the
        // example it runs 6, -2, 2, -6 for cells 12 to 9, giving weights -0.0455, 0.3315, 0.7735
        // and -0.0595, which add up to 1. The loop has to run downward for this.
        nden = (nden / static_cast<double>(j + 1 - ilo)) * static_cast<double>(j - ihi);
        add_to(j, yv * fac / (nden * (x - static_cast<double>(j))));
    }
}

// ---------------------------------------------------------------- periodogram features

enum class PF { ls, prob, cs, eta };

// Finds the peak of the periodogram, then either returns a value taken from it or folds the series
// on the peak's period and measures the folded curve.
py::object period_feature(const Ctx &c, py::object x, py::object y, py::object ofac, PF which) {
    x = c.check(x);
    y = c.check(y);
    // The arguments are swapped on purpose: here x is the magnitude and y the time, while
    // __fasper__ takes time first.
    auto res = unpack(c.fasper(y, x, ofac, py::float_(100.0)), 5);
    if (which == PF::prob) return res[4];
    // Despite its name this is the peak frequency, freq[jmax]; its reciprocal on the next line is
    // the period.
    py::object period = item(res[0], res[3]);
    py::object t = div(py::float_(1.0), period);
    if (which == PF::ls) return t;

    py::object np = c.np.get();
    auto vx = fast_vec(c, x), vy = fast_vec(c, y);
    // A numpy float64 scalar passes PyFloat_Check because it derives from float. A replaced
    // __fasper__ that yields another type, such as an array, goes to the plain form.
    if (vx && vy && vx->n == vy->n && vx->n >= 1 && PyFloat_Check(t.ptr()) && c.own_numpy()) {
        const long n = vx->n;
        // The fold uses twice the period, so phases are (y mod 2t) / 2t. With t = 2, a time of 5
        // gives 5 mod 4 = 1 and phase 0.25.
        const double tt = 2.0 * t.cast<double>();
        auto new_time = new_array(n);
        {
            // This section has its own scope so that it is reported before argsort runs and before
            // the next section clears the flags.
            FpSection fp;
            {
                py::gil_scoped_release nogil;
                double *nt = new_time.mutable_data();
                for (long i = 0; i < n; ++i) nt[i] = np_mod((*vy)[i], tt) / tt;
            }
            fp.report(c, "remainder");
        }
        // The indices are converted to 64-bit integers so the loop below can read them through a
        // plain pointer whatever integer type argsort returned.
        auto order = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(
            np.attr("argsort")(new_time));
        if (!order) throw py::error_already_set();
        double r;
        FpSection fp;
        {
            py::gil_scoped_release nogil;
            std::vector<double> f(n);
            const long long *o = order.data();
            for (long i = 0; i < n; ++i) f[i] = (*vx)[o[i]];
            const double nn = static_cast<double>(n);
            if (which == PF::cs) {
                // Range of the cumulative sum of deviations, scaled by n * sigma. For a folded
                // series 1, 3 the mean is 2 and sigma 1, the running sums -1, 0 become -0.5, 0,
                // and the result is 0.5.
                const double sigma = std::sqrt(kernels::np_var(f.data(), n));
                const double m = kernels::np_mean(f.data(), n);
                const double scale = nn * sigma;
                double run = 0.0, hi = 0.0, lo = 0.0;
                bool has_nan = false;
                for (long i = 0; i < n; ++i) {
                    run = i == 0 ? f[0] - m : run + (f[i] - m);  // cumsum
                    const double s = run * 1.0 / scale;
                    // Only noted, because quiet comparisons would skip a NaN and leave a plausible
                    // but wrong range; the result is set to NaN after the loop.
                    if (std::isnan(s)) has_nan = true;
                    if (i == 0) {
                        hi = lo = s;
                    } else {
                        if (std::isgreater(s, hi)) hi = s;
                        if (std::isless(s, lo)) lo = s;
                    }
                }
                r = has_nan ? std::nan("") : hi - lo;
            } else {
                // Sum of squared steps over (n - 1) * variance. For a folded series 1, 3, 2 the
                // variance is 2/3 and the squares add up to 5, so the result is 0.75 * 5 = 3.75.
                const double sigma2 = kernels::np_var(f.data(), n);
                // This pointer hides the FpSection of the same name until the branch ends; the
                // report after the block uses the section again.
                const double *fp = f.data();
                const double s = kernels::np_sum(
                    [fp](std::ptrdiff_t i) { return std::pow(fp[i + 1] - fp[i], 2.0); }, n - 1);
                r = 1.0 / ((nn - 1.0) * sigma2) * s;
            }
        }
        fp.report(c, which == PF::cs ? "psi_cs" : "psi_eta");
        return c.f64(r);
    }
    // plain form
    py::object two_t = mul(py::int_(2), t);
    py::object new_time = div(np.attr("mod")(y, two_t), two_t);
    py::object folded = item(x, np.attr("argsort")(new_time));
    py::int_ n(py::len(folded));
    if (which == PF::cs) {
        py::object sigma = np.attr("std")(folded);
        py::object m = np.attr("mean")(folded);
        py::object s = div(mul(np.attr("cumsum")(sub(folded, m)), py::float_(1.0)), mul(n, sigma));
        return sub(np.attr("max")(s), np.attr("min")(s));
    }
    py::object sigma2 = np.attr("var")(folded);
    py::object one = py::int_(1), none = py::none(), minus1 = py::int_(-1);
    py::object d = sub(item(folded, slice(one, none)), item(folded, slice(none, minus1)));
    py::object total = np.attr("sum")(np.attr("power")(d, py::int_(2)));
    return mul(div(py::float_(1.0), mul(sub(n, one), sigma2)), total);
}

// ---------------------------------------------------------------- harmonics

// a*sin(w*t) + b*cos(w*t) + c over t, with w = (2*pi)*freq.  sin and cos are
// numpy's: the fits then see exactly the values the numpy form computes.
py::array_t<double> harmonic(py::handle np, const DArray &t, double a, double b, double c0, double freq) {
    const long n = static_cast<long>(t.size());
    auto ang = new_array(n);
    const double w = 2.0 * M_PI * freq;
    for (long i = 0; i < n; ++i) ang.mutable_data()[i] = w * t.data()[i];
    DArray sn = pykit::as_f64(np.attr("sin")(ang)), cs = pykit::as_f64(np.attr("cos")(ang));
    // The loop below reads both results through raw pointers for n elements, so a replaced sin or
    // cos that returns another length has to be stopped here.
    if (sn.size() != n || cs.size() != n) pykit::raise(PyExc_ValueError, "sin/cos returned the wrong length");
    double *o = ang.mutable_data();  // reused for the result
    for (long i = 0; i < n; ++i) o[i] = a * sn.data()[i] + b * cs.data()[i] + c0;
    return ang;
}

// Three rounds of the same step: find the strongest frequency in the residual, fit its first four
// multiples, and subtract the fits. Returns amplitudes, phases and relative phases, each as three
// rows of four.
py::object harmonics(const CtxP &cp, const pykit::Maker &func_maker, py::object x, py::object y) {
    const Ctx &c = *cp;
    py::object np = c.np.get();
    // t = y - min(y), in float64
    DArray t = pykit::as_f64(sub(y, np.attr("min")(y)));
    // r is the residual. It starts as the caller's own x and is replaced by a new array after each
    // pass.
    py::object r = x;
    py::list a1, ph, scaled;
    for (int pass = 0; pass < 3; ++pass) {
        auto res = unpack(c.fasper(t, r, py::float_(6.0), py::float_(100.0)), 5);
        const double f = py::float_(item(res[0], res[3])).cast<double>();
        py::list a_temp, ph_temp;
        double popts[4][3];
        for (int k = 1; k <= 4; ++k) {
            const double freq = static_cast<double>(k) * f;
            // cp and freq are captured by value, so the callable stays valid on its own, even if
            // the fitting routine keeps it after this iteration.
            py::object func = func_maker([cp, freq](py::object xs, py::object a, py::object b, py::object c0) {
                return harmonic(cp->np.get(), pykit::as_f64(xs), py::float_(a).cast<double>(), py::float_(b).cast<double>(),
                                py::float_(c0).cast<double>(), freq);
            });
            // The four fits of a pass all see the same residual. Subtracting after each fit would
            // change the later ones, so popts stores the coefficients until the loop is done.
            auto fit = unpack(c.curve_fit(func, t, r), 2);
            py::object popt = fit[0];
            const double a = py::float_(item(popt, 0)).cast<double>();
            const double b = py::float_(item(popt, 1)).cast<double>();
            popts[k - 1][0] = a;
            popts[k - 1][1] = b;
            popts[k - 1][2] = py::float_(item(popt, 2)).cast<double>();
            // Amplitude and phase of a*sin + b*cos: a = 3 and b = 4 give amplitude 5 and phase
            // arctan(4/3), about 0.927.
            a_temp.append(c.f64(std::sqrt(std::pow(a, 2.0) + std::pow(b, 2.0))));
            // Covers just the one native division, so a fitted a of exactly 0 is reported as numpy
            // would report it. The quotient is then infinite or NaN and goes on to arctan.
            FpSection fp;
            const double q = b / a;
            fp.report(c, "scalar divide");
            ph_temp.append(np.attr("arctan")(c.f64(q)));
        }
        a1.append(a_temp);
        ph.append(ph_temp);
        // subtract the four fitted curves, offsets included
        DArray rv = pykit::as_f64(r);
        // A fresh copy is needed because r may still be the caller's array on the first pass, and
        // the subtraction below works in place.
        auto nr = new_array(static_cast<long>(rv.size()));
        std::copy(rv.data(), rv.data() + rv.size(), nr.mutable_data());
        for (int k = 1; k <= 4; ++k) {
            DArray h = harmonic(np, t, popts[k - 1][0], popts[k - 1][1], popts[k - 1][2], static_cast<double>(k) * f);
            if (h.size() != nr.size()) pykit::raise(PyExc_ValueError, "operands could not be broadcast together");
            double *o = nr.mutable_data();
            for (py::ssize_t i = 0; i < nr.size(); ++i) o[i] = o[i] - h.data()[i];
        }
        r = nr;
    }
    for (int pass = 0; pass < 3; ++pass) {
        py::list row = ph[pass];
        auto arr = new_array(4);
        // Phases are given relative to the first harmonic of the same pass, so a row starting 0.5,
        // 0.9 becomes 0, 0.4.
        const double p0 = row[0].cast<double>();
        for (int k = 0; k < 4; ++k) arr.mutable_data()[k] = row[k].cast<double>() - p0;
        scaled.append(arr);
    }
    return py::make_tuple(a1, ph, scaled);
}

// ---------------------------------------------------------------- structure function

// Least-squares slope of b against a, as polyfit(a, b, 1)[0] gives it for finite data.
double line_slope(const std::vector<double> &a, const std::vector<double> &b) {
    // Needs at least two points, which the caller checks. For a = 0, 1, 2 and b = 1, 3, 5 the
    // means are 1 and 3, sxy is 4 and sxx is 2, so the slope is 2.
    const long n = static_cast<long>(a.size());
    double ma = 0, mb = 0;
    for (long i = 0; i < n; ++i) { ma += a[i]; mb += b[i]; }
    ma /= n;
    mb /= n;
    double sxy = 0, sxx = 0;
    for (long i = 0; i < n; ++i) {
        sxy += (a[i] - ma) * (b[i] - mb);
        sxx += (a[i] - ma) * (a[i] - ma);
    }
    return sxy / sxx;
}

// Plain form of the lags, trimming, logarithms and fits, through `np`.
py::object structure_plain(py::object np, py::object mag_int, long NSF, long NP) {
    // Lags run from 1 to NSF - 1 and are stored at lag - 1, so the last slot of each array stays 0
    // and trim_zeros takes it off later.
    py::object sf[3] = {np.attr("zeros")(NSF), np.attr("zeros")(NSF), np.attr("zeros")(NSF)};
    py::object absf = np.attr("abs"), power = np.attr("power"), mean = np.attr("mean");
    for (long tau = 1; tau < NSF; ++tau) {
        py::object d = sub(item(mag_int, slice(py::int_(0), py::int_(NP - tau))),
                           item(mag_int, slice(py::int_(tau), py::int_(NP))));
        py::int_ slot(tau - 1);
        sf[0][slot] = mean(power(absf(d), 1.0));
        sf[1][slot] = mean(absf(power(absf(d), 2.0)));
        sf[2][slot] = mean(absf(power(absf(d), 3.0)));
    }
    py::object lg[3];
    for (int o = 0; o < 3; ++o) lg[o] = np.attr("log10")(np.attr("trim_zeros")(sf[o]));
    py::object polyfit = np.attr("polyfit");
    py::int_ one(1);
    // The polynomial's first coefficient is the slope. The order of arguments matters: m21 is the
    // log of order 2 fitted against the log of order 1.
    py::object m21 = unpack(polyfit(lg[0], lg[1], one), 2)[0];
    py::object m31 = unpack(polyfit(lg[0], lg[2], one), 2)[0];
    py::object m32 = unpack(polyfit(lg[1], lg[2], one), 2)[0];
    return py::make_tuple(m21, m31, m32);
}

// Resamples the series on 100 evenly spaced times, averages the absolute differences at each lag
// to the powers 1, 2 and 3, and returns the slopes between the logarithms of those averages.
py::object structure(const Ctx &c, py::object x, py::object y) {
    constexpr long NSF = 100, NP = 100;
    py::object np = c.np.get();
    // interp1d takes the abscissa first, so the time array y comes before the values x. The grid
    // below runs from the smallest to the largest time and so stays inside the interpolated range.
    py::object interp = c.interp1d(y, x);
    py::object time_int = np.attr("linspace")(np.attr("min")(y), np.attr("max")(y), py::int_(NP));
    py::object mag_int = interp(time_int);
    if (!c.own_numpy()) return structure_plain(np, mag_int, NSF, NP);
    DArray mag = pykit::as_f64(mag_int);
    // The lag loop reads up to m[99] through a raw pointer, so a replaced interp1d with another
    // output length must not get past this line.
    if (mag.size() != NP) pykit::raise(PyExc_ValueError, "interpolated series has the wrong length");
    std::vector<double> sf[3];
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        const double *m = mag.data();
        for (auto &v : sf) v.assign(NSF, 0.0);
        double d[NP];
        for (long tau = 1; tau < NSF; ++tau) {
            // The number of pairs shrinks from 99 at lag 1 to a single pair at lag 99, so k is at
            // least 1 and the division by it is defined.
            const long k = NP - tau;
            for (long i = 0; i < k; ++i) d[i] = std::fabs(m[i] - m[i + tau]);
            sf[0][tau - 1] = kernels::np_sum([&](std::ptrdiff_t i) { return std::pow(d[i], 1.0); }, k) / k;
            sf[1][tau - 1] =
                kernels::np_sum([&](std::ptrdiff_t i) { return std::fabs(std::pow(d[i], 2.0)); }, k) / k;
            sf[2][tau - 1] =
                kernels::np_sum([&](std::ptrdiff_t i) { return std::fabs(std::pow(d[i], 3.0)); }, k) / k;
        }
    }
    // trim_zeros (both ends), then log10
    std::vector<double> lg[3];
    bool finite = true;
    for (int o = 0; o < 3; ++o) {
        // Each order is trimmed on its own. A zero between nonzero values stays, gives minus
        // infinity in the logarithm and clears `finite`. A constant series is zero throughout and
        // leaves all three lists empty.
        long first = 0, last = NSF;
        while (first < NSF && sf[o][first] == 0.0) ++first;
        while (last > first && sf[o][last - 1] == 0.0) --last;
        for (long i = first; i < last; ++i) {
            const double v = std::log10(sf[o][i]);
            if (!std::isfinite(v)) finite = false;
            lg[o].push_back(v);
        }
    }
    // Covers the averages and the logarithms together, and has to come before the polyfit calls
    // below, which run other floating-point code.
    fp.report(c, "__structure_function__");
    // The lengths can differ because a tiny difference may underflow to zero in a higher power:
    // 1e-120 is nonzero, but its cube is 0 and may be trimmed.
    const bool same = lg[0].size() == lg[1].size() && lg[1].size() == lg[2].size();
    if (finite && same && lg[0].size() >= 2) {
        return py::make_tuple(c.f64(line_slope(lg[0], lg[1])), c.f64(line_slope(lg[0], lg[2])),
                              c.f64(line_slope(lg[1], lg[2])));
    }
    // empty or non-finite: numpy's own fit, with its own outcome
    auto arr = [](const std::vector<double> &v) {
        auto a = new_array(static_cast<long>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    py::object polyfit = np.attr("polyfit");
    py::int_ one(1);
    py::object m21 = item(polyfit(arr(lg[0]), arr(lg[1]), one), 0);
    py::object m31 = item(polyfit(arr(lg[0]), arr(lg[2]), one), 0);
    py::object m32 = item(polyfit(arr(lg[1]), arr(lg[2]), one), 0);
    return py::make_tuple(m21, m31, m32);
}

}  // namespace

PYKIT_MODULE(pairwise_features, m) {
    m.attr("__doc__") = "\n:synopsis: Functions for feature extraction.\n";
    py::module_ numpy = py::module_::import("numpy");
    // The library names are set as module attributes because the functions look them up there at
    // call time; replacing one of these attributes is what redirects a call.
    m.attr("np") = numpy;
    m.attr("linregress") = py::module_::import("scipy.stats").attr("linregress");
    m.attr("curve_fit") = py::module_::import("scipy.optimize").attr("curve_fit");
    m.attr("interp1d") = py::module_::import("scipy.interpolate").attr("interp1d");
    m.attr("cov") = numpy.attr("cov");
    m.attr("corrcoef") = numpy.attr("corrcoef");
    m.attr("check_single_dimensional_array") =
        py::module_::import("quorel_ts_libs.velk.transformers.utils.feature_engineering_utils")
            .attr("check_single_dimensional_array");
    m.attr("Messages") = py::module_::import("quorel_ts_libs.utils.messages.messages").attr("Messages");

    // The function objects each hold a copy of this shared pointer, so the context lives as long
    // as any of them does. The fields below can still be filled after the copies are made.
    auto cp = std::make_shared<Ctx>(m);
    cp->numpy = numpy;
    cp->ndarray = numpy.attr("ndarray");
    cp->float64 = numpy.attr("float64");
    cp->builtin_sum = py::module_::import("builtins").attr("sum");
    const py::object ofac_default = py::float_(6.0), macc_default = py::int_(4);
    auto X = py::arg("x"), Y = py::arg("y");

    pykit::def(m, "covariance", [cp](py::object x, py::object y) {
        x = cp->check(x);
        y = cp->check(y);
        // cov returns a 2 by 2 matrix with the variances on the diagonal; element [0][1] is the
        // covariance of x with y.
        return item(item(cp->cov(x, y), 0), 1);
    }, X, Y, py::doc(doc("Computes covariance.", 'A').c_str()));
    pykit::def(m, "correlation", [cp](py::object x, py::object y) {
        x = cp->check(x);
        y = cp->check(y);
        return item(item(cp->corrcoef(x, y), 0), 1);
    }, X, Y, py::doc(doc("Computes correlation.", 'A').c_str()));
    pykit::def(m, "max_slope", [cp](py::object x, py::object y) {
        x = cp->check(x);
        y = cp->check(y);
        return max_slope(*cp, x, y);
    }, X, Y, py::doc(doc("Computes max slope of x and y.", 'B').c_str()));
    pykit::def(m, "linear_trend", [cp](py::object x, py::object y) {
        x = cp->check(x);
        y = cp->check(y);
        // Time y is the independent variable, so it goes first. Element 0 of the result is the
        // slope.
        return item(cp->linregress(y, x), 0);
    }, X, Y, py::doc(doc("Computes linear trend of x and y.", 'B').c_str()));
    pykit::def(m, "eta_e", [cp](py::object x, py::object y) {
        x = cp->check(x);
        y = cp->check(y);
        return eta_e(*cp, x, y);
    }, X, Y, py::doc(doc("Computes eta_e.", 'B').c_str()));

    const std::pair<const char *, PF> periods[] = {{"period_ls", PF::ls}, {"period_prob", PF::prob},
                                                   {"psi_cs", PF::cs}, {"psi_eta", PF::eta}};
    // Indexed together with the table above, so both have to keep the same order.
    const char *period_docs[] = {"Computes period ls.", "Computes period probablitiy.", "Computes psi cs.",
                                 "Computes psi eta."};
    for (int i = 0; i < 4; ++i) {
        // Copied into a local so that the lambda captures the value and not the loop's state.
        const PF which = periods[i].second;
        pykit::def(m, periods[i].first, [cp, which](py::object x, py::object y, py::object ofac) {
            return period_feature(*cp, x, y, ofac, which);
        }, X, Y, py::arg("ofac") = ofac_default, py::doc(doc(period_docs[i], 'C').c_str()));
    }

    // curve_fit gets no starting guess, so it counts the parameters to fit from the callable's
    // signature; the named arguments after x are what tell it there are three.
    pykit::Maker func_maker(m, "__cal_freq_harmonics_amplitude__.<locals>.yfunc.<locals>.func", py::arg("x"),
                            py::arg("a"), py::arg("b"), py::arg("c"));
    pykit::def(m, "__cal_freq_harmonics_amplitude__", [cp, func_maker](py::object x, py::object y) {
        return harmonics(cp, func_maker, x, y);
    }, X, Y);
    for (int kind = 0; kind < 2; ++kind)
        for (int pass = 1; pass <= 3; ++pass)
            for (int h = 0; h < 4; ++h) {
                // Builds 24 names. For example freq2_harmonics_rel_phase_3 has pass = 2 and h = 3
                // and reads res[2][1][3]: passes count from 1 in the name, harmonics from 0.
                std::string name = "freq" + std::to_string(pass) +
                                   (kind == 0 ? "_harmonics_amplitude_" : "_harmonics_rel_phase_") +
                                   std::to_string(h);
                // 0 selects the amplitudes and 2 the relative phases in the tuple from
                // harmonics(); element 1, the raw phases, has no function in this loop.
                const int pick = kind == 0 ? 0 : 2;
                pykit::def(m, name.c_str(), [cp, pick, pass, h](py::object x, py::object y) {
                    x = cp->check(x);
                    y = cp->check(y);
                    // Each call repeats all three passes with their twelve fits to return one
                    // number; nothing is kept between calls.
                    auto res = unpack(cp->harmonics(x, y), 3);
                    return item(item(res[pick], pass - 1), h);
                }, X, Y, py::doc(doc("Computes " + name + ".", 'B').c_str()));
            }

    // Registered without the dimension check: the three index functions below check their inputs
    // before they call it by name.
    pykit::def(m, "__structure_function__", [cp](py::object x, py::object y) { return structure(*cp, x, y); },
               X, Y);
    // The order has to match the tuple (m21, m31, m32) built by structure(), because the loop uses
    // the same index for both.
    const char *sf_names[] = {"structure_function_index_21", "structure_function_index_31",
                              "structure_function_index_32"};
    for (int i = 0; i < 3; ++i) {
        pykit::def(m, sf_names[i], [cp, i](py::object x, py::object y) {
            x = cp->check(x);
            y = cp->check(y);
            auto res = unpack(cp->structure(x, y), 3);
            return res[i];
        }, X, Y, py::doc(doc(std::string("Computes ") + sf_names[i] + ".", 'B').c_str()));
    }

    // The default macc is a Python int, as the fast path requires; ofac and hifac have no default
    // here and must be passed.
    pykit::def(m, "__fasper__", [cp](py::object x, py::object y, py::object ofac, py::object hifac,
                                     py::object macc) { return fasper(*cp, x, y, ofac, hifac, macc); },
               py::arg("x"), py::arg("y"), py::arg("ofac"), py::arg("hifac"), py::arg("macc") = macc_default,
               py::doc(" "));
    // Keeps the function object just created, so that fasper can tell by identity whether the
    // module still holds it. Until this assignment is made, that comparison can't succeed.
    cp->own_spread = pykit::def(m, "__spread__", [cp](py::object y, py::object yy, py::object n, py::object x,
                                                      py::object mm) { spread_call(*cp, y, yy, n, x, mm); },
                                py::arg("y"), py::arg("yy"), py::arg("n"), py::arg("x"), py::arg("m"),
                                py::doc(" "));
}
