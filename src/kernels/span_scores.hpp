// span_scores.hpp - per-time-point loops of the windowed anomaly pipeline: NaN-means
// of score windows (forward, and reverse windowing) bit for bit as numpy's,
// majority smoothing of labels, contextual intervals spread over time points, and
// the incremental running-maximum threshold.
// No Python types; callers release the interpreter lock around them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kernels/numpy_sum.hpp"

namespace kernels {

// ---- NaN-means of windows, as numpy's nanmean takes them ----
// nanmean(a) is nansum(a) / count: NaN replaced by 0, then one sum per window in
// numpy's order, so that a mean compared with a threshold ties (or not) exactly as
// numpy's does.  numpy sums a contiguous run pairwise (numpy_sum.hpp), but the
// columns of a row-major block row by row, one addition after the other: the
// caller says which order the window's layout gets (SumOrder).  Two neighbouring
// windows are summed side by side, one per lane of a register: each lane does
// the very additions of the scalar sum.
enum class SumOrder { pairwise, sequential };

#ifdef __SSE2__
struct Two {  // the running values of two windows
    __m128d v;
    static Two load(const double *p) { return {_mm_loadu_pd(p)}; }  // p[0] for the first, p[1] for the second
    static Two zero() { return {_mm_setzero_pd()}; }
    Two operator+(Two o) const { return {_mm_add_pd(v, o.v)}; }
    void store(double *p) const { _mm_storeu_pd(p, v); }
};
#else
struct Two {
    double a, b;
    static Two load(const double *p) { return {p[0], p[1]}; }
    static Two zero() { return {0.0, 0.0}; }
    Two operator+(Two o) const { return {a + o.a, b + o.b}; }
    void store(double *p) const { p[0] = a, p[1] = b; }
};
#endif

// numpy's pairwise sums of z[0 .. n-1] and z[1 .. n] (n >= 1).
inline Two pairwise_two(const double *z, ptrdiff_t n) {
    if (n < 8) {
        Two res = Two::zero();
        for (ptrdiff_t i = 0; i < n; ++i) res = res + Two::load(z + i);
        return res;
    }
    if (n <= 128) {
        Two r0 = Two::load(z), r1 = Two::load(z + 1), r2 = Two::load(z + 2), r3 = Two::load(z + 3),
            r4 = Two::load(z + 4), r5 = Two::load(z + 5), r6 = Two::load(z + 6), r7 = Two::load(z + 7);
        ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            const double *q = z + i;
            r0 = r0 + Two::load(q), r1 = r1 + Two::load(q + 1), r2 = r2 + Two::load(q + 2);
            r3 = r3 + Two::load(q + 3), r4 = r4 + Two::load(q + 4), r5 = r5 + Two::load(q + 5);
            r6 = r6 + Two::load(q + 6), r7 = r7 + Two::load(q + 7);
        }
        Two res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
        for (; i < n; ++i) res = res + Two::load(z + i);
        return res;
    }
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_two(z, n2) + pairwise_two(z + n2, n - n2);
}

// Sums of z[0 .. n-1] and z[1 .. n] from 0.0 in the given order (pairwise by
// numpy's buffers of kNumpyBufsize values).
inline Two window_sums_two(const double *z, ptrdiff_t n, SumOrder order) {
    Two total = Two::zero();
    if (order == SumOrder::sequential) {
        for (ptrdiff_t i = 0; i < n; ++i) total = total + Two::load(z + i);
        return total;
    }
    for (ptrdiff_t lo = 0; lo < n; lo += kNumpyBufsize) total = total + pairwise_two(z + lo, std::min(kNumpyBufsize, n - lo));
    return total;
}
// The sum of z[0 .. n-1] alone, likewise.
inline double window_sum(const double *z, ptrdiff_t n, SumOrder order) {
    if (order == SumOrder::pairwise) return np_sum(z, n);
    double total = 0.0;
    for (ptrdiff_t i = 0; i < n; ++i) total += z[i];
    return total;
}

