// arrays.cpp - the array work of the forecaster: preparing an input, joining the
// stored history, cutting the lookback window, appending future rows, replacing
// missing values, regrouping per-target predictions and laying out the ground
// truth of a multi-step score.
//
// Each function gives the result of its numpy form.  Two-dimensional arrays of
// exact type ndarray holding float64 (native byte order) or objects are handled
// here in one pass, without the intermediate arrays of the numpy form; anything
// else (other dtypes, subclasses, data frames, positions numpy would refuse) goes
// through numpy itself, so its results and its errors are numpy's own.  Object
// items are copied with a new reference each and float items placed in object
// arrays are boxed as Python floats, as numpy does.  The native paths run only
// while the module's `np` (`pd` for the missing values) is still what it bound at
// load: whatever replaced it is called as the numpy form calls numpy.
#include "forecaster.hpp"
#include "kernels/forecast_rows.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace forecaster {
namespace {

using kernels::index;
using Obj = PyObject *;
using pykit::slice;

constexpr index kReleaseAbove = 1 << 15;  // items; below this releasing the GIL costs more than it saves
constexpr index kNativeRowsMax = index(1) << 40;  // appended rows beyond this are left to numpy's own checks

py::object all() { return slice(py::none(), py::none()); }

bool native_order(const py::dtype &d) {
    const char order = py::detail::array_descriptor_proxy(d.ptr())->byteorder;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return order == '=' || order == '|' || order == '<';
#else
    return order == '=' || order == '|' || order == '>';
#endif
}

// A 2-D array the native paths take: exact ndarray, float64 or object items.
struct Mat {
    py::array a;
    bool object;
    index rows, cols;
    template <class T> kernels::Strided<T> view() const {
        return {static_cast<const char *>(a.data()), rows, cols, a.strides(0), a.strides(1)};
    }
};

std::optional<Mat> matrix(const Refs &r, py::handle obj) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 2) return std::nullopt;
    const py::dtype d = a.dtype();
    const int num = d.num();
    if (num == py::detail::npy_api::NPY_OBJECT_) return Mat{a, true, a.shape(0), a.shape(1)};
    if (num == py::detail::npy_api::NPY_DOUBLE_ && native_order(d)) return Mat{a, false, a.shape(0), a.shape(1)};
    return std::nullopt;
}

py::array new_matrix(const Refs &r, bool object, index rows, index cols) {
    std::vector<py::ssize_t> shape{rows, cols};
    if (object) return py::array(r.object_dtype, shape);  // items start as NULL
    return py::array_t<double>(shape);
}

// new_matrix, or no object when numpy refuses the size: the numpy form then makes its
// own allocation, and reports a refusal in its own words and shapes.
py::object new_matrix_or_none(const Refs &r, bool object, index rows, index cols) {
    try {
        return new_matrix(r, object, rows, cols);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError) && !e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
}

