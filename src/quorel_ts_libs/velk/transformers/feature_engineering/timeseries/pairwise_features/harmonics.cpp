// Harmonic decomposition (__cal_freq_harmonics_amplitude__): three passes, each
// taking the fundamental of the periodogram of what is left of the series, fitting
// four harmonics of it and subtracting them; and the 24 features that pick one
// amplitude or relative phase of it.
//
// Design notes
// - The 24 features of one series each run the same decomposition.  A small memo
//   of the last decompositions (memo.hpp) keyed by the contents, dtype and shape
//   of x and y gives a repeated one its earlier result, as new objects.
// - The memo is used only while every name the decomposition reads (np,
//   __fasper__, __spread__, curve_fit) still holds the module's own object and
//   the numpy functions it calls (min, pi, sin, cos, sqrt, arctan, array) are
//   still numpy's own, and only for one-dimensional float64 or int64 arrays of
//   finite values far from overflow; anything else runs as it always does.
// - Only a decomposition that raised nothing and warned nothing is kept.  Its
//   warnings can come from the native sections (each report counted per thread)
//   and from curve_fit, which warns exactly when it cannot estimate the
//   covariance (and then gives one that is not finite).  On the inputs the memo
//   takes, numpy's own operations here have nothing to warn about.
// - The first pass's periodogram is that of the periodogram features: its peak
//   comes through their memo (periodogram.cpp).
#include "features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace features {
namespace {

// a*sin(w*t) + b*cos(w*t) + c over t, with w = (2*pi)*freq.  sin and cos are
// numpy's: the fits then see exactly the values the numpy form computes.
py::array_t<double> harmonic(py::handle np, const DArray &t, double a, double b, double c, double freq) {
    const long n = static_cast<long>(t.size());
    auto ang = new_array(n);
    const double w = 2.0 * M_PI * freq;
    for (long i = 0; i < n; ++i) ang.mutable_data()[i] = w * t.data()[i];
    DArray sn = pykit::as_f64(np.attr("sin")(ang)), cs = pykit::as_f64(np.attr("cos")(ang));
    if (sn.size() != n || cs.size() != n) pykit::raise(PyExc_ValueError, "sin/cos returned the wrong length");
    double *o = ang.mutable_data();  // reused for the result
    for (long i = 0; i < n; ++i) o[i] = a * sn.data()[i] + b * cs.data()[i] + c;
    return ang;
}

struct Harmonics {
    Refs r;
    pykit::Maker func;  // the curve handed to the fit, "...<locals>.func"
    // numpy's own functions the decomposition calls, by name, as numpy held them at load
    std::vector<std::pair<py::str, py::object>> numpy_own;
};

// One pass's fit of harmonic k: (a, b, c), and the amplitude and phase it gives.
struct Fit {
    double a, b, c;
};
// `clean` turns false when curve_fit could not estimate the covariance (it warned).
Fit fit_harmonic(const Harmonics &h, const DArray &t, py::handle residual, double freq, py::list amplitudes,
                 py::list phases, bool &clean) {
    const Refs &r = h.r;
    py::object func = h.func([np = r.np, freq](py::object xs, py::object a, py::object b, py::object c) {
        return harmonic(np.get(), pykit::as_f64(xs), py::float_(a).cast<double>(), py::float_(b).cast<double>(),
                        py::float_(c).cast<double>(), freq);
    });
    auto [popt, pcov] = pykit::unpack2(r.curve_fit(func, t, residual));
    if (clean) {
        DArray cov = pykit::as_f64(pcov);
        clean = std::all_of(cov.data(), cov.data() + cov.size(), [](double v) { return std::isfinite(v); });
    }
    Fit fit{py::float_(at(popt, 0)).cast<double>(), py::float_(at(popt, 1)).cast<double>(),
            py::float_(at(popt, 2)).cast<double>()};
    // sqrt(a ** 2 + b ** 2) and b / a, each step reported as numpy reports its own
    FpSection fp;
    const double a2 = kernels::libm_pow(fit.a, 2.0), b2 = kernels::libm_pow(fit.b, 2.0);
    fp.report(r, "scalar power");
    const double sum = a2 + b2;
    fp.report(r, "scalar add");
    amplitudes.append(r.f64(std::sqrt(sum)));
    const double q = fit.b / fit.a;
    fp.report(r, "scalar divide");
    phases.append(r.np.get().attr("arctan")(r.f64(q)));
    return fit;
}

// residual minus the four fitted curves, offsets included, as a new array.
py::array_t<double> subtract(const Refs &r, const DArray &t, py::handle residual, const Fit (&fits)[4], double f) {
    DArray rv = pykit::as_f64(residual);
    auto out = new_array(static_cast<long>(rv.size()));
    std::copy(rv.data(), rv.data() + rv.size(), out.mutable_data());
    for (int k = 1; k <= 4; ++k) {
        const Fit &p = fits[k - 1];
        DArray curve = harmonic(r.np.get(), t, p.a, p.b, p.c, static_cast<double>(k) * f);
        if (curve.size() != out.size()) pykit::raise(PyExc_ValueError, "operands could not be broadcast together");
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < out.size(); ++i) o[i] = o[i] - curve.data()[i];
    }
    return out;
}