inline double nan_as_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// out[i * out_stride] = nanmean of src[j * stride] for j = i .. min(i + w, n) - 1
// (w >= 1): the window runs forward and shortens near the end.  z: scratch of n
// values.  Returns the number of windows that held no value (their mean is NaN).
inline size_t forward_nanmean(const double *src, ptrdiff_t stride, size_t n, size_t w, SumOrder order, double *out,
                              ptrdiff_t out_stride, double *z) {
    const auto at = [&](size_t j) { return src[static_cast<ptrdiff_t>(j) * stride]; };
    const auto put = [&](size_t i) -> double & { return out[static_cast<ptrdiff_t>(i) * out_stride]; };
    w = std::min(w, n);  // a longer window holds the same rows
    for (size_t j = 0; j < n; ++j) z[j] = nan_as_zero(at(j));
    size_t i = 0;
    for (const size_t full = n - w + 1; i + 1 < full; i += 2) {  // two windows of w values
        double two[2];
        window_sums_two(z + i, static_cast<ptrdiff_t>(w), order).store(two);
        put(i) = two[0], put(i + 1) = two[1];
    }
    for (; i < n; ++i) put(i) = window_sum(z + i, static_cast<ptrdiff_t>(std::min(w, n - i)), order);
    ptrdiff_t count = 0;
    for (size_t j = 0; j < w; ++j) count += !std::isnan(at(j));
    size_t empty = 0;
    for (i = 0; i < n; ++i) {
        empty += count == 0;
        put(i) /= static_cast<double>(count);
        count -= !std::isnan(at(i));
        if (i + w < n) count += !std::isnan(at(i + w));
    }
    return empty;
}

// Reverse windowing: out[k] = nanmean of src[k + w - 1], src[k + w - 2], .., src[k]
// (w >= 1), in that order, with the positions past the end (k + q >= n) taken as
// NaN: the row of numpy's (n + w - 1) x w matrix of shifted copies that belongs to
// the time point where window k ends.  The sum runs pairwise over all w positions,
// absent ones as 0.  z: scratch of n + w - 1 values.  Returns the number of empty
// windows.
inline size_t reverse_nanmean(const double *src, ptrdiff_t stride, size_t n, size_t w, double *out, double *z) {
    if (n == 0) return 0;
    const auto at = [&](size_t j) { return src[static_cast<ptrdiff_t>(j) * stride]; };
    // z[m] = value at time point n + w - 2 - m: out[k] sums z[n - 1 - k ..] forward.
    const size_t len = n + w - 1;
    for (size_t m = 0; m < len; ++m) z[m] = m < w - 1 ? 0.0 : nan_as_zero(at(len - 1 - m));
    size_t m = 0;
    for (; m + 1 < n; m += 2) {
        double two[2];
        window_sums_two(z + m, static_cast<ptrdiff_t>(w), SumOrder::pairwise).store(two);
        out[n - 1 - m] = two[0], out[n - 2 - m] = two[1];
    }
    if (m < n) out[0] = window_sum(z + m, static_cast<ptrdiff_t>(w), SumOrder::pairwise);
    ptrdiff_t count = 0;  // values among k .. min(k + w, n) - 1
    for (size_t j = 0; j < std::min(w, n); ++j) count += !std::isnan(at(j));
    size_t empty = 0;
    for (size_t k = 0; k < n; ++k) {
        empty += count == 0;
        out[k] /= static_cast<double>(count);
        count -= !std::isnan(at(k));
        if (k + w < n) count += !std::isnan(at(k + w));
    }
    return empty;
}

// Whether one of the w - 1 rows of that matrix before out[0] holds no value: each
// holds the first value (when there is one) and maybe later ones, so the first is
// empty exactly when the first value is absent.  numpy takes their means too (and
// warns of an empty one) before it drops them.
inline bool reverse_drops_empty(const double *src, size_t n, size_t w) {
    return w > 1 && (n == 0 || std::isnan(src[0]));
}

