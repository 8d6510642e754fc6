// Per-cell work of input_guard: numeric text to floats, text time stamps to
// date-times, and the exact step statistics.  Each fast path answers only where
// its answer is certain to equal the interpreter's (float(), dateutil, the
// statistics module); every other cell or column takes the general way, the
// interpreter's own calls.
#include "guard.hpp"
#include "kernels/exact_moments.hpp"
#include "kernels/iso_stamp.hpp"
#include "kernels/text_float.hpp"
#include <pybind11/numpy.h>
#include <datetime.h>
#include <cmath>
#include <limits>
#include <vector>

namespace guard {
namespace {

// A numpy object array's cells (borrowed; the array keeps them alive).
struct ObjectCells {
    py::array arr;
    char *base = nullptr;
    py::ssize_t n = 0, stride = 0;
    PyObject *operator[](py::ssize_t i) const {
        return *reinterpret_cast<PyObject **>(base + i * stride);
    }
};

// The values of a Series when they are a one-dimensional numpy object array.
bool object_cells(py::handle series, ObjectCells &c) {
    py::object values = series.attr("values");
    if (!py::isinstance<py::array>(values)) return false;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1 || a.dtype().kind() != 'O') return false;
    c.arr = a;
    c.base = static_cast<char *>(const_cast<void *>(a.data()));  // read only
    c.n = a.shape(0);
    c.stride = a.strides(0);
    return true;
}

bool is_series(const Refs &r, py::handle obj) {
    return py::isinstance(obj, r.pandas.attr("Series"));
}

// The text bounds of s once double quotes are removed from both ends.
void quote_bounds(PyObject *s, py::ssize_t &b, py::ssize_t &e) {
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    b = 0;
    e = PyUnicode_GET_LENGTH(s);
    while (b < e && PyUnicode_READ(kind, data, b) == '"') ++b;
    while (e > b && PyUnicode_READ(kind, data, e - 1) == '"') --e;
}

// str(v).strip('"') as a new str.
py::str prepared_text(PyObject *v) {
    py::str s = py::reinterpret_steal<py::str>(PyObject_Str(v));
    if (!s) throw py::error_already_set();
    py::ssize_t b, e;
    quote_bounds(s.ptr(), b, e);
    if (b == 0 && e == PyUnicode_GET_LENGTH(s.ptr())) return s;
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(s.ptr(), b, e));
}

// ---- numeric text ----

// One cell as str(v).strip('"') then float() (empty text: NaN) would give it;
// false when the interpreter has to say (including every failure).
bool cell_to_double(PyObject *v, double &out) {
    if (PyFloat_CheckExact(v)) {  // str() of a float reads back to itself; every NaN prints "nan"
        const double x = PyFloat_AS_DOUBLE(v);
        out = std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x;
        return true;
    }
    if (PyLong_CheckExact(v)) {  // both ways round the integer correctly
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) { PyErr_Clear(); return false; }
        out = static_cast<double>(x);
        return true;
    }
    py::object text;
    PyObject *s = v;
    if (!PyUnicode_CheckExact(v)) {
        text = py::reinterpret_steal<py::object>(PyObject_Str(v));
        if (!text) { PyErr_Clear(); return false; }
        s = text.ptr();
    }
    py::ssize_t b, e;
    quote_bounds(s, b, e);
    if (b == e) { out = std::numeric_limits<double>::quiet_NaN(); return true; }
    if (PyUnicode_IS_ASCII(s)) {
        const char *d = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s));
        if (kernels::text_to_double(d + b, size_t(e - b), out)) return true;
    }
    // the interpreter's own float() on the prepared text
    py::object sub = py::reinterpret_steal<py::object>(PyUnicode_Substring(s, b, e));
    if (!sub) { PyErr_Clear(); return false; }
    PyObject *f = PyFloat_FromString(sub.ptr());
    if (!f) { PyErr_Clear(); return false; }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// ---- time stamps ----

struct ParsedStamp {
    bool fast = false;
    kernels::Stamp t{};
    py::object general;  // the date parser's result when not fast
};

