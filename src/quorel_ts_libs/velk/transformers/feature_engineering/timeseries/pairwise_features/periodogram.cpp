// The fast Lomb-Scargle periodogram (__fasper__, __spread__) and the four features
// built on its highest peak (period_ls, period_prob, psi_cs, psi_eta).
//
// Design notes
// - The four features of one series, and the first pass of its harmonic
//   decomposition, all take the peak of the same periodogram.  The module's memo
//   (memo.hpp) keeps the peaks of the last few, keyed by ofac and the float64 data
//   the native loops read: the times less their minimum (the periodogram depends
//   on nothing else of them, so (y, x) and (y - min(y), x) share one entry) and the
//   values.
// - A peak is kept only when np, __fasper__ and __spread__ held the module's own
//   objects before the computation and the module's names were left untouched
//   until its end (Refs::stamp), and only when __fasper__ ran natively and
//   reported no floating-point exception; a hit gives new objects.  Anything else
//   calls __fasper__ by name as before, so a series whose periodogram warns warns
//   on every call.  The key holds numpy's buffer size, which the mean and the
//   variance of the values depend on.
// - The plain form of __fasper__ runs every step through `np` and the
//   interpreter: wherever the native one does not take the inputs (dtypes other
//   than float64 and small int64, complex values, an ofac that is not a real
//   number, an empty series, a replaced np or __spread__) the result, its type
//   and shape, and its warnings and errors are numpy's.
#include "features.hpp"
#include "kernels/lomb_scargle.hpp"

#include <pybind11/complex.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

namespace features {
namespace {

// ---------------------------------------------------------------- __spread__

// y into the workspace yy at position x over m cells: the interpreter-level form,
// so every type, range and error is the interpreter's and numpy's own (a whole
// number position, a window clamped into the grid, m = 0 dividing by zero).
void spread(const Refs &r, py::object y, py::object yy, py::object n, py::object x, py::object m) {
    py::list nfac;
    for (long v : {0L, 1L, 1L, 2L, 6L, 24L, 120L, 720L, 5040L, 40320L, 362880L}) nfac.append(v);
    if (pykit::greater(m, py::float_(10.0))) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0025E");
    auto add_to = [&yy](py::handle cell, py::handle share) { yy[cell] = pykit::iadd(yy[cell], share); };
    py::object ix = py::int_(x);
    if (x.equal(ix)) {
        add_to(ix, y);
        return;
    }
    py::object one = py::int_(1), range = pykit::builtin("range");
    py::object ilo = py::int_(x - py::float_(0.5) * m + py::float_(1.0));
    ilo = pykit::builtin("min")(pykit::builtin("max")(ilo, one), n - m);
    py::object ihi = ilo + m - one;
    py::object nden = nfac[m];
    py::object fac = x - ilo;
    for (py::handle j : range(ilo + one, ihi + one)) fac = fac * (x - j);
    add_to(ihi, y * fac / (nden * (x - ihi)));
    for (py::handle j : range(ihi - one, ilo - one, -1)) {
        nden = (nden / (j + one - ilo)) * (j - ihi);
        add_to(j, y * fac / (nden * (x - j)));
    }
}

// ---------------------------------------------------------------- __fasper__

// Grid sizes, in Python ints as the plain form computes them (so text, or a number
// out of any C range, fails or passes as it would there).
struct Sizes {
    py::object nout, nfreqt, nfreq, ndim;
};
Sizes sizes(size_t n, py::handle ofac, py::handle hifac, py::handle macc) {
    Sizes s;
    py::int_ points(n);
    s.nout = py::int_(py::float_(0.5) * ofac * hifac * points);
    s.nfreqt = py::int_(ofac * hifac * points * macc);
    s.nfreq = py::int_(64);
    while (pykit::less(s.nfreq, s.nfreqt)) s.nfreq = py::int_(2) * s.nfreq;
    s.ndim = py::int_(2) * s.nfreq;
    return s;
}

// The value of a Python int when it lies in [lo, hi].
std::optional<long long> in_range(py::handle v, long long lo, long long hi) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || x < lo || x > hi) return std::nullopt;
    return x;
}

