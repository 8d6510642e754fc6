// complete_rows.hpp - which rows of a row-major block hold no NaN.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace kernels {

// keep[i] = row i of the rows x cols block has no NaN; returns how many do.
template <class T> size_t complete_rows(const T *x, size_t rows, size_t cols, std::vector<bool> &keep) {
    keep.assign(rows, true);
    size_t kept = rows;
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j)
            if (std::isnan(x[i * cols + j])) {
                keep[i] = false;
                --kept;
                break;
            }
    return kept;
}

}  // namespace kernels