// A column position numpy would accept for `n` columns, made non-negative.
bool position(py::handle c, index n, index &k) {
    if (!PyLong_Check(c.ptr()) || PyBool_Check(c.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (v < -n || v >= n) return false;
    k = static_cast<index>(v < 0 ? v + n : v);
    return true;
}

bool positions(py::handle list, index n, std::vector<index> &out) {
    if (!PyList_CheckExact(list.ptr())) return false;
    for (auto c : list) {
        index k;
        if (!position(c, n, k)) return false;
        out.push_back(k);
    }
    return true;
}

// An exact int >= 0 (sizes and counts of the native paths).
bool count_of(py::handle obj, index &out) {
    if (!PyLong_CheckExact(obj.ptr())) return false;
    const long long v = PyLong_AsLongLong(obj.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < 0) return false;
    out = static_cast<index>(v);
    return true;
}

// An object item as numpy converts it to float64: None is NaN, anything else
// goes through float().  False (error set) when float() refuses it.
bool as_double(Obj item, double &out) {
    if (!item || item == Py_None) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    PyObject *f = PyNumber_Float(item);
    if (!f) return false;
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

Obj box(double v) {
    Obj f = PyFloat_FromDouble(v);
    if (!f) throw py::error_already_set();
    return f;
}

// Rows [from, to) of src into out, from item `at` on (C order).  An object out
// takes a new reference per item (float items boxed); a float out takes float
// sources only.
void put_rows(const Mat &src, index from, index to, py::array &out, bool out_object, index &at) {
    const index n = (to - from) * src.cols;
    if (n <= 0) return;
    if (!out_object) {
        double *dst = static_cast<double *>(out.mutable_data()) + at;
        const auto v = src.view<double>();
        if (n > kReleaseAbove) {
            py::gil_scoped_release nogil;
            kernels::copy_rows(v, from, to, dst);
        } else {
            kernels::copy_rows(v, from, to, dst);
        }
    } else if (src.object) {
        Obj *dst = static_cast<Obj *>(out.mutable_data()) + at;
        const auto v = src.view<Obj>();
        for (index i = from; i < to; ++i)
            for (index j = 0; j < src.cols; ++j) {
                Obj item = v.at(i, j);
                if (!item) item = Py_None;
                Py_INCREF(item);
                *dst++ = item;
            }
    } else {
        Obj *dst = static_cast<Obj *>(out.mutable_data()) + at;
        const auto v = src.view<double>();
        for (index i = from; i < to; ++i)
            for (index j = 0; j < src.cols; ++j) *dst++ = box(v.at(i, j));
    }
    at += n;
}

// Column cols[i] of the rows of out from item `at` on (rows of `width` items) takes
// column i of e, converted to float as numpy converts (boxed anew for an object out).
// False, error set, when an object item refuses the conversion.
bool put_columns(const Mat &e, const std::vector<index> &cols, py::array &out, bool out_object, index at,
                 index width) {
    for (index i = 0; i < e.cols; ++i)
        for (index p = 0; p < e.rows; ++p) {
            double v;
            if (!e.object) {
                v = e.view<double>().at(p, i);
            } else if (!as_double(e.view<Obj>().at(p, i), v)) {
                return false;
            }
            const index k = at + p * width + cols[i];
            if (!out_object) {
                static_cast<double *>(out.mutable_data())[k] = v;
                continue;
            }
            Obj *slot = static_cast<Obj *>(out.mutable_data()) + k;
            Obj old = *slot;
            *slot = box(v);
            Py_XDECREF(old);
        }
    return true;
}

// n items of out from `at` on, each `value` (one shared float object for an object out).
void put_fill(double value, index n, py::array &out, bool out_object, index at) {
    if (!out_object) {
        double *dst = static_cast<double *>(out.mutable_data()) + at;
        std::fill(dst, dst + n, value);
        return;
    }
    Obj *dst = static_cast<Obj *>(out.mutable_data()) + at;
    py::object shared = py::float_(value);
    for (index i = 0; i < n; ++i) {
        Py_INCREF(shared.ptr());
        dst[i] = shared.ptr();
    }
}

// ---- the preparation of an input -------------------------------------------------
py::object native_prepared(const Refs &r, const Mat &x, py::handle cols) {
    std::vector<index> chosen_list;
    if (!positions(cols, x.cols, chosen_list)) return py::object();
    py::array out = new_matrix(r, true, x.rows, x.cols);
    index at = 0;
    if (!x.object || x.rows == 0) {  // every item becomes a Python float, as astype(object) makes it
        put_rows(x, 0, x.rows, out, true, at);
        return std::move(out);
    }
    std::vector<char> chosen(x.cols, 0);
    for (index k : chosen_list) chosen[k] = 1;
    const auto v = x.view<Obj>();
    Obj *dst = static_cast<Obj *>(out.mutable_data());
    for (index i = 0; i < x.rows; ++i)
        for (index j = 0; j < x.cols; ++j) {
            Obj item = v.at(i, j);
            if (!item) item = Py_None;
            if (chosen[j] && !PyFloat_CheckExact(item)) {
                double d;
                if (!as_double(item, d)) {  // numpy's own conversion says what is wrong
                    PyErr_Clear();
                    return py::object();
                }
                *dst++ = box(d);
            } else {
                Py_INCREF(item);
                *dst++ = item;
            }
        }
    return std::move(out);
}

// ---- missing values ----------------------------------------------------------------
// 1 missing, 0 present, -1 a type whose missing values only pandas knows.
int missing(Obj item) {
    if (!item || item == Py_None) return 1;
    if (PyFloat_Check(item)) return std::isnan(PyFloat_AS_DOUBLE(item)) ? 1 : 0;
    if (PyLong_CheckExact(item) || PyBool_Check(item) || PyUnicode_CheckExact(item) || PyBytes_CheckExact(item))
        return 0;
    return -1;
}

bool native_zero_missing(Mat w) {
    if (!w.a.writeable()) return false;
    char *base = static_cast<char *>(w.a.mutable_data());
    const index rs = w.a.strides(0), cs = w.a.strides(1);
    if (!w.object) {
        for (index i = 0; i < w.rows; ++i)
            for (index j = 0; j < w.cols; ++j) {
                double *p = reinterpret_cast<double *>(base + i * rs + j * cs);
                if (std::isnan(*p)) *p = 0.0;
            }
        return true;
    }
    std::vector<Obj *> hits;
    for (index i = 0; i < w.rows; ++i)
        for (index j = 0; j < w.cols; ++j) {
            Obj *p = reinterpret_cast<Obj *>(base + i * rs + j * cs);
            const int m = missing(*p);
            if (m < 0) return false;
            if (m) hits.push_back(p);
        }
    if (hits.empty()) return true;
    py::object zero = py::float_(0.0);
    for (Obj *p : hits) {
        Obj old = *p;
        Py_INCREF(zero.ptr());
        *p = zero.ptr();
        Py_XDECREF(old);
    }
    return true;
}

// ---- regrouping --------------------------------------------------------------------
template <size_t N> void regroup_items(const py::array &y, index rows, index cols, index n, index blocks, void *out) {
    using T = kernels::Item<N>;
    const index cs = y.ndim() == 2 ? y.strides(1) : static_cast<index>(N);
    const kernels::Strided<T> v{static_cast<const char *>(y.data()), rows, cols, y.strides(0), cs};
    if (blocks * n * cols > kReleaseAbove) {
        py::gil_scoped_release nogil;
        kernels::regroup_blocks(v, n, blocks, static_cast<T *>(out));
    } else {
        kernels::regroup_blocks(v, n, blocks, static_cast<T *>(out));
    }
}

py::object native_regroup(const Refs &r, py::handle obj, index n, index blocks) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(r.ndarray.ptr())) return py::object();
    auto y = py::reinterpret_borrow<py::array>(obj);
    if (y.ndim() != 1 && y.ndim() != 2) return py::object();
    const py::dtype d = y.dtype();
    const char kind = d.kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') return py::object();
    if (blocks == 0) return py::array_t<double>(0);  // np.array([])
    const index cols = y.ndim() == 2 ? y.shape(1) : 1;
    py::array out(d, std::vector<py::ssize_t>{blocks, n * cols});
    void *dst = out.mutable_data();
    switch (d.itemsize()) {
        case 1: regroup_items<1>(y, y.shape(0), cols, n, blocks, dst); break;
        case 2: regroup_items<2>(y, y.shape(0), cols, n, blocks, dst); break;
        case 4: regroup_items<4>(y, y.shape(0), cols, n, blocks, dst); break;
        case 8: regroup_items<8>(y, y.shape(0), cols, n, blocks, dst); break;
        case 16: regroup_items<16>(y, y.shape(0), cols, n, blocks, dst); break;
        default: return py::object();
    }
    return std::move(out);
}

// ---- ground truth ------------------------------------------------------------------
py::object native_shifted(const Refs &r, const Mat &x, const std::vector<index> &cols, index steps) {
    const index k = static_cast<index>(cols.size()), rows = x.rows - steps + 1;
    py::array out = new_matrix(r, x.object, rows, steps * k);
    const index n = rows * steps * k;
    if (!x.object) {
        double *dst = static_cast<double *>(out.mutable_data());
        if (n > kReleaseAbove) {
            py::gil_scoped_release nogil;
            kernels::stack_shifted(x.view<double>(), cols.data(), k, steps, dst);
        } else {
            kernels::stack_shifted(x.view<double>(), cols.data(), k, steps, dst);
        }
        return std::move(out);
    }
    Obj *dst = static_cast<Obj *>(out.mutable_data());
    kernels::stack_shifted(x.view<Obj>(), cols.data(), k, steps, dst);
    for (index i = 0; i < n; ++i) {
        if (!dst[i]) dst[i] = Py_None;
        Py_INCREF(dst[i]);
    }
    return std::move(out);
}

[[noreturn]] void too_few_rows(py::handle rows, py::handle steps) {
    pykit::raise_with(PyExc_ValueError,
                      py::str("X must have at least pred_win - 1 = {} rows to be scored, got {}")
                          .format(py::reinterpret_borrow<py::object>(steps) - py::int_(1), rows));
}

}  // namespace

