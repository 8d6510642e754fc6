// Harmonic decomposition (__cal_freq_harmonics_amplitude__): three passes, each
// taking the fundamental of the periodogram of what is left of the series, fitting
// four harmonics of it and subtracting them; and the 24 features that pick one
// amplitude or relative phase of it.
//
// Design notes
// - The curve handed to curve_fit and the curves subtracted are computed natively
//   where numpy's form computes them in float64: `np` numpy, curve_fit the
//   module's own, times of float64 or of an integer dtype and values of a real
//   dtype of at most 64 bits.  Anything else (float16 or float32 times, whose
//   angles and curves numpy computes in that dtype; complex or object values; a
//   replaced np or curve_fit) runs the plain form, every step through `np`.  The
//   curve itself checks what it is called with, so a replaced solver that passes
//   other arguments gets the plain form too.
// - The 24 features of one series each run the same decomposition.  A small memo
//   of the last decompositions (memo.hpp) keyed by the contents, dtype and shape
//   of x and y and numpy's buffer size gives a repeated one its earlier result, as
//   new objects.
// - The memo is used only while every name the decomposition reads (np,
//   __fasper__, __spread__, curve_fit) holds the module's own object, the solver
//   curve_fit calls (leastsq) is SciPy's own and the numpy functions it calls
//   (min, pi, sin, cos, sqrt, arctan, array) are numpy's own, and only for
//   one-dimensional float64 or int64 arrays of finite values far from overflow.
//   A result is kept only when those held before the computation and none of the
//   dicts they live in changed until its end (Refs::stamp): a name replaced for a
//   moment, by another thread or by a hook called inside, leaves nothing behind.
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

// ---- the curve ----

// a * np.sin(2 * np.pi * freq * t) + b * np.cos(2 * np.pi * freq * t) + c over
// float64 t, with numpy's sin and cos; each elementwise step reports its
// floating-point exceptions as numpy's loop of that name does.
py::array_t<double> harmonic_native(const Refs &r, py::handle np, const DArray &t, double a, double b, double c,
                                    double freq) {
    const long n = static_cast<long>(t.size());
    const double w = 2.0 * M_PI * freq;
    const double *tv = t.data();
    auto step = [&r, n](const char *name, auto &&f) {
        auto out = new_array(n);
        double *o = out.mutable_data();
        FpSection fp;
        for (long i = 0; i < n; ++i) o[i] = f(i);
        fp.report(r, name);
        return out;
    };
    auto angles = [&] { return step("multiply", [=](long i) { return w * tv[i]; }); };
    auto numpy_of = [n](py::object v) {
        DArray d = pykit::as_f64(v);
        if (d.size() != n) pykit::raise(PyExc_ValueError, "sin/cos returned the wrong length");
        return d;
    };
    py::object sin = np.attr("sin");
    DArray sn = numpy_of(sin(angles()));
    const double *s = sn.data();
    auto as = step("multiply", [=](long i) { return a * s[i]; });
    py::object cos = np.attr("cos");
    DArray cs = numpy_of(cos(angles()));
    const double *co = cs.data();
    auto bc = step("multiply", [=](long i) { return b * co[i]; });
    const double *p = as.data(), *q = bc.data();
    auto sum = step("add", [=](long i) { return p[i] + q[i]; });
    const double *u = sum.data();
    return step("add", [=](long i) { return u[i] + c; });
}

// The same, as the interpreter evaluates it, through `np`.
py::object harmonic_plain(py::handle np, py::handle x, py::handle a, py::handle b, py::handle c, py::handle freq) {
    auto angle = [&] { return py::int_(2) * np.attr("pi") * freq * x; };
    py::object sin = np.attr("sin");
    py::object sine = a * sin(angle());
    py::object cos = np.attr("cos");
    py::object cosine = b * cos(angle());
    return sine + cosine + c;
}

bool exact_f64(const Refs &r, py::handle v) {
    if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return false;
    auto a = py::reinterpret_borrow<py::array>(v);
    return a.ndim() == 1 && a.dtype().equal(py::dtype::of<double>());
}

// The curve at `freq` as curve_fit gets it: native for float64 times and float
// parameters while `np` is numpy, the plain form for anything else.
py::object curve(const Refs &r, py::handle freq, py::object xs, py::object a, py::object b, py::object c) {
    py::object np = r.np.get();
    const auto real = [](py::handle v) { return PyFloat_Check(v.ptr()); };
    if (np.is(r.numpy) && exact_f64(r, xs) && real(a) && real(b) && real(c) && real(freq))
        return harmonic_native(r, np, pykit::as_f64(xs), PyFloat_AS_DOUBLE(a.ptr()), PyFloat_AS_DOUBLE(b.ptr()),
                               PyFloat_AS_DOUBLE(c.ptr()), PyFloat_AS_DOUBLE(freq.ptr()));
    return harmonic_plain(np, xs, a, b, c, freq);
}

struct Harmonics {
    Refs r;
    pykit::Maker func;  // the curve handed to the fit, "...<locals>.func"
    // numpy's own functions the decomposition calls, by name, as numpy held them at load
    std::vector<std::pair<py::str, py::object>> numpy_own;
};

