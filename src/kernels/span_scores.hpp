// span_scores.hpp - per-time-point loops of the windowed anomaly pipeline: forward
// NaN-means of score windows, majority smoothing of labels, contextual intervals
// spread over time points, and the incremental running-maximum threshold.
// No Python types; callers release the interpreter lock around them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kernels {

// Running sum of finite values kept exactly enough for 1e-12 relative error: the
// rounding error of every addition is carried (TwoSum), so removing a large value
// leaves no trace of it.  Infinities are counted apart, so one that leaves the
// window does not turn the sum into inf - inf.
class WindowSum {
public:
    void add(double x) { step(x, +1); }
    void remove(double x) { step(x, -1); }
    // Mean of the values held, as numpy's nanmean gives it: NaN when none is held
    // or when both infinities are, else the infinity held, else sum / count.
    double mean() const {
        if (count_ == 0 || (pos_inf_ && neg_inf_)) return std::numeric_limits<double>::quiet_NaN();
        if (pos_inf_) return std::numeric_limits<double>::infinity();
        if (neg_inf_) return -std::numeric_limits<double>::infinity();
        return (sum_ + carry_) / static_cast<double>(count_);
    }
    ptrdiff_t count() const { return count_; }

private:
    void step(double x, int sign) {
        if (std::isnan(x)) return;
        count_ += sign;
        if (std::isinf(x)) {
            (x > 0 ? pos_inf_ : neg_inf_) += sign;
            return;
        }
        const double v = sign > 0 ? x : -x;
        const double s = sum_ + v, bv = s - sum_;
        carry_ += (sum_ - (s - bv)) + (v - bv);
        sum_ = s;
    }
    double sum_ = 0.0, carry_ = 0.0;
    ptrdiff_t count_ = 0, pos_inf_ = 0, neg_inf_ = 0;
};

// out[i * out_stride] = mean of the non-NaN values among src[j * stride] for
// j = i .. min(i + w, n) - 1 (w >= 1): the window runs forward and shortens near
// the end.  Returns the number of windows that held no value (their mean is NaN).
// Values so large that a running sum could overflow where a window's own sum does
// not are summed window by window instead.
inline size_t forward_nanmean(const double *src, ptrdiff_t stride, size_t n, size_t w, double *out,
                              ptrdiff_t out_stride) {
    w = std::min(w, n);  // a longer window holds the same rows
    size_t empty = 0;
    bool huge = false;
    for (size_t j = 0; j < n && !huge; ++j) huge = std::isfinite(src[j * stride]) && std::fabs(src[j * stride]) > 1e300;
    if (huge) {
        for (size_t i = 0; i < n; ++i) {
            WindowSum acc;
            for (size_t j = i, end = std::min(n, i + w); j < end; ++j) acc.add(src[j * stride]);
            empty += acc.count() == 0;
            out[i * out_stride] = acc.mean();
        }
        return empty;
    }
    WindowSum acc;
    for (size_t j = 0; j < w; ++j) acc.add(src[j * stride]);
    for (size_t i = 0; i < n; ++i) {
        empty += acc.count() == 0;
        out[i * out_stride] = acc.mean();
        acc.remove(src[i * stride]);
        if (i + w < n) acc.add(src[(i + w) * stride]);
    }
    return empty;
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