// ---- the numpy forms, and their native paths -------------------------------------------
py::object prepared_copy(const Refs &r, py::object X, py::object cols) {
    if (auto x = matrix(r, X))
        if (py::object out = native_prepared(r, *x, cols)) return out;
    py::object c = X.attr(r.copy)();
    if (py::object(c.attr(r.dtype)).not_equal(py::str("object"))) c = c.attr(r.astype)(pykit::builtin("object"));
    py::object where = py::make_tuple(all(), cols);
    c[where] = c[where].attr(r.astype)(pykit::builtin("float"));
    return c;
}

py::object join_rows(const Refs &r, py::object top, py::object bottom) {
    std::optional<Mat> a, b;
    if (r.own_numpy()) {
        a = matrix(r, top);
        b = matrix(r, bottom);
    }
    if (a && b && a->cols == b->cols) {
        const bool object = a->object || b->object;
        py::array out = new_matrix(r, object, a->rows + b->rows, a->cols);
        index at = 0;
        put_rows(*a, 0, a->rows, out, object, at);
        put_rows(*b, 0, b->rows, out, object, at);
        return std::move(out);
    }
    py::list parts;
    parts.append(top);
    parts.append(bottom);
    return r.np.get().attr(r.concatenate)(parts);
}

py::object tail_with_zero_rows(const Refs &r, py::object X, py::object start, py::object zeros) {
    index n = 0;  // a row count of our own; any other (huge, a numpy integer, a float) is numpy's
    if (zeros && count_of(zeros, n) && n > 0 && n <= kNativeRowsMax && r.own_numpy())
        if (auto x = matrix(r, X)) {
            index from = 0;
            bool native = true;
            if (!start.is_none()) {  // Python's X[start:]
                if (PyLong_CheckExact(start.ptr())) {
                    const long long s = PyLong_AsLongLong(start.ptr());
                    if (s == -1 && PyErr_Occurred()) {
                        PyErr_Clear();
                        native = false;
                    }
                    from = s < 0 ? std::max<index>(0, x->rows + s) : std::min<index>(x->rows, s);
                } else {
                    native = false;
                }
            }
            py::object made;
            if (native) made = new_matrix_or_none(r, x->object, x->rows - from + n, x->cols);
            if (made) {
                auto out = py::reinterpret_borrow<py::array>(made);
                index at = 0;
                put_rows(*x, from, x->rows, out, x->object, at);
                put_fill(0.0, n * x->cols, out, x->object, at);
                return std::move(out);
            }
        }
    py::object base = start.is_none() ? X : py::object(X[slice(start, py::none())]);
    if (!zeros) return base;
    py::object np = r.np.get();
    py::object dummy = np.attr("full")(py::make_tuple(zeros, base.attr(r.shape)[py::int_(1)]), 0.0);
    return np.attr(r.concatenate)(py::make_tuple(base, dummy));
}