// str(v).strip('"') read by the strict path, else by `parser`; false when the
// parser (or str()) raised an ordinary exception.
bool parse_one(PyObject *v, py::handle parser, bool fuzzy_kw, ParsedStamp &out) {
    try {
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
            py::ssize_t b, e;
            quote_bounds(v, b, e);
            const char *d = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(v));
            if (kernels::parse_iso_strict(d + b, size_t(e - b), out.t)) {
                out.fast = true;
                return true;
            }
        }
        py::str text = prepared_text(v);
        if (PyUnicode_IS_ASCII(text.ptr())) {
            const char *d = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text.ptr()));
            if (kernels::parse_iso_strict(d, size_t(PyUnicode_GET_LENGTH(text.ptr())), out.t)) {
                out.fast = true;
                return true;
            }
        }
        out.fast = false;
        out.general = fuzzy_kw ? parser(text, py::arg("fuzzy") = false) : parser(text);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The naive datetime.datetime of a strict stamp, as both date parsers give it.
py::object stamp_object(const kernels::Stamp &t) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    PyObject *x = PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.micro);
    if (!x) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(x);
}

// Assigns the parsed stamps to data_df[time_col] as col.map(parser) followed by
// the assignment would: datetime64[ns] when every stamp is a plain ISO one
// (what pandas makes of naive date-times), else the date-time objects.
void assign_stamps(const Refs &r, py::object data_df, py::object time_col, py::object col,
                   const std::vector<ParsedStamp> &v) {
    bool all_fast = true;
    for (const auto &p : v) all_fast = all_fast && p.fast;
    if (all_fast) {
        py::array_t<int64_t> ns(py::ssize_t(v.size()));
        int64_t *o = ns.mutable_data();
        {
            py::gil_scoped_release nogil;  // reads only the C++ stamps
            for (size_t i = 0; i < v.size(); ++i) o[i] = kernels::epoch_ns(v[i].t);
        }
        data_df[time_col] = ns.attr("view")("datetime64[ns]");
        return;
    }
    py::array objs(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(v.size())});
    auto **o = static_cast<PyObject **>(objs.mutable_data());
    for (size_t i = 0; i < v.size(); ++i) {
        py::object g = v[i].fast ? stamp_object(v[i].t) : v[i].general;
        PyObject *x = g.release().ptr();
        Py_XDECREF(o[i]);
        o[i] = x;
    }
    data_df[time_col] = r.pandas.attr("Series")(objs, py::arg("index") = col.attr("index"));
}

// One whole-column attempt with one parser; false when any value failed.
bool attempt(const ObjectCells &c, py::handle parser, bool fuzzy_kw, std::vector<ParsedStamp> &out) {
    out.assign(size_t(c.n), ParsedStamp{});
    for (py::ssize_t i = 0; i < c.n; ++i)
        if (!parse_one(c[i], parser, fuzzy_kw, out[size_t(i)])) return false;
    return true;
}

