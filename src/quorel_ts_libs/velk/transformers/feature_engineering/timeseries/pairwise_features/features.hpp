// Shared declarations of ...timeseries.pairwise_features: the table of names the
// functions read from the module at each call, the reporting of floating-point
// exceptions as numpy's settings say, the fast-path input views, and one
// registration function per area (statistics.cpp, periodogram.cpp,
// harmonics.cpp, structure.cpp), called in order by module.cpp.
#pragma once
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"
#include "kernels/numpy_like.hpp"
#include "memo.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace features {
namespace py = pybind11;
using pykit::DArray;

// Names read from the module at each call, and what some of them held at load.
struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), check = global("check_single_dimensional_array"), cov = global("cov"),
                  corrcoef = global("corrcoef"), linregress = global("linregress"),
                  curve_fit = global("curve_fit"), interp1d = global("interp1d"), sum = global("sum"),
                  fasper = global("__fasper__"), spread = global("__spread__"),
                  harmonics = global("__cal_freq_harmonics_amplitude__"),
                  structure = global("__structure_function__");
    pykit::Catalog cat = catalog();
    py::object numpy = np.get(), ndarray = numpy.attr("ndarray"), float64 = numpy.attr("float64"),
               builtin_sum = pykit::builtin("sum");
    // The module's own private periodogram functions (make_periodogram): the fast
    // paths run only while the module's names still hold them.
    py::object own_fasper, own_spread, own_curve_fit = curve_fit.get();
    // The globals curve_fit runs with, and the solver it calls from them.
    py::dict fit_globals = globals_of(own_curve_fit);
    py::object own_leastsq =
        fit_globals.contains("leastsq") ? py::object(fit_globals["leastsq"]) : py::object(py::none());
    py::str leastsq_name = pykit::intern("leastsq");
    // numpy's buffer size in this thread: its sums, means and variances add in
    // buffers of that many values.
    pykit::NumpyBufsize bufsize{numpy};
    // Shared by every function of the module (Refs is copied into each).
    std::shared_ptr<FeatureMemo> memo = std::make_shared<FeatureMemo>();

    py::object f64(double v) const { return float64(v); }
    // The native loops stand in for numpy's: they run only while `np` is numpy.
    bool own_numpy() const { return np.holds(numpy); }
    // np, __fasper__ and __spread__ hold the module's own objects: the native
    // periodogram is what __fasper__ computes.
    bool own_periodogram() const { return own_numpy() && fasper.holds(own_fasper) && spread.holds(own_spread); }
    // curve_fit and the solver it calls are SciPy's own.
    bool own_fit() const {
        if (!curve_fit.holds(own_curve_fit) || own_leastsq.is_none()) return false;
        PyObject *now = PyDict_GetItemWithError(fit_globals.ptr(), leastsq_name.ptr());
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        return now == own_leastsq.ptr();
    }
    // The versions of the dicts the memo's guards read: the module's, numpy's and
    // curve_fit's globals.  Any change to one of them, a name replaced even for a
    // moment and put back, gives it a new version: a result is remembered only when
    // all three are the same after its computation as before it.
    struct Stamp {
        std::uint64_t v[3];
        bool operator==(const Stamp &o) const { return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2]; }
    };
    Stamp stamp() const {
        return {{version(PyModule_GetDict(module().ptr())), version(PyModule_GetDict(numpy.ptr())),
                 version(fit_globals.ptr())}};
    }

private:
    static std::uint64_t version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
    static py::dict globals_of(py::handle f) {
        PyObject *g = PyFunction_Check(f.ptr()) ? PyFunction_GET_GLOBALS(f.ptr()) : nullptr;
        return g ? py::reinterpret_borrow<py::dict>(g) : py::dict();
    }
};

// The first step of every public function: x, then y, through the array check.
inline std::pair<py::object, py::object> checked(const Refs &r, py::object x, py::object y) {
    x = r.check(x);
    y = r.check(y);
    return {std::move(x), std::move(y)};
}

// Docstring of a public function: form 'A' (two arrays of numbers), 'B' (magnitude
// and time arrays) or 'C' (B and the ofac line).
std::string doc(const std::string &summary, char form);

inline py::object at(py::handle obj, long i) { return obj[py::int_(i)]; }
inline py::array_t<double> new_array(long n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }

// Floating-point exceptions of a native section, reported the way numpy reports
// those of its own loops: per kind (divide, over, under, invalid) as np.geterr()
// says - ignore, warn (RuntimeWarning), raise (FloatingPointError), call, print, log.
// Construct before the section, report() after it with the interpreter lock held.
class FpSection {
public:
    void report(const Refs &r, const char *where);
    // Drops the section's exceptions: its result is left to the plain form, which
    // reports its own.
    void forget() { flags_.take(); }
private:
    kernels::FpFlags flags_;
};
// How many sections of this thread have reported an exception so far.
long fp_reports();

// float64 data of a one-dimensional plain ndarray for the native loops: float64 as
// it is (no copy when contiguous), int64 converted when every value is small
// enough (2**30) for numpy's integer arithmetic and the conversion to be exact.
struct Vec {
    DArray a;
    const double *p = nullptr;
    long n = 0;
    bool integral = false;  // int64 data: numpy's arithmetic on it is integer arithmetic
    double operator[](long i) const { return p[i]; }
};
std::optional<Vec> fast_vec(const Refs &r, py::handle obj);

// The frequency of the highest peak and its false-alarm probability, of
// __fasper__(times, values, ofac, 100.0) called by name.  The module's own
// periodogram of data the native loops take answers from the memo when it can
// (see periodogram.cpp); `memo` false bypasses it.
struct PeakObjects {
    py::object freq, prob;
};
PeakObjects periodogram_peak(const Refs &r, py::object times, py::object values, py::object ofac, bool memo);

// Registration, one function per area, called in the order of the module's table.
// make_periodogram makes __fasper__ and __spread__ first, into r.own_fasper and
// r.own_spread, which the module binds last under their names.
void make_periodogram(py::module_ m, Refs &r);
void register_statistics(py::module_ m, const Refs &r);
void register_period_features(py::module_ m, const Refs &r);
void register_harmonics(py::module_ m, const Refs &r);
void register_structure(py::module_ m, const Refs &r);

}  // namespace features
