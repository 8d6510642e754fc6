// forecast_rows.hpp - moving rows and cells of forecasting inputs and outputs:
// stacking row ranges, regrouping per-target rows into per-step rows, and the
// shifted copies that lay targets out like a multi-step forecast.  Elements are
// copied as they are (any trivially copyable type of the item size: doubles,
// other numeric items, or object pointers whose references the caller owns).
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>

namespace kernels {

using index = std::ptrdiff_t;

// An item of N bytes, copied bit for bit.
template <size_t N> struct Item { unsigned char bytes[N]; };

// A read-only 2-D view with strides in bytes (numpy's layout).
template <class T> struct Strided {
    const char *data;
    index rows, cols, row_stride, col_stride;
    const char *cell(index i, index j) const { return data + i * row_stride + j * col_stride; }
    T at(index i, index j) const {
        T v;
        std::memcpy(&v, cell(i, j), sizeof(T));
        return v;
    }
};

// Rows [from, to) of src, written row after row (C order) from out; returns the
// position after the last item written.
template <class T> T *copy_rows(const Strided<T> &src, index from, index to, T *out) {
    const bool dense = src.col_stride == static_cast<index>(sizeof(T));
    for (index i = from; i < to; ++i) {
        if (dense) {
            if (src.cols) std::memcpy(out, src.cell(i, 0), sizeof(T) * src.cols);
            out += src.cols;
        } else {
            for (index j = 0; j < src.cols; ++j) *out++ = src.at(i, j);
        }
    }
    return out;
}

// Blocks of n rows become one row each: out[b][j * n + r] = y[b * n + r][j] for
// b < blocks (out has blocks rows of n * y.cols items), that is each block
// transposed and flattened in row-major order.  Rows after the last whole block
// are not read.
template <class T> void regroup_blocks(const Strided<T> &y, index n, index blocks, T *out) {
    const index width = n * y.cols;
    for (index b = 0; b < blocks; ++b) {
        T *row = out + b * width;
        for (index r = 0; r < n; ++r)
            for (index j = 0; j < y.cols; ++j) row[j * n + r] = y.at(b * n + r, j);
    }
}

// out[t][i * k + j] = x[t + i][cols[j]] for t < x.rows - steps + 1, i < steps,
// j < k: row t holds the selected cells of rows t .. t + steps - 1 side by side.
template <class T> void stack_shifted(const Strided<T> &x, const index *cols, index k, index steps, T *out) {
    const index rows = x.rows - steps + 1;
    for (index t = 0; t < rows; ++t)
        for (index i = 0; i < steps; ++i)
            for (index j = 0; j < k; ++j) *out++ = x.at(t + i, cols[j]);
}

// Every NaN of p[0 .. n) becomes 0.0.
inline void zero_nans(double *p, index n) {
    for (index i = 0; i < n; ++i)
        if (std::isnan(p[i])) p[i] = 0.0;
}

}  // namespace kernels
