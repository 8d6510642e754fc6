// The five basic statistics: covariance, correlation, max_slope, linear_trend, eta_e.
#include "features.hpp"

#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace features {
namespace {

// x[1:] - x[:-1]
py::object steps(py::handle x) {
    py::object one = py::int_(1), none = py::none();
    return x[pykit::slice(one, none)] - x[pykit::slice(none, py::int_(-1))];
}

py::object covariance(const Refs &r, py::object x, py::object y) {
    std::tie(x, y) = checked(r, x, y);
    return at(at(r.cov(x, y), 0), 1);
}

py::object correlation(const Refs &r, py::object x, py::object y) {
    std::tie(x, y) = checked(r, x, y);
    return at(at(r.corrcoef(x, y), 0), 1);
}

py::object linear_trend(const Refs &r, py::object x, py::object y) {
    std::tie(x, y) = checked(r, x, y);
    return at(r.linregress(y, x), 0);
}

// numpy's max of |x[1:] - x[:-1]| / (y[1:] - y[:-1]), every step computed (each
// reports its exceptions) and the first NaN winning.  A zero maximum is left to
// numpy (nullopt): which of the zeros of either sign it keeps is its own affair.
std::optional<double> max_slope_native(const Refs &r, const Vec &vx, const Vec &vy) {
    double slope = 0;
    bool nan = false;
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        for (long i = 0; i + 1 < vx.n; ++i) {
            const double s = std::fabs(vx[i + 1] - vx[i]) / (vy[i + 1] - vy[i]);
            if (std::isnan(s)) {  // s is looked at on every step: each division is made
                if (!nan) slope = s;
                nan = true;
            } else if (!nan && (i == 0 || std::isgreater(s, slope))) {
                slope = s;
            }
        }
    }
    if (slope == 0.0) {
        fp.forget();
        return std::nullopt;
    }
    fp.report(r, "divide");
    return slope;
}

py::object max_slope(const Refs &r, py::object x, py::object y) {
    std::tie(x, y) = checked(r, x, y);
    auto vx = fast_vec(r, x), vy = fast_vec(r, y);
    if (vx && vy && vx->n == vy->n && vx->n >= 2 && r.own_numpy())
        if (auto slope = max_slope_native(r, *vx, *vy)) return r.f64(*slope);
    py::object np = r.np.get();
    py::object rise = np.attr("abs")(steps(x));  // x's steps first, as Python evaluates them
    return np.attr("max")(rise / steps(y));
}

// Native form: the squares of the time steps come from numpy's own power (its
// kernels may round differently from the C library's), the rest is native.
py::object eta_e_native(const Refs &r, const Vec &vx, const Vec &vy) {
    const long n = vy.n;
    py::object np = r.np.get();
    auto dy = new_array(n - 1);
    for (long i = 0; i + 1 < n; ++i) dy.mutable_data()[i] = vy[i + 1] - vy[i];
    DArray sq = pykit::as_f64(np.attr("power")(dy, py::int_(2)));
    const double span = py::float_(np.attr("power")(r.f64(vy[n - 1] - vy[0]), py::int_(2))).cast<double>();
    if (sq.size() != n - 1) pykit::raise(PyExc_ValueError, "power returned the wrong length");
    const std::ptrdiff_t bufsize = r.bufsize();
    double result;
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        std::vector<double> w(n - 1);
        for (long i = 0; i + 1 < n; ++i) w[i] = 1.0 / sq.data()[i];
        const double w_mean = kernels::np_mean_buffered(w.data(), n - 1, bufsize);
        const double sigma2 = kernels::np_var_buffered(vx.p, n, bufsize);
        double s1 = 0.0, s2 = 0.0;  // left to right, as the built-in sum adds
        for (long i = 0; i + 1 < n; ++i) {
            const double d = vx[i + 1] - vx[i];
            s1 += d * d * w[i];
        }
        for (long i = 0; i + 1 < n; ++i) s2 += w[i];
        const double nn = static_cast<double>(static_cast<long long>(n) * n);
        result = ((w_mean * span) * s1) / ((sigma2 * s2) * nn);
    }
    fp.report(r, "eta_e");
    return r.f64(result);
}

py::object eta_e(const Refs &r, py::object x, py::object y) {
    std::tie(x, y) = checked(r, x, y);
    auto vx = fast_vec(r, x), vy = fast_vec(r, y);
    if (vx && vy && vx->n == vy->n && vx->n >= 2 && r.sum.holds(r.builtin_sum) && r.own_numpy())
        return eta_e_native(r, *vx, *vy);
    py::object np = r.np.get(), two = py::int_(2);
    py::object w = py::float_(1.0) / np.attr("power")(np.attr("subtract")(y[pykit::slice(py::int_(1), py::none())],
                                                                          y[pykit::slice(py::none(), py::int_(-1))]),
                                                      two);
    py::object w_mean = np.attr("mean")(w);
    py::int_ n(py::len(y));
    py::object sigma2 = np.attr("var")(x);
    py::object sum = r.sum.get();
    py::object s1 = sum(w * pykit::pow(steps(x), two));
    py::object s2 = sum(w);
    py::object last = y[n - py::int_(1)], first = y[py::int_(0)];
    py::object numerator = (w_mean * np.attr("power")(last - first, two)) * s1;  // left operand first
    return numerator / ((sigma2 * s2) * pykit::pow(n, two));
}

}  // namespace

void register_statistics(py::module_ m, const Refs &r) {
    auto x = py::arg("x"), y = py::arg("y");
    pykit::def(m, "covariance", pykit::bind(r, covariance), x, y, py::doc(doc("Computes covariance.", 'A').c_str()));
    pykit::def(m, "correlation", pykit::bind(r, correlation), x, y,
               py::doc(doc("Computes correlation.", 'A').c_str()));
    pykit::def(m, "max_slope", pykit::bind(r, max_slope), x, y,
               py::doc(doc("Computes max slope of x and y.", 'B').c_str()));
    pykit::def(m, "linear_trend", pykit::bind(r, linear_trend), x, y,
               py::doc(doc("Computes linear trend of x and y.", 'B').c_str()));
    pykit::def(m, "eta_e", pykit::bind(r, eta_e), x, y, py::doc(doc("Computes eta_e.", 'B').c_str()));
}

}  // namespace features