// The result from the frequencies and powers: the peak and its false-alarm
// probability over nout frequencies.
py::tuple finish(const Refs &r, py::object freq, py::array_t<double> power, py::object nout, double ofac) {
    const long kept = static_cast<long>(power.size());
    if (kept < 1) pykit::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    const double *p = power.data();
    const long jmax = kernels::np_argmax(p, kept);
    const double expy = std::exp(-p[jmax]);
    const double effm = 2.0 * py::float_(nout).cast<double>() / ofac;
    double prob = effm * expy;
    if (std::isgreater(prob, 0.01)) prob = 1.0 - std::pow(1.0 - expy, effm);
    return py::make_tuple(freq, power, nout, r.numpy.attr("intp")(jmax), r.f64(prob));
}

// Plain interpreter-level form, every step through `np`, the arrays' own methods
// and the interpreter's operators: numpy workspaces, __spread__ called by name for
// every point and grid, numpy's inverse transform.  What it gives for any input
// (other dtypes, complex values, an ofac array, an empty series) is numpy's own.
py::tuple fasper_plain(const Refs &r, py::object x, py::object y, py::object ofac, const Sizes &s,
                       py::object macc) {
    py::object np = r.np.get();
    py::object one = py::int_(1), two = py::int_(2), half = py::float_(0.5);
    py::int_ n(py::len(x));
    py::object ave = y.attr("mean")();
    py::object var = pykit::pow(y - ave, two).attr("sum")() / (py::int_(py::len(y)) - one);
    py::object xmin = x.attr("min")();
    py::object xmax = x.attr("max")();
    py::object xdif = xmax - xmin;
    py::object wk1 = np.attr("zeros")(s.ndim, py::arg("dtype") = "complex");
    py::object wk2 = np.attr("zeros")(s.ndim, py::arg("dtype") = "complex");
    py::object fac = s.ndim / (xdif * ofac);
    py::object ck = pykit::mod((x - xmin) * fac, s.ndim);
    py::object ckk = pykit::mod(py::float_(2.0) * ck, s.ndim);
    for (long j = 0, count = static_cast<long>(n); j < count; ++j) {
        r.spread(at(y, j) - ave, wk1, s.ndim, at(ck, j), macc);
        r.spread(py::float_(1.0), wk2, s.ndim, at(ckk, j), macc);
    }
    py::object ifft = np.attr("fft").attr("ifft");
    wk1 = ifft(wk1) * py::int_(py::len(wk1));
    wk2 = ifft(wk2) * py::int_(py::len(wk2));
    py::object keep = pykit::slice(one, s.nout + one);
    wk1 = wk1[keep];
    wk2 = wk2[keep];
    py::object rwk1 = wk1.attr("real"), iwk1 = wk1.attr("imag"), rwk2 = wk2.attr("real"), iwk2 = wk2.attr("imag");
    py::object df = py::float_(1.0) / (xdif * ofac);
    auto modulus = py::reinterpret_steal<py::object>(PyNumber_Absolute(wk2.ptr()));  // the built-in abs
    if (!modulus) throw py::error_already_set();
    py::object hypo2 = py::float_(2.0) * modulus;
    py::object hc2wt = rwk2 / hypo2, hs2wt = iwk2 / hypo2;
    py::object sqrt = np.attr("sqrt");
    py::object cwt = sqrt(half + hc2wt);
    py::object swt = np.attr("sign")(hs2wt) * sqrt(half - hc2wt);
    py::object den = half * n + hc2wt * rwk2 + hs2wt * iwk2;
    py::object cterm = pykit::pow(cwt * rwk1 + swt * iwk1, two) / den;
    py::object sterm = pykit::pow(cwt * iwk1 - swt * rwk1, two) / (n - den);
    py::object freq = df * (np.attr("arange")(s.nout, py::arg("dtype") = "float") + py::float_(1.0));
    py::object power = (cterm + sterm) / (py::float_(2.0) * var);
    py::object pmax = power.attr("max")();
    py::object jmax = power.attr("argmax")();
    py::object expy = np.attr("exp")(-pmax);
    py::object effm = py::float_(2.0) * s.nout / ofac;
    py::object prob = effm * expy;
    if (pykit::greater(prob, py::float_(0.01))) prob = py::float_(1.0) - pykit::pow(py::float_(1.0) - expy, effm);
    return py::make_tuple(freq, power, s.nout, jmax, prob);
}