py::object with_future_rows(const Refs &r, py::object X, py::object exogenous, py::object look_ahead,
                            py::object rows) {
    std::optional<Mat> x, e;
    if (r.own_numpy()) {
        x = matrix(r, X);
        e = matrix(r, exogenous);
    }
    std::vector<index> cols;
    index n = 0;
    if (x && e && count_of(rows, n) && positions(look_ahead, x->cols, cols) && e->rows == n &&
        e->cols == static_cast<index>(cols.size())) {
        if (py::object made = new_matrix_or_none(r, x->object, x->rows + n, x->cols)) {
            auto out = py::reinterpret_borrow<py::array>(made);
            index at = 0;
            put_rows(*x, 0, x->rows, out, x->object, at);
            put_fill(std::numeric_limits<double>::quiet_NaN(), n * x->cols, out, x->object, at);
            if (put_columns(*e, cols, out, x->object, at, x->cols)) return std::move(out);
            PyErr_Clear();  // numpy's own conversion says what is wrong
        }
    }
    py::object np = r.np.get();
    py::object block = np.attr("full")(py::make_tuple(rows, X.attr(r.shape)[py::int_(1)]), np.attr("nan"));
    py::ssize_t i = 0;
    for (auto c : look_ahead) {
        block[py::make_tuple(all(), c)] = exogenous[py::make_tuple(all(), py::int_(i))];
        ++i;
    }
    return np.attr("vstack")(py::make_tuple(X, block));
}