py::tuple compute(const Harmonics &h, py::object x, py::object y, bool &clean) {
    const Refs &r = h.r;
    py::object np = r.np.get();
    py::object shifted = y - np.attr("min")(y);  // the times from 0, as the periodogram gets them
    DArray t;                                    // and as float64 for the fits, once it took them
    py::object residual = x;
    py::list a1, ph, scaled;
    for (int pass = 0; pass < 3; ++pass) {
        // the first pass's periodogram is the one the periodogram features take (the memo's)
        py::object peak = periodogram_peak(r, shifted, residual, py::float_(6.0), pass == 0).freq;
        const double f = py::float_(peak).cast<double>();
        if (pass == 0) t = pykit::as_f64(shifted);
        py::list amplitudes, phases;
        Fit fits[4];
        for (int k = 1; k <= 4; ++k)
            fits[k - 1] = fit_harmonic(h, t, residual, static_cast<double>(k) * f, amplitudes, phases, clean);
        a1.append(amplitudes);
        ph.append(phases);
        residual = subtract(r, t, residual, fits, f);
    }
    for (int pass = 0; pass < 3; ++pass) {
        py::object row = ph[pass];
        scaled.append(r.np.get().attr("array")(row) - at(row, 0));
    }
    return py::make_tuple(a1, ph, scaled);
}

// ---- the memo ----
bool own_names(const Harmonics &h) {
    const Refs &r = h.r;
    if (!(r.own_periodogram() && r.curve_fit.holds(r.own_curve_fit)))
        return false;
    for (const auto &[name, own] : h.numpy_own) {
        PyObject *now = PyObject_GetAttr(r.numpy.ptr(), name.ptr());
        if (!now) throw py::error_already_set();
        Py_DECREF(now);  // only its identity is needed
        if (now != own.ptr()) return false;
    }
    return true;
}

// The memo's key of (x, y), when the memo may take them (see the notes on top).
std::optional<MemoKey> memo_key(const Refs &r, py::handle x, py::handle y) {
    std::string head, bytes;
    for (py::handle v : {x, y}) {
        if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return std::nullopt;
        auto a = py::reinterpret_borrow<py::array>(v);
        if (a.ndim() != 1) return std::nullopt;
        const py::dtype dt = a.dtype();
        const bool f64 = dt.equal(py::dtype::of<double>());
        if (!f64 && !dt.equal(py::dtype::of<std::int64_t>())) return std::nullopt;
        if (!(a.flags() & py::array::c_style)) a = r.numpy.attr("ascontiguousarray")(a);
        if (f64) {
            const double *p = static_cast<const double *>(a.data());
            if (!std::all_of(p, p + a.size(), [](double e) { return std::fabs(e) <= 1e100; })) return std::nullopt;
        }
        head += std::string(py::str(dt.attr("str"))) + "[" + std::to_string(a.size()) + "]";
        bytes.append(static_cast<const char *>(a.data()), static_cast<size_t>(a.nbytes()));
    }
    return MemoKey("decomposition " + head, std::move(bytes));
}