// What the native periodogram needs, when it may stand in for the plain form.
struct NativeJob {
    Vec x, y;
    double ofac;
    long nout, ndim;
    int macc;
};
std::optional<NativeJob> native_job(const Refs &r, py::handle x, py::handle y, py::handle ofac, py::handle hifac,
                                    py::handle macc, const Sizes &s) {
    const auto real = [](py::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); };
    if (!r.spread.holds(r.own_spread) || !r.own_numpy() || !real(ofac) || !real(hifac) ||
        !PyLong_CheckExact(macc.ptr()))
        return std::nullopt;
    auto vx = fast_vec(r, x), vy = fast_vec(r, y);
    auto m = in_range(macc, 1, 10);
    auto nfreq = in_range(s.nfreq, 64, 1LL << 39);  // beyond, numpy's workspaces cannot be had either
    auto nout = in_range(s.nout, 1, nfreq ? *nfreq : 0);
    if (!vx || !vy || vx->n < 1 || !m || !nfreq || !nout) return std::nullopt;
    return NativeJob{*vx, *vy, py::float_(py::reinterpret_borrow<py::object>(ofac)).cast<double>(), static_cast<long>(*nout),
                     static_cast<long>(2 * *nfreq), static_cast<int>(*m)};
}

thread_local long native_runs = 0;  // __fasper__ calls of this thread that ran natively to the end

py::tuple fasper_native(const Refs &r, const NativeJob &job) {
    const long n = job.x.n;
    kernels::Periodogram pg;
    pg.n = n;
    pg.nout = job.nout;
    pg.ndim = job.ndim;
    std::vector<double> ck(n), ckk(n);
    auto freq = new_array(pg.nout), power = new_array(pg.nout);
    long bad = -1;
    FpSection fp;
    // Plans are made here, under the interpreter lock: FFTW's planner is not re-entrant.
    fftw_plan plan = kernels::r2c_plan(kernels::subgrid_size(pg.ndim, pg.nout));
    const std::ptrdiff_t bufsize = r.bufsize();
    {
        py::gil_scoped_release nogil;
        const double *v = job.y.p;
        pg.ave = kernels::np_mean_buffered(v, n, bufsize);
        const double ave = pg.ave;
        pg.var = kernels::np_sum([v, ave](std::ptrdiff_t i) { double d = v[i] - ave; return d * d; }, n, bufsize) /
                 static_cast<double>(n - 1);
        const double xmin = kernels::np_min(job.x.p, n), xmax = kernels::np_max(job.x.p, n), xdif = xmax - xmin;
        const double fac = static_cast<double>(pg.ndim) / (xdif * job.ofac);
        const double nd = static_cast<double>(pg.ndim);
        for (long j = 0; j < n; ++j) {
            ck[j] = kernels::np_mod((job.x[j] - xmin) * fac, nd);
            ckk[j] = kernels::np_mod(2.0 * ck[j], nd);
            if (bad < 0 && !(std::isgreaterequal(ck[j], 0.0) && std::isless(ck[j], nd) &&
                              std::isgreaterequal(ckk[j], 0.0) && std::isless(ckk[j], nd)))
                bad = j;
        }
        pg.df = 1.0 / (xdif * job.ofac);
        if (bad < 0)
            kernels::lomb_scargle(pg, v, ck.data(), ckk.data(), job.macc, plan, freq.mutable_data(),
                                  power.mutable_data());
    }
    fp.report(r, "__fasper__");
    if (bad >= 0) {
        // Positions are NaN here (an empty time span or non-finite times): the
        // first such point fails in its conversion to a cell index, as int() fails.
        py::int_(py::float_(std::isnan(ck[bad]) ? ck[bad] : ckk[bad]));
        pykit::raise(PyExc_IndexError, "cell position out of range");
    }
    py::tuple result = finish(r, freq, power, py::int_(pg.nout), job.ofac);
    ++native_runs;
    return result;
}