void zero_missing(const Refs &r, py::object W) {
    if (r.own_pandas())
        if (auto w = matrix(r, W))
            if (native_zero_missing(*w)) return;
    W[r.pd.get().attr("isnull")(W)] = py::float_(0.0);
}

py::object regroup(const Refs &r, py::object y, py::ssize_t n) {
    const py::ssize_t rows = py::len(y);
    if (n == 0) pykit::raise(PyExc_ZeroDivisionError, "division by zero");
    const py::ssize_t blocks = rows / n;  // both >= 0: truncated toward zero
    if (r.own_numpy())
        if (py::object out = native_regroup(r, y, n, blocks)) return out;
    py::object np = r.np.get();
    py::list collected;
    for (py::ssize_t b = 0; b < blocks; ++b)
        collected.append(np.attr("transpose")(y[slice(py::int_(b * n), py::int_(b * n + n))]).attr("flatten")());
    return np.attr("array")(collected);
}

py::object shifted_targets(const Refs &r, py::object X, py::object target_columns, py::object steps) {
    if (auto x = r.own_numpy() ? matrix(r, X) : std::nullopt) {
        std::vector<index> cols;
        index p = 0;
        if (positions(target_columns, x->cols, cols) && count_of(steps, p) && p > 0) {
            if (x->rows < p - 1) too_few_rows(py::int_(x->rows), steps);
            return native_shifted(r, *x, cols, p);
        }
    }
    py::object new_X = X[py::make_tuple(all(), target_columns)].attr(r.copy)();
    py::object n = new_X.attr(r.shape)[py::int_(0)];
    if (PyLong_Check(steps.ptr()) && pykit::less(n, steps - py::int_(1))) too_few_rows(n, steps);
    py::list blocks;
    py::object range = pykit::builtin("range")(steps);
    for (auto i : range) {
        py::object start = py::reinterpret_borrow<py::object>(i);
        blocks.append(new_X[slice(start, n + py::int_(1) + start - steps)]);
    }
    return r.np.get().attr("hstack")(blocks);
}

}  // namespace forecaster