// The general way over any column type: col.map(f) for each attempt.
void parse_text_time_general(const Refs &r, py::object data_df, py::object time_col) {
    py::object col = data_df[time_col];
    py::object parse = pykit::from_import("dateutil.parser", "parse");
    try {
        data_df[time_col] = col.attr("map")(py::cpp_function([parse](py::handle v) -> py::object {
            return parse(prepared_text(v.ptr()), py::arg("fuzzy") = false);
        }));
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object isoparse = pykit::from_import("dateutil.parser", "isoparse");
    try {
        data_df[time_col] = col.attr("map")(py::cpp_function([isoparse](py::handle v) -> py::object {
            return isoparse(prepared_text(v.ptr()));
        }));
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Value by value: the first value neither parser reads is the error; when
    // every value is read by one of them, the column takes those results.
    py::list results;
    for (py::handle v : col) {
        ParsedStamp p;
        if (!parse_one(v.ptr(), parse, false, p) && !parse_one(v.ptr(), isoparse, false, p))
            r.error("QUORELTSLIBS0076E", time_col, v);
        results.append(p.fast ? stamp_object(p.t) : p.general);
    }
    py::object next = py::iter(results).attr("__next__");
    data_df[time_col] = col.attr("map")(py::cpp_function([next](py::handle) { return next(); }));
}

// ---- step statistics ----

// Python ints of the wide sums, built from 64-bit limbs (high << 64 | low).
py::object checked(PyObject *created) {
    if (!created) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(created);
}
py::object limbs_to_py(py::object high, uint64_t low) {
    return (high << py::int_(64)) | checked(PyLong_FromUnsignedLongLong(low));
}
py::object int128_to_py(__int128 v) {
    py::object high = checked(PyLong_FromLongLong(static_cast<long long>(v >> 64)));  // keeps the sign
    return limbs_to_py(high, static_cast<uint64_t>(v));
}
py::object uint192_to_py(unsigned __int128 lo, uint64_t hi) {
    py::object high = checked(PyLong_FromUnsignedLongLong(hi));
    return limbs_to_py(limbs_to_py(high, static_cast<uint64_t>(lo >> 64)), static_cast<uint64_t>(lo));
}

// sum of v * 2**E over (v, E), as a Fraction
py::object dyadic_sum(py::handle Fraction, const std::vector<std::pair<py::object, int>> &terms) {
    py::object total = Fraction(0);
    for (const auto &[v, E] : terms) {
        py::object t = E >= 0 ? py::object(v << py::int_(E)) : Fraction(v, py::int_(1) << py::int_(-E));
        total = total + t;
    }
    return total;
}

// A step between two time values that is no finite number (a value of +-inf,
// or two values too far apart): the time value that cannot be measured from its
// neighbour is reported as unreadable, the earlier one when both are suspect.
[[noreturn]] void unmeasurable_step(const Refs &r, py::handle time_col, py::handle earlier, py::handle later) {
    auto finite = [](py::handle v) { return !PyFloat_Check(v.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(v.ptr())); };
    r.error("QUORELTSLIBS0076E", time_col, finite(earlier) ? later : earlier);
}

// The general way: to_list, the differences, statistics.mean and stdev.
py::object step_statistics_general(const Refs &r, py::object df, py::object time_col) {
    py::list ts = df[time_col].attr("to_list")();
    py::object td_types = py::make_tuple(r.pd.get().attr("Timedelta"), r.datetime.get().attr("timedelta"));
    py::list steps;
    for (size_t i = 1; i < py::len(ts); ++i) {
        py::object diff = ts[i] - ts[i - 1];
        if (pykit::is_instance(diff, td_types)) diff = diff.attr("total_seconds")();
        if (PyFloat_Check(diff.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(diff.ptr())))
            unmeasurable_step(r, time_col, ts[i - 1], ts[i]);
        steps.append(diff);
    }
    if (py::len(steps) < 2) return py::none();  // no step statistics without two steps
    py::object mean = pykit::from_import("statistics", "mean")(steps);
    py::object stdev = pykit::from_import("statistics", "stdev")(steps);
    return py::make_tuple(mean, stdev);
}

// statistics.mean and statistics.stdev of the steps summed exactly in `moments`.
py::object exact_statistics(const Refs &r, const kernels::ExactMoments &moments, bool ints) {
    py::object Fraction = r.fractions.attr("Fraction");
    std::vector<std::pair<py::object, int>> t1, t2;
    for (const auto &b : moments.buckets()) {
        t1.emplace_back(int128_to_py(b.s1), b.exp);
        t2.emplace_back(uint192_to_py(b.s2lo, b.s2hi), 2 * b.exp);
    }
    py::object sx = dyadic_sum(Fraction, t1), sxx = dyadic_sum(Fraction, t2);
    const long long count = moments.count();
    py::int_ cnt(count);
    // statistics.mean: the exact mean converted to the data's type (int data
    // stay int when the mean is whole)
    py::object mean_q = sx / cnt;
    py::object td_mean;
    if (ints && py::object(mean_q.attr("denominator")).equal(py::int_(1)))
        td_mean = pykit::builtin("int")(mean_q);
    else
        td_mean = pykit::builtin("float")(mean_q);
    // statistics.stdev: ((n*sxx - sx*sx)/n)/(n-1), its square root correctly rounded.
    // No public function rounds the root of an exact fraction as stdev does
    // (math.sqrt of the float quotient can be one bit off): stdev's private helper,
    // whose presence a test checks (step_statistics takes the general way without it).
    py::object ssd = (cnt * sxx - sx * sx) / cnt;
    py::object mss = ssd / py::int_(count - 1);
    py::object root = pykit::from_import("statistics", "_float_sqrt_of_frac");
    py::object td_stdev = root(mss.attr("numerator"), mss.attr("denominator"));
    return py::make_tuple(td_mean, td_stdev);
}

}  // namespace

bool text_column_to_float(const Refs &r, py::object df, py::object col_name) {
    py::object col = df[col_name];
    ObjectCells c;
    if (!is_series(r, col) || !object_cells(col, c)) return false;
    // an empty column becomes an empty float column too (the general way would
    // leave it of object type, which numeric checks such as isnan refuse)
    py::array_t<double> out(c.n);
    double *o = out.mutable_data();
    for (py::ssize_t i = 0; i < c.n; ++i)
        if (!cell_to_double(c[i], o[i])) return false;
    df[col_name] = out;
    return true;
}

void text_column_to_float_general(py::object df, py::object col_name) {
    df[col_name] = df[col_name].attr("map")(py::cpp_function([](py::handle v) { return prepared_text(v.ptr()); }));
    df[col_name] = df[col_name].attr("map")(py::cpp_function([](py::handle t) -> py::object {
        if (PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) == 0)
            return py::float_(std::numeric_limits<double>::quiet_NaN());
        return pykit::builtin("float")(t);
    }));
}