py::tuple fasper(const Refs &r, py::object x, py::object y, py::object ofac, py::object hifac, py::object macc) {
    const size_t n = py::len(x);
    if (n != py::len(y)) r.cat.raise(PyExc_ValueError, "QUORELTSLIBS0024E");
    const Sizes s = sizes(n, ofac, hifac, macc);
    if (auto job = native_job(r, x, y, ofac, hifac, macc, s)) {
        // Out of memory: the error of the plain form's first workspace, which is larger
        // than any buffer here (ndim complex cells).
        try {
            return fasper_native(r, *job);
        } catch (const std::bad_alloc &) {
            pykit::raise_array_memory_error(py::make_tuple(s.ndim), py::str("complex"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_MemoryError)) throw;
            pykit::raise_array_memory_error(py::make_tuple(s.ndim), py::str("complex"));
        }
    }
    return fasper_plain(r, x, y, ofac, s, macc);
}

// ---------------------------------------------------------------- periodogram features

enum class Pick { ls, prob, cs, eta };
struct PeriodFeature {
    Refs r;
    Pick pick;
};

// Order of the values folded at twice the period t: argsort of mod(y, 2t) / 2t.
pykit::Array<std::int64_t> fold_order(const Refs &r, const Vec &vy, double t) {
    const long n = vy.n;
    const double tt = 2.0 * t;
    auto new_time = new_array(n);
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        double *nt = new_time.mutable_data();
        for (long i = 0; i < n; ++i) nt[i] = kernels::np_mod(vy[i], tt) / tt;
    }
    fp.report(r, "remainder");
    auto order = pykit::as_array<std::int64_t>(r.np.get().attr("argsort")(new_time));
    if (order.size() != n) pykit::raise(PyExc_ValueError, "argsort returned the wrong length");
    return order;
}

// psi_cs: range of the normalised cumulative sum of the folded values f: numpy's
// max and min give the first NaN, and so does their difference.  A zero range is
// left to numpy (nullopt): its max and min choose among zeros of either sign.
std::optional<double> psi_cs(const std::vector<double> &f, std::ptrdiff_t bufsize) {
    const long n = static_cast<long>(f.size());
    const double sigma = std::sqrt(kernels::np_var_buffered(f.data(), n, bufsize));
    const double m = kernels::np_mean_buffered(f.data(), n, bufsize);
    const double scale = static_cast<double>(n) * sigma;
    double run = 0.0, hi = 0.0, lo = 0.0, nan = 0.0;
    bool has_nan = false;
    for (long i = 0; i < n; ++i) {
        run = i == 0 ? f[0] - m : run + (f[i] - m);  // cumsum
        const double s = run * 1.0 / scale;
        if (std::isnan(s) && !has_nan) {
            has_nan = true;
            nan = s;
        }
        if (i == 0) {
            hi = lo = s;
        } else {
            if (std::isgreater(s, hi)) hi = s;
            if (std::isless(s, lo)) lo = s;
        }
    }
    if (has_nan) return nan;
    const double range = hi - lo;
    if (range == 0.0) return std::nullopt;
    return range;
}

// Sum of the squared steps of int64 values f (exact in double, |f| <= 2**30), as
// numpy's integer power and sum give it: exact.  Where numpy's int64 sum would wrap
// into a meaningless number, the sum of the squares in double is kept instead.
double int_square_steps(const std::vector<double> &f, std::ptrdiff_t bufsize) {
    __int128 exact = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        const auto d = static_cast<std::int64_t>(f[i] - f[i - 1]);
        exact += static_cast<__int128>(d * d);  // |d| <= 2**31: no wrap
    }
    if (exact <= INT64_MAX) return static_cast<double>(static_cast<std::int64_t>(exact));
    const double *p = f.data();
    return kernels::np_sum([p](std::ptrdiff_t i) { double d = p[i + 1] - p[i]; return d * d; },
                           static_cast<std::ptrdiff_t>(f.size()) - 1, bufsize);
}

