// Structure-function indices (__structure_function__): the series resampled on an
// even grid of 100 times, its structure functions of orders 1, 2 and 3 at lags 1
// to 99, and the slopes of straight lines between their logarithms.
#include "features.hpp"

#include <cmath>
#include <tuple>
#include <vector>

namespace features {
namespace {

constexpr long NSF = 100, NP = 100;

// Least-squares slope of b against a, as polyfit(a, b, 1)[0] gives it for finite data.
double line_slope(const std::vector<double> &a, const std::vector<double> &b) {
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

// The three slopes by numpy's own polyfit, with its own outcome: m_21, m_31, m_32.
py::object polyfit_slopes(py::handle np, py::handle lg1, py::handle lg2, py::handle lg3) {
    py::object polyfit = np.attr("polyfit");
    py::int_ one(1);
    py::object m21 = pykit::unpack2(polyfit(lg1, lg2, one)).first;
    py::object m31 = pykit::unpack2(polyfit(lg1, lg3, one)).first;
    py::object m32 = pykit::unpack2(polyfit(lg2, lg3, one)).first;
    return py::make_tuple(m21, m31, m32);
}

// Plain form of the lags, trimming and logarithms, through `np`.
py::object structure_plain(py::object np, py::object mag_int) {
    py::object sf[3] = {np.attr("zeros")(NSF), np.attr("zeros")(NSF), np.attr("zeros")(NSF)};
    py::object absf = np.attr("abs"), power = np.attr("power"), mean = np.attr("mean");
    for (long tau = 1; tau < NSF; ++tau) {
        py::object d = mag_int[pykit::slice(py::int_(0), py::int_(NP - tau))] -
                       mag_int[pykit::slice(py::int_(tau), py::int_(NP))];
        py::int_ slot(tau - 1);
        sf[0][slot] = mean(power(absf(d), 1.0));
        sf[1][slot] = mean(absf(power(absf(d), 2.0)));
        sf[2][slot] = mean(absf(power(absf(d), 3.0)));
    }
    py::object lg[3];
    for (int o = 0; o < 3; ++o) lg[o] = np.attr("log10")(np.attr("trim_zeros")(sf[o]));
    return polyfit_slopes(np, lg[0], lg[1], lg[2]);
}

// Mean |d|^k over the pairs tau apart, k = 1, 2, 3, for every lag, in numpy's order of sums.
// numpy adds each mean in buffers of `bufsize` values (np.getbufsize()).
void structure_functions(const double *m, std::ptrdiff_t bufsize, std::vector<double> (&sf)[3]) {
    for (auto &v : sf) v.assign(NSF, 0.0);
    double d[NP];
    for (long tau = 1; tau < NSF; ++tau) {
        const long k = NP - tau;
        for (long i = 0; i < k; ++i) d[i] = std::fabs(m[i] - m[i + tau]);
        sf[0][tau - 1] = kernels::np_sum([&](std::ptrdiff_t i) { return std::pow(d[i], 1.0); }, k, bufsize) / k;
        sf[1][tau - 1] =
            kernels::np_sum([&](std::ptrdiff_t i) { return std::fabs(std::pow(d[i], 2.0)); }, k, bufsize) / k;
        sf[2][tau - 1] =
            kernels::np_sum([&](std::ptrdiff_t i) { return std::fabs(std::pow(d[i], 3.0)); }, k, bufsize) / k;
    }
}

py::object structure(const Refs &r, py::object x, py::object y) {
    py::object np = r.np.get();
    py::object interp = r.interp1d(y, x);
    py::object lo = np.attr("min")(y);  // before max, as Python evaluates the arguments
    py::object hi = np.attr("max")(y);
    py::object time_int = np.attr("linspace")(lo, hi, py::int_(NP));
    py::object mag_int = interp(time_int);
    // float64 values of the grid natively; complex ones (complex values interpolated)
    // and anything else through numpy, which takes the modulus of their differences
    const bool float64 = Py_TYPE(mag_int.ptr()) == reinterpret_cast<PyTypeObject *>(r.ndarray.ptr()) &&
                         py::reinterpret_borrow<py::array>(mag_int).dtype().equal(py::dtype::of<double>());
    if (!r.own_numpy() || !float64) return structure_plain(np, mag_int);
    DArray mag = pykit::as_f64(mag_int);
    if (mag.size() != NP) pykit::raise(PyExc_ValueError, "interpolated series has the wrong length");
    const std::ptrdiff_t bufsize = r.bufsize();
    std::vector<double> sf[3], lg[3];
    bool finite = true;
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        structure_functions(mag.data(), bufsize, sf);
        for (int o = 0; o < 3; ++o) {  // trim_zeros (both ends), then log10
            long first = 0, last = NSF;
            while (first < NSF && sf[o][first] == 0.0) ++first;
            while (last > first && sf[o][last - 1] == 0.0) --last;
            for (long i = first; i < last; ++i) {
                const double v = std::log10(sf[o][i]);
                if (!std::isfinite(v)) finite = false;
                lg[o].push_back(v);
            }
        }
    }
    fp.report(r, "__structure_function__");
    const bool same = lg[0].size() == lg[1].size() && lg[1].size() == lg[2].size();
    if (finite && same && lg[0].size() >= 2)
        return py::make_tuple(r.f64(line_slope(lg[0], lg[1])), r.f64(line_slope(lg[0], lg[2])),
                              r.f64(line_slope(lg[1], lg[2])));
    // empty or non-finite: numpy's own fit, with its own outcome
    auto array = [](const std::vector<double> &v) {
        auto a = new_array(static_cast<long>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    return polyfit_slopes(np, array(lg[0]), array(lg[1]), array(lg[2]));
}

struct Pick {
    Refs r;
    int index;  // 0: m_21, 1: m_31, 2: m_32
};
py::object structure_index(const Pick &p, py::object x, py::object y) {
    std::tie(x, y) = checked(p.r, x, y);
    return pykit::unpack(p.r.structure(x, y), 3)[p.index];
}

}  // namespace

void register_structure(py::module_ m, const Refs &r) {
    pykit::def(m, "__structure_function__", pykit::bind(r, structure), py::arg("x"), py::arg("y"));
    const char *names[] = {"structure_function_index_21", "structure_function_index_31",
                           "structure_function_index_32"};
    for (int i = 0; i < 3; ++i)
        pykit::def(m, names[i], pykit::bind(Pick{r, i}, structure_index), py::arg("x"), py::arg("y"),
                   py::doc(doc(std::string("Computes ") + names[i] + ".", 'B').c_str()));
}

}  // namespace features