// Whether numpy's form computes the curves in float64 from these times and values.
bool float64_curves(const Refs &r, py::handle t, py::handle x) {
    if (!r.own_numpy() || !r.curve_fit.holds(r.own_curve_fit)) return false;
    for (py::handle v : {t, x})
        if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr()) ||
            py::reinterpret_borrow<py::array>(v).ndim() != 1)
            return false;
    const py::dtype dt = py::reinterpret_borrow<py::array>(t).dtype(), dx = py::reinterpret_borrow<py::array>(x).dtype();
    const auto integral = [](const py::dtype &d) { return d.kind() == 'i' || d.kind() == 'u' || d.kind() == 'b'; };
    const bool times = dt.equal(py::dtype::of<double>()) || integral(dt);  // float16/32 times: angles in that dtype
    const bool values = (dx.kind() == 'f' && dx.itemsize() <= 8) || integral(dx);  // float64 once less a curve
    return times && values;
}

// One pass's fit of the harmonic at `freq`: its parameters (a, b, c), with the
// amplitude and phase they give appended.  `clean` turns false when curve_fit
// could not estimate the covariance (it warned).
py::object fit_harmonic(const Harmonics &h, py::handle t, py::handle residual, py::object freq, bool native,
                        py::list amplitudes, py::list phases, bool &clean) {
    const Refs &r = h.r;
    py::object func = h.func([r, freq](py::object xs, py::object a, py::object b, py::object c) {
        return curve(r, freq, std::move(xs), std::move(a), std::move(b), std::move(c));
    });
    auto [popt, pcov] = pykit::unpack2(r.curve_fit(func, t, residual));
    if (clean) {
        DArray cov = pykit::as_f64(pcov);
        clean = std::all_of(cov.data(), cov.data() + cov.size(), [](double v) { return std::isfinite(v); });
    }
    py::object pa = at(popt, 0), pb = at(popt, 1);
    if (!native) {  // np.sqrt(popt[0] ** 2 + popt[1] ** 2), np.arctan(popt[1] / popt[0])
        py::object np = r.np.get(), two = py::int_(2);
        py::object sqrt = np.attr("sqrt");
        amplitudes.append(sqrt(pykit::pow(pa, two) + pykit::pow(at(popt, 1), two)));
        py::object arctan = np.attr("arctan");
        phases.append(arctan(at(popt, 1) / at(popt, 0)));
        return popt;
    }
    const double a = py::float_(pa).cast<double>(), b = py::float_(pb).cast<double>();
    // sqrt(a ** 2 + b ** 2) and b / a, each step reported as numpy reports its own
    FpSection fp;
    const double a2 = kernels::libm_pow(a, 2.0), b2 = kernels::libm_pow(b, 2.0);
    fp.report(r, "scalar power");
    const double sum = a2 + b2;
    fp.report(r, "scalar add");
    amplitudes.append(r.f64(std::sqrt(sum)));
    const double q = b / a;
    fp.report(r, "scalar divide");
    phases.append(r.np.get().attr("arctan")(r.f64(q)));
    return popt;
}

// residual minus the four fitted curves, offsets included, each a new array.
py::object subtract(const Refs &r, py::handle t, const DArray &tf, py::object residual, const py::object (&popts)[4],
                    py::handle f, bool native) {
    for (int k = 1; k <= 4; ++k) {
        py::object freq = py::int_(k) * f;
        const py::object &p = popts[k - 1];
        if (!native) {
            residual = residual - harmonic_plain(r.np.get(), t, at(p, 0), at(p, 1), at(p, 2), freq);
            continue;
        }
        const auto value = [&p](long i) { return py::float_(at(p, i)).cast<double>(); };
        DArray curve = harmonic_native(r, r.np.get(), tf, value(0), value(1), value(2), py::float_(freq).cast<double>());
        DArray rv = pykit::as_f64(residual);
        if (curve.size() != rv.size()) pykit::raise(PyExc_ValueError, "operands could not be broadcast together");
        auto out = new_array(static_cast<long>(rv.size()));
        double *o = out.mutable_data();
        FpSection fp;
        for (py::ssize_t i = 0; i < rv.size(); ++i) o[i] = rv.data()[i] - curve.data()[i];
        fp.report(r, "subtract");
        residual = out;
    }
    return residual;
}

py::tuple compute(const Harmonics &h, py::object x, py::object y, bool &clean) {
    const Refs &r = h.r;
    py::object np = r.np.get();
    py::object t = y - np.attr("min")(y);  // the times from 0
    const bool native = float64_curves(r, t, x);
    const DArray tf = native ? pykit::as_f64(t) : DArray();
    py::object residual = x;
    py::list a1, ph, scaled;
    for (int pass = 0; pass < 3; ++pass) {
        // the first pass's periodogram is the one the periodogram features take (the memo's)
        py::object f = periodogram_peak(r, t, residual, py::float_(6.0), pass == 0).freq;
        py::list amplitudes, phases;
        py::object popts[4];
        for (int k = 1; k <= 4; ++k)
            popts[k - 1] = fit_harmonic(h, native ? py::object(tf) : t, residual, py::int_(k) * f, native,
                                        amplitudes, phases, clean);
        a1.append(amplitudes);
        ph.append(phases);
        residual = subtract(r, t, tf, residual, popts, f, native);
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
    if (!(r.own_periodogram() && r.own_fit())) return false;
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
    // numpy's buffer size decides how the periodograms' means and variances add up
    return MemoKey("decomposition " + head + " " + std::to_string(r.bufsize()), std::move(bytes));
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
    const Refs::Stamp before = r.stamp();  // first: the guards below hold from here on
    std::optional<MemoKey> key;
    if (own_names(h)) key = memo_key(r, x, y);
    if (key)
        if (auto d = r.memo->decompositions.find(*key)) return objects_of(r, *d);
    const long reports = fp_reports();
    bool clean = true;
    py::tuple result = compute(h, x, y, clean);
    if (key && clean && fp_reports() == reports && r.stamp() == before)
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