// Squared steps of float64 values f from numpy's own power: its kernels (SIMD ones
// included) may round otherwise than d * d.  numpy reports its own exceptions and
// clears the flags first, so the steps are reported before it runs.
DArray float_square_steps(const Refs &r, const std::vector<double> &f) {
    const long n = static_cast<long>(f.size());
    auto steps = new_array(std::max(n - 1, 0L));
    {
        FpSection fp;
        double *d = steps.mutable_data();
        for (long i = 0; i + 1 < n; ++i) d[i] = f[i + 1] - f[i];
        fp.report(r, "subtract");
    }
    DArray sq = pykit::as_f64(r.np.get().attr("power")(steps, py::int_(2)));
    if (sq.size() != steps.size()) pykit::raise(PyExc_ValueError, "power returned the wrong length");
    return sq;
}

// psi_eta: normalised sum of the squared steps of the folded values f.
double psi_eta(const std::vector<double> &f, double square_steps, std::ptrdiff_t bufsize) {
    const long n = static_cast<long>(f.size());
    const double sigma2 = kernels::np_var_buffered(f.data(), n, bufsize);
    return 1.0 / ((static_cast<double>(n) - 1.0) * sigma2) * square_steps;
}

// The folded feature natively; nullopt where numpy's own is to give it.
std::optional<double> folded_native(const Refs &r, const Vec &vx, const Vec &vy, double t, Pick pick) {
    auto order = fold_order(r, vy, t);
    std::vector<double> f(vx.n);
    const std::int64_t *o = order.data();
    for (long i = 0; i < vx.n; ++i) f[i] = vx[o[i]];
    DArray squares;
    if (pick == Pick::eta && !vx.integral) squares = float_square_steps(r, f);
    const std::ptrdiff_t bufsize = r.bufsize();
    std::optional<double> result;
    FpSection fp;
    {
        py::gil_scoped_release nogil;
        if (pick == Pick::cs)
            result = psi_cs(f, bufsize);
        else if (vx.integral)
            result = psi_eta(f, int_square_steps(f, bufsize), bufsize);
        else
            result = psi_eta(f, kernels::np_sum([q = squares.data()](std::ptrdiff_t i) { return q[i]; },
                                                squares.size(), bufsize), bufsize);
    }
    if (!result) {
        fp.forget();
        return std::nullopt;
    }
    fp.report(r, pick == Pick::cs ? "psi_cs" : "psi_eta");
    return result;
}

py::object folded_plain(const Refs &r, py::object x, py::object y, py::object t, Pick pick) {
    py::object np = r.np.get();
    py::object two_t = py::int_(2) * t;
    py::object new_time = np.attr("mod")(y, two_t) / two_t;
    py::object folded = x[np.attr("argsort")(new_time)];
    py::int_ n(py::len(folded));
    if (pick == Pick::cs) {
        py::object sigma = np.attr("std")(folded);
        py::object m = np.attr("mean")(folded);
        // operands in Python's order, left before right: the first error raised is its
        py::object s = np.attr("cumsum")(folded - m) * py::float_(1.0);
        s = s / (n * sigma);
        py::object hi = np.attr("max")(s);
        return hi - np.attr("min")(s);
    }
    py::object sigma2 = np.attr("var")(folded);
    py::object one = py::int_(1), none = py::none();
    py::object scale = py::float_(1.0) / ((n - one) * sigma2);
    py::object d = folded[pykit::slice(one, none)] - folded[pykit::slice(none, py::int_(-1))];
    return scale * np.attr("sum")(np.attr("power")(d, py::int_(2)));
}