void parse_text_time_column(const Refs &r, py::object data_df, py::object time_col) {
    py::object col = data_df[time_col];
    ObjectCells c;
    if (!is_series(r, col) || !object_cells(col, c) || c.n == 0) {
        parse_text_time_general(r, data_df, time_col);
        return;
    }
    std::vector<ParsedStamp> v;
    py::object parse = pykit::from_import("dateutil.parser", "parse");
    if (attempt(c, parse, true, v)) { assign_stamps(r, data_df, time_col, col, v); return; }
    py::object isoparse = pykit::from_import("dateutil.parser", "isoparse");
    if (attempt(c, isoparse, false, v)) { assign_stamps(r, data_df, time_col, col, v); return; }
    // Neither parser reads every value: take each value from whichever reads
    // it, and report the first value neither reads.
    for (py::ssize_t i = 0; i < c.n; ++i) {
        ParsedStamp &p = v[size_t(i)];
        if (!parse_one(c[i], parse, false, p) && !parse_one(c[i], isoparse, false, p))
            r.error("QUORELTSLIBS0076E", time_col, py::handle(c[i]));
    }
    assign_stamps(r, data_df, time_col, col, v);
}

py::object step_statistics(const Refs &r, py::object df, py::object time_col) {
    py::object col = df[time_col];
    if (!is_series(r, col)) return step_statistics_general(r, df, time_col);
    py::object dtype = col.attr("dtype");
    const bool is_dt = pykit::truthy(r.types.attr("is_datetime64_any_dtype")(dtype));
    py::object values = col.attr("values");
    if (!py::isinstance<py::array>(values)) return step_statistics_general(r, df, time_col);
    py::array a = py::reinterpret_borrow<py::array>(values);
    const char kind = a.dtype().kind();
    const bool ns_unit = is_dt && kind == 'M' && py::str(a.dtype()).cast<std::string>() == "datetime64[ns]";
    const bool ints = !is_dt && kind == 'i' && a.itemsize() == 8;
    const bool floats = !is_dt && kind == 'f' && a.itemsize() == 8;
    if (a.ndim() != 1 || !(ns_unit || ints || floats)) return step_statistics_general(r, df, time_col);

    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    const char *base = static_cast<const char *>(a.data());
    kernels::ExactMoments moments;
    bool ok = true;
    py::ssize_t unmeasurable = 0;  // the first float step that is no finite number
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 1; i < n && ok; ++i) {
            const char *p = base + i * stride, *q = p - stride;
            if (floats) {
                const double d = *reinterpret_cast<const double *>(p) - *reinterpret_cast<const double *>(q);
                if (std::isfinite(d)) moments.add(d); else { ok = false; unmeasurable = i; }
                continue;
            }
            const int64_t x = *reinterpret_cast<const int64_t *>(p), y = *reinterpret_cast<const int64_t *>(q);
            const __int128 d = (__int128)x - y;
            if (ns_unit) {  // NaT, or a step past what a Timedelta holds
                const int64_t nat = std::numeric_limits<int64_t>::min();
                if (x == nat || y == nat || d > std::numeric_limits<int64_t>::max() || d <= nat) ok = false;
                else moments.add(kernels::step_seconds(int64_t(d)));
            } else {
                const __int128 lim = (__int128)1 << 62;
                if (d >= lim || d <= -lim) ok = false; else moments.add(int64_t(d), 0);
            }
        }
    }
    if (unmeasurable) {
        auto value = [&](py::ssize_t i) { return py::float_(*reinterpret_cast<const double *>(base + i * stride)); };
        unmeasurable_step(r, time_col, value(unmeasurable - 1), value(unmeasurable));
    }
    if (!ok || !pykit::lookup(py::module_::import("statistics"), "_float_sqrt_of_frac"))
        return step_statistics_general(r, df, time_col);
    if (moments.count() < 2) return py::none();  // no step statistics without two steps
    return exact_statistics(r, moments, ints);
}

}  // namespace guard
