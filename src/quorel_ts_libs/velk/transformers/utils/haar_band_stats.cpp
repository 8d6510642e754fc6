// quorel_ts_libs.velk.transformers.utils.haar_band_stats - a series as a flat list
// of numbers: its multilevel Haar decomposition (PyWavelets' wavedec), each band
// described by the same twelve statistics in a fixed order.
//
// Design notes
// - The statistics of a float64 band are computed natively (kernels/band_stats.hpp),
//   the GIL released once for all bands of a call, giving numpy's and SciPy's
//   numbers, while the module names np, Counter and scipy still hold what the
//   module imported.  Any other band (other dtypes or shapes, all values NaN, a
//   plain list), a band whose arithmetic raised a floating-point flag or whose
//   percentiles meet zeros of both signs, and every band while one of those names
//   is rebound go through the plain form: the same library calls a Python body
//   would make, so results, warnings and errors are the libraries' own.  Nothing
//   is checked ahead of them: what they refuse, they refuse with their own error.
// - get_Haar_Wavelet reads wavedec and calculate_haar_band_stats_for_band from
//   the module dict at each call; a replaced band function is called per band.
#include "pykit/imports.hpp"
#include "pykit/numpy.hpp"
#include "pykit/ops.hpp"
#include "kernels/band_stats.hpp"

#include <cfenv>
#include <memory>
#include <vector>

namespace py = pybind11;

namespace {

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), Counter = global("Counter"), scipy = global("scipy"),
                  wavedec = global("wavedec"), band = global("calculate_haar_band_stats_for_band");
    py::object numpy, counter, scipy_stats;  // what the module bound at load
    PyTypeObject *ndarray = nullptr;          // numpy.ndarray
    std::shared_ptr<py::object> own_band = std::make_shared<py::object>();

    bool own_names() const { return np.holds(numpy) && Counter.holds(counter) && scipy.holds(scipy_stats); }
};

constexpr int kFloats = 10;  // statistics per band besides the two counts

// The statistics in the libraries' own terms (the form the native path stands in for).
py::list plain_band(const Refs &r, py::object v) {
    py::object np = r.np.get();
    py::list probabilities;
    for (py::handle pair : r.Counter(v).attr("most_common")()) {
        py::int_ b(py::len(v));  // count / len(v), for each distinct value
        PyObject *share = PyNumber_TrueDivide(py::reinterpret_borrow<py::object>(pair)[py::int_(1)].ptr(), b.ptr());
        if (!share) throw py::error_already_set();
        probabilities.append(py::reinterpret_steal<py::object>(share));
    }
    py::object entropy = r.scipy.get().attr("entropy")(probabilities);
    py::object percentiles[5];
    const int qs[5] = {5, 25, 75, 95, 50};
    for (int i = 0; i < 5; ++i) percentiles[i] = np.attr("nanpercentile")(v, qs[i]);
    py::object mean = np.attr("nanmean")(v), std = np.attr("nanstd")(v), var = np.attr("nanvar")(v);
    py::object rms = np.attr("nanmean")(np.attr("sqrt")(pykit::pow(v, py::int_(2))));
    auto crossings = [&](py::object threshold) {
        py::object diff = np.attr("diff")(pykit::compare(np.attr("array")(v), threshold, Py_GT));
        return py::int_(py::len(np.attr("nonzero")(diff)[py::int_(0)]));
    };
    py::int_ zero = crossings(py::int_(0));
    py::int_ across_mean = crossings(np.attr("nanmean")(v));
    py::list out;
    for (py::handle x : {entropy, py::object(zero), py::object(across_mean), percentiles[0], percentiles[1],
                         percentiles[2], percentiles[3], percentiles[4], mean, std, var, rms})
        out.append(x);
    return out;
}

// A band for the native kernel: its float64 values (copied when strided).
struct NativeBand {
    const double *values = nullptr;
    std::ptrdiff_t size = 0;
    std::vector<double> copy;
};

// Whether the native kernel may answer for band v (a numpy float64 array of one
// dimension and at least one value); if so, its values in `band`.
bool native_values(const Refs &r, py::handle v, NativeBand &band) {
    if (Py_TYPE(v.ptr()) != r.ndarray) return false;
    using F64 = py::array_t<double, py::array::forcecast>;  // any strides, native float64
    if (!F64::check_(v) || py::reinterpret_borrow<py::array>(v).ndim() != 1) return false;
    F64 a = py::reinterpret_borrow<F64>(v);
    band.size = a.shape(0);
    if (band.size == 0) return false;
    band.values = a.data();
    if (a.strides(0) != static_cast<py::ssize_t>(sizeof(double))) {
        band.copy.resize(band.size);
        for (py::ssize_t i = 0; i < band.size; ++i) band.copy[i] = *a.data(i);
        band.values = band.copy.data();
    }
    return true;
}