py::object period_feature(const PeriodFeature &f, py::object x, py::object y, py::object ofac) {
    const Refs &r = f.r;
    std::tie(x, y) = checked(r, x, y);
    auto [period, prob] = periodogram_peak(r, y, x, ofac, true);
    if (f.pick == Pick::prob) return prob;
    py::object t = py::float_(1.0) / period;
    if (f.pick == Pick::ls) return t;
    auto vx = fast_vec(r, x), vy = fast_vec(r, y);
    if (vx && vy && vx->n == vy->n && vx->n >= 1 && PyFloat_Check(t.ptr()) && r.own_numpy())
        if (auto v = folded_native(r, *vx, *vy, PyFloat_AsDouble(t.ptr()), f.pick)) return r.f64(*v);
    return folded_plain(r, x, y, t, f.pick);
}

// ---------------------------------------------------------------- the peak memo

// The memo's key of the periodogram of (times, values) at ofac, when it may take them.
std::optional<MemoKey> peak_key(const Refs &r, py::handle times, py::handle values, py::handle ofac) {
    if (!r.own_periodogram() || !(PyFloat_CheckExact(ofac.ptr()) || PyLong_CheckExact(ofac.ptr()))) return std::nullopt;
    auto vt = fast_vec(r, times), vv = fast_vec(r, values);
    if (!vt || !vv || vt->n != vv->n || vt->n < 1) return std::nullopt;
    const long n = vt->n;
    std::string bytes(static_cast<size_t>(2 * n) * sizeof(double), '\0');
    double *b = reinterpret_cast<double *>(bytes.data());
    const double tmin = kernels::np_min(vt->p, n);
    for (long i = 0; i < n; ++i) b[i] = (*vt)[i] - tmin;  // as the periodogram shifts them
    std::copy(vv->p, vv->p + n, b + n);
    // numpy's buffer size decides how the mean and variance of the values add up
    std::string head = "peak " + std::string(py::repr(ofac)) + " " + std::to_string(n) + " " +
                       std::to_string(r.bufsize());
    return MemoKey(std::move(head), std::move(bytes));
}

}  // namespace

PeakObjects periodogram_peak(const Refs &r, py::object times, py::object values, py::object ofac, bool memo) {
    const Refs::Stamp before = r.stamp();  // first: the guard of peak_key holds from here on
    std::optional<MemoKey> key;
    if (memo) key = peak_key(r, times, values, ofac);
    if (key)
        if (auto p = r.memo->peaks.find(*key)) return {r.f64(p->freq), r.f64(p->prob)};
    const long runs = native_runs, reports = fp_reports();
    auto res = pykit::unpack(r.fasper(times, values, ofac, py::float_(100.0)), 5);
    PeakObjects peak{res[0][res[3]], res[4]};
    const bool clean = native_runs == runs + 1 && fp_reports() == reports;
    // kept only when the module's names held for the whole computation
    if (key && clean && r.stamp() == before)
        r.memo->peaks.put(std::move(*key),
                          Peak{py::float_(peak.freq).cast<double>(), py::float_(peak.prob).cast<double>()});
    return peak;
}

void make_periodogram(py::module_ m, Refs &r) {
    r.own_spread = pykit::function(m, "__spread__", pykit::bind(r, spread), py::arg("y"), py::arg("yy"),
                                   py::arg("n"), py::arg("x"), py::arg("m"), py::doc(" "));
    r.own_fasper = pykit::function(m, "__fasper__", pykit::bind(r, fasper), py::arg("x"), py::arg("y"),
                                   py::arg("ofac"), py::arg("hifac"), py::arg("macc") = py::int_(4), py::doc(" "));
}

void register_period_features(py::module_ m, const Refs &r) {
    const py::object ofac_default = py::float_(6.0);  // one object, shared by the four
    const struct {
        const char *name, *summary;
        Pick pick;
    } table[] = {{"period_ls", "Computes period ls.", Pick::ls},
                 {"period_prob", "Computes period probablitiy.", Pick::prob},
                 {"psi_cs", "Computes psi cs.", Pick::cs},
                 {"psi_eta", "Computes psi eta.", Pick::eta}};
    for (const auto &f : table)
        pykit::def(m, f.name, pykit::bind(PeriodFeature{r, f.pick}, period_feature), py::arg("x"), py::arg("y"),
                   py::arg("ofac") = ofac_default, py::doc(doc(f.summary, 'C').c_str()));
}

}  // namespace features
