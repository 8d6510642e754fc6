// Harmonic decomposition (__cal_freq_harmonics_amplitude__): three passes, each
// taking the fundamental of the periodogram of what is left of the series, fitting
// four harmonics of it and subtracting them; and the 24 features that pick one
// amplitude or relative phase of it.
#include "features.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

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
};

// One pass's fit of harmonic k: (a, b, c), and the amplitude and phase it gives.
struct Fit {
    double a, b, c;
};
Fit fit_harmonic(const Harmonics &h, const DArray &t, py::handle residual, double freq, py::list amplitudes,
                 py::list phases) {
    const Refs &r = h.r;
    py::object func = h.func([np = r.np, freq](py::object xs, py::object a, py::object b, py::object c) {
        return harmonic(np.get(), pykit::as_f64(xs), py::float_(a).cast<double>(), py::float_(b).cast<double>(),
                        py::float_(c).cast<double>(), freq);
    });
    py::object popt = pykit::unpack2(r.curve_fit(func, t, residual)).first;
    Fit fit{py::float_(at(popt, 0)).cast<double>(), py::float_(at(popt, 1)).cast<double>(),
            py::float_(at(popt, 2)).cast<double>()};
    amplitudes.append(r.f64(std::sqrt(std::pow(fit.a, 2.0) + std::pow(fit.b, 2.0))));
    FpSection fp;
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

py::object decomposition(const Harmonics &h, py::object x, py::object y) {
    const Refs &r = h.r;
    py::object np = r.np.get();
    DArray t = pykit::as_f64(y - np.attr("min")(y));  // shifted to start at 0
    py::object residual = x;
    py::list a1, ph, scaled;
    for (int pass = 0; pass < 3; ++pass) {
        auto res = pykit::unpack(r.fasper(t, residual, py::float_(6.0), py::float_(100.0)), 5);
        const double f = py::float_(res[0][res[3]]).cast<double>();
        py::list amplitudes, phases;
        Fit fits[4];
        for (int k = 1; k <= 4; ++k)
            fits[k - 1] = fit_harmonic(h, t, residual, static_cast<double>(k) * f, amplitudes, phases);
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
    pykit::def(m, "__cal_freq_harmonics_amplitude__", pykit::bind(Harmonics{r, func}, decomposition), py::arg("x"),
               py::arg("y"));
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