Decomposition numbers_of(const py::tuple &result) {
    Decomposition d;
    for (int pass = 0; pass < 3; ++pass) {
        py::object a = at(result[0], pass), p = at(result[1], pass);
        DArray s = pykit::as_f64(at(result[2], pass));
        for (int k = 0; k < 4; ++k) {
            d.a1[pass][k] = py::float_(at(a, k)).cast<double>();
            d.ph[pass][k] = py::float_(at(p, k)).cast<double>();
            d.scaled[pass][k] = s.data()[k];
        }
    }
    return d;
}

// New objects of the types the computation gives: float64 scalars and arrays.
py::tuple objects_of(const Refs &r, const Decomposition &d) {
    py::list a1, ph, scaled;
    for (int pass = 0; pass < 3; ++pass) {
        py::list amplitudes, phases;
        auto rel = new_array(4);
        for (int k = 0; k < 4; ++k) {
            amplitudes.append(r.f64(d.a1[pass][k]));
            phases.append(r.f64(d.ph[pass][k]));
            rel.mutable_data()[k] = d.scaled[pass][k];
        }
        a1.append(amplitudes);
        ph.append(phases);
        scaled.append(rel);
    }
    return py::make_tuple(a1, ph, scaled);
}

py::tuple decomposition(const Harmonics &h, py::object x, py::object y) {
    const Refs &r = h.r;
    std::optional<MemoKey> key;
    if (own_names(h)) key = memo_key(r, x, y);
    if (key)
        if (auto d = r.memo->decompositions.find(*key)) return objects_of(r, *d);
    const long reports = fp_reports();
    bool clean = true;
    py::tuple result = compute(h, x, y, clean);
    if (key && clean && fp_reports() == reports && own_names(h))
        r.memo->decompositions.put(std::move(*key), numbers_of(result));
    return result;
}

// Feature `pass`, `harmonic` of element `part` (0: amplitudes, 2: relative phases).
struct Pick {
    Refs r;
    int part, pass, harmonic;
};
py::object harmonic_feature(const Pick &p, py::object x, py::object y) {
    std::tie(x, y) = checked(p.r, x, y);
    auto res = pykit::unpack(p.r.harmonics(x, y), 3);
    return at(at(res[p.part], p.pass - 1), p.harmonic);
}

}  // namespace

void register_harmonics(py::module_ m, const Refs &r) {
    pykit::Maker func(m, "__cal_freq_harmonics_amplitude__.<locals>.yfunc.<locals>.func", py::arg("x"),
                      py::arg("a"), py::arg("b"), py::arg("c"));
    std::vector<std::pair<py::str, py::object>> numpy_own;
    for (const char *name : {"min", "pi", "sin", "cos", "sqrt", "arctan", "array"})
        numpy_own.emplace_back(pykit::intern(name), r.numpy.attr(name));
    pykit::def(m, "__cal_freq_harmonics_amplitude__",
               pykit::bind(Harmonics{r, func, std::move(numpy_own)}, decomposition), py::arg("x"), py::arg("y"));
    for (int part : {0, 2})
        for (int pass = 1; pass <= 3; ++pass)
            for (int h = 0; h < 4; ++h) {
                const std::string name = "freq" + std::to_string(pass) +
                                         (part == 0 ? "_harmonics_amplitude_" : "_harmonics_rel_phase_") +
                                         std::to_string(h);
                pykit::def(m, name.c_str(), pykit::bind(Pick{r, part, pass, h}, harmonic_feature), py::arg("x"),
                           py::arg("y"), py::doc(doc("Computes " + name + ".", 'B').c_str()));
            }
}

}  // namespace features