// Majority smoothing of labels (-1 anomalous): rows before the first -1 become 1;
// from it on, row i becomes -1 when at least `cutoff` of rows i .. i + w - 1 (fewer
// near the end) are -1, else 1.  w >= 1.
inline void label_vote(const int64_t *labels, size_t n, size_t w, int64_t cutoff, int64_t *out) {
    w = std::min(w, n);
    size_t start = 0;
    while (start < n && labels[start] != -1) ++start;
    int64_t count = 0;
    for (size_t j = start; j < std::min(n, start + w); ++j) count += labels[j] == -1;
    for (size_t i = 0; i < n; ++i) {
        if (i < start) {
            out[i] = 1;
            continue;
        }
        out[i] = count >= cutoff ? -1 : 1;
        count -= labels[i] == -1;
        if (i + w < n) count += labels[i + w] == -1;
    }
}

// First and last time point an interval covers, as label slicing [first, last]
// over the index 0 .. n-1 selects them (fractional ends round inwards, ends past
// the index are clipped); false when it covers none.
inline bool covered(int64_t first, int64_t last, size_t n, size_t &lo, size_t &hi) {
    if (n == 0 || last < 0 || first > last || first >= static_cast<int64_t>(n)) return false;
    lo = static_cast<size_t>(std::max<int64_t>(first, 0));
    hi = static_cast<size_t>(std::min<int64_t>(last, static_cast<int64_t>(n) - 1));
    return true;
}
inline bool covered(double first, double last, size_t n, size_t &lo, size_t &hi) {
    const double top = static_cast<double>(n) - 1;
    const double a = std::max(std::ceil(first), 0.0), b = std::min(std::floor(last), top);
    if (n == 0 || !(a <= b)) return false;
    lo = static_cast<size_t>(a);
    hi = static_cast<size_t>(b);
    return true;
}

// out[0..n-1] starts at 0; interval k (in order, later ones overwriting earlier
// ones) sets out[first[k] .. last[k]] to value[k].
template <class P, class V>
void spread_intervals(const P *first, const P *last, const V *value, size_t m, double *out, size_t n) {
    std::fill(out, out + n, 0.0);
    for (size_t k = 0; k < m; ++k) {
        size_t lo = 0, hi = 0;
        if (covered(first[k], last[k], n, lo, hi)) std::fill(out + lo, out + hi + 1, static_cast<double>(value[k]));
    }
}

// Incremental thresholds by the largest score: test point i (0 .. test_len-1) sits
// at reference position base + i (base = ref_len - test_len, ref_len >= test_len);
// its threshold is the largest non-NaN reference value among positions 0 .. base+i
// that are still kept, and it is anomalous (labels[i] = -1) when that threshold is
// at most scores[i].  With remove_past, an anomalous point's own position is no
// longer kept (kept[base+i] = 0) for later points.  Returns the first i whose
// threshold has no value to come from (test_len when there is none): the caller
// goes on from there.
inline size_t incremental_max(const double *ref, ptrdiff_t ref_stride, size_t ref_len, const double *scores,
                              ptrdiff_t score_stride, size_t test_len, bool remove_past, int64_t *labels,
                              unsigned char *kept) {
    const size_t base = ref_len - test_len;
    double top = -std::numeric_limits<double>::infinity();
    bool have = false;
    for (size_t j = 0; j < base; ++j) {
        const double v = ref[j * ref_stride];
        if (!std::isnan(v)) {
            top = have ? std::max(top, v) : v;
            have = true;
        }
    }
    for (size_t i = 0; i < test_len; ++i) {
        const double cur = ref[(base + i) * ref_stride];
        const bool cur_ok = !std::isnan(cur);
        if (!have && !cur_ok) return i;
        const double threshold = !have ? cur : (cur_ok ? std::max(top, cur) : top);
        const bool anomalous = threshold <= scores[i * score_stride];
        if (anomalous) labels[i] = -1;
        if (anomalous && remove_past) {
            kept[base + i] = 0;
        } else if (cur_ok) {
            top = have ? std::max(top, cur) : cur;
            have = true;
        }
    }
    return test_len;
}

}  // namespace kernels