// This thread's kernel: its buffers outlive the call (no Python objects in it).
// Reached through the returned reference, not the thread-local name, so the loops
// do not look the thread's storage up at every access.
[[gnu::noinline]] kernels::BandStatsKernel &thread_kernel() {
    thread_local kernels::BandStatsKernel kernel;
    return kernel;
}

// The statistics of the bands, the GIL released once for all; done[i] false where
// band i is left to the plain form (every value NaN, a percentile meeting zeros of
// both signs, or a floating-point flag raised).
void run_kernel(const std::vector<NativeBand> &bands, std::ptrdiff_t bufsize, std::vector<kernels::BandStats> &stats,
                std::vector<char> &done) {
    kernels::BandStatsKernel &kernel = thread_kernel();
    constexpr int kErrors = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;
    py::gil_scoped_release nogil;
    std::feclearexcept(FE_ALL_EXCEPT);
    for (size_t i = 0; i < bands.size(); ++i) {
        if (!done[i]) continue;
        done[i] = kernel(bands[i].values, bands[i].size, bufsize, stats[i]);
        if (std::fetestexcept(kErrors)) {
            done[i] = false;
            std::feclearexcept(FE_ALL_EXCEPT);
        }
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

// np.float64 scalars of `values`, as the libraries return them.
py::list float64_scalars(const std::vector<double> &values) {
    py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    return pykit::new_list(a);
}

// Appends each band's twelve statistics to `out`, in band order.
void append_bands(const Refs &r, const std::vector<py::object> &bands, py::list &out) {
    const bool own = r.own_names();
    const std::ptrdiff_t bufsize = own ? r.numpy.attr("getbufsize")().cast<std::ptrdiff_t>() : 0;
    std::vector<NativeBand> values(bands.size());
    std::vector<kernels::BandStats> stats(bands.size());
    std::vector<char> native(bands.size(), 0);
    for (size_t i = 0; i < bands.size(); ++i) native[i] = own && native_values(r, bands[i], values[i]);
    run_kernel(values, bufsize, stats, native);
    std::vector<double> floats;
    for (size_t i = 0; i < bands.size(); ++i) {
        if (!native[i]) continue;
        const kernels::BandStats &s = stats[i];
        floats.insert(floats.end(), {s.entropy, s.p5, s.p25, s.p75, s.p95, s.median, s.mean, s.std, s.var, s.rms});
    }
    py::list scalars = float64_scalars(floats);
    py::ssize_t next = 0;
    for (size_t i = 0; i < bands.size(); ++i) {
        if (!native[i]) {
            for (py::handle x : plain_band(r, bands[i])) out.append(x);
            continue;
        }
        out.append(scalars[next++]);
        out.append(py::int_(stats[i].zero_crossings));
        out.append(py::int_(stats[i].mean_crossings));
        for (int k = 1; k < kFloats; ++k) out.append(scalars[next++]);
    }
}

py::list band_stats(const Refs &r, py::object list_values) {
    py::list out;
    append_bands(r, {list_values}, out);
    return out;
}

py::list haar_wavelet(const Refs &r, py::object x) {
    py::object list_coeff = r.wavedec(x, "haar");
    py::list features;
    if (!r.band.holds(*r.own_band)) {
        py::object band = r.band.get();
        for (py::handle coeff : list_coeff) features.attr("extend")(band(coeff));
        return features;
    }
    std::vector<py::object> bands;
    for (py::handle coeff : list_coeff) bands.push_back(py::reinterpret_borrow<py::object>(coeff));
    append_bands(r, bands, features);
    return features;
}

}  // namespace

PYKIT_MODULE(haar_band_stats, m) {
    Refs r(m);
    r.numpy = pykit::import(m, "numpy", "np");
    r.ndarray = reinterpret_cast<PyTypeObject *>(r.numpy.attr("ndarray").ptr());  // numpy holds it for good
    r.counter = pykit::import_from(m, "collections", "Counter");
    r.scipy_stats = pykit::import(m, "scipy.stats", "scipy");
    *r.own_band = pykit::def(m, "calculate_haar_band_stats_for_band", pykit::bind(r, band_stats), py::arg("list_values"));
    pykit::import_from(m, "pywt", "wavedec");
    pykit::def(m, "get_Haar_Wavelet", pykit::bind(r, haar_wavelet), py::arg("x"));
}
