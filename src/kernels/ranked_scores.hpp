// ranked_scores.hpp - scores sorted once, then counted against thresholds by
// binary search or forward sweeps, and order statistics picked without a full
// sort.  Comparisons behave as numpy's do on float64: NaN compares false both
// ways and sorts after every number.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kernels {

namespace detail {
// Order-preserving unsigned key of a non-NaN double (-0.0 sorts just below 0.0).
inline uint64_t order_key(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return (b >> 63) ? ~b : (b | (uint64_t(1) << 63));
}
inline double key_value(uint64_t k) {
    uint64_t b = (k >> 63) ? (k & ~(uint64_t(1) << 63)) : ~k;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
// Sorts keys ascending: least-significant-digit radix sort, a byte a pass (one
// counting pass for all digits; a digit shared by every key costs nothing).
inline void radix_sort(std::vector<uint64_t> &keys) {
    constexpr int kBits = 8, kPasses = 8;
    constexpr size_t kBins = size_t(1) << kBits;
    const size_t n = keys.size();
    if (n < 256 || n >= (size_t(1) << 32)) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    std::vector<uint32_t> count(kPasses * kBins, 0);
    for (uint64_t k : keys)
        for (int p = 0; p < kPasses; ++p) ++count[p * kBins + ((k >> (p * kBits)) & (kBins - 1))];
    std::vector<uint64_t> tmp(n);
    for (int p = 0; p < kPasses; ++p) {
        uint32_t *c = &count[p * kBins];
        if (c[(keys[0] >> (p * kBits)) & (kBins - 1)] == n) continue;  // one digit for all
        uint32_t sum = 0;
        for (size_t b = 0; b < kBins; ++b) {
            const uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (uint64_t k : keys) tmp[c[(k >> (p * kBits)) & (kBins - 1)]++] = k;
        keys.swap(tmp);
    }
}
}  // namespace detail

// The non-NaN values of a score array in ascending order, and how many NaNs
// were left out.  Held and searched as order keys; -0.0 and 0.0 count as equal.
class SortedScores {
public:
    SortedScores(const double *x, size_t n) {
        keys_.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (!std::isnan(x[i])) keys_.push_back(detail::order_key(x[i]));
        nan_ = n - keys_.size();
        detail::radix_sort(keys_);
    }
    size_t size() const { return keys_.size(); }  // NaNs not counted
    size_t nan() const { return nan_; }
    double operator[](size_t i) const { return detail::key_value(keys_[i]); }

    size_t count_greater(double u) const {  // #{x > u}
        if (std::isnan(u)) return 0;
        return keys_.end() - std::upper_bound(keys_.begin(), keys_.end(), detail::order_key(u == 0 ? 0.0 : u));
    }
    size_t count_greater_equal(double u) const {  // #{x >= u}
        if (std::isnan(u)) return 0;
        return keys_.end() - std::lower_bound(keys_.begin(), keys_.end(), detail::order_key(u == 0 ? -0.0 : u));
    }
    size_t count_less_equal(double u) const {  // #{x <= u}
        return std::isnan(u) ? 0 : size() - count_greater(u);
    }

private:
    std::vector<uint64_t> keys_;
    size_t nan_ = 0;
};

namespace detail {
struct KeysAt {  // key(i) of an array of keys
    const uint64_t *p;
    uint64_t operator()(size_t i) const { return p[i]; }
};

// Radix selection: writes out[j] = the ranks[j]-th smallest of the n keys that
// key(i) gives (ranks ascending, each < n).  Each round histograms the next 11
// bits below the highest bit in which the keys differ, then recurses into the
// buckets that hold a wanted rank.  The first round reads the caller's values
// in place; only the wanted buckets are copied.
template <class Key>
void select_keys(const Key &key, size_t n, const size_t *ranks, size_t nranks, uint64_t *out) {
    if (nranks == 0) return;
    if (n <= 256) {
        std::vector<uint64_t> keys(n);
        for (size_t i = 0; i < n; ++i) keys[i] = key(i);
        std::sort(keys.begin(), keys.end());
        for (size_t j = 0; j < nranks; ++j) out[j] = keys[ranks[j]];
        return;
    }
    uint64_t lo = key(0), hi = lo;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t k = key(i);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    if (lo == hi) {
        for (size_t j = 0; j < nranks; ++j) out[j] = lo;
        return;
    }
    constexpr int kBits = 11;
    constexpr size_t kBins = size_t(1) << kBits;
    const int width = 64 - __builtin_clzll(hi - lo);
    const int shift = width > kBits ? width - kBits : 0;
    std::vector<size_t> start(kBins + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[((key(i) - lo) >> shift) + 1];
    for (size_t b = 0; b < kBins; ++b) start[b + 1] += start[b];
    // The wanted buckets, each with its run of ranks, filled in one pass.
    std::vector<int> slot(kBins, -1);
    std::vector<size_t> first, bin;
    for (size_t j = 0; j < nranks; ++j) {
        const size_t b = std::upper_bound(start.begin(), start.end(), ranks[j]) - start.begin() - 1;
        if (bin.empty() || bin.back() != b) {
            slot[b] = int(bin.size());
            bin.push_back(b);
            first.push_back(j);
        }
    }
    first.push_back(nranks);
    std::vector<std::vector<uint64_t>> buckets(bin.size());
    for (size_t s = 0; s < bin.size(); ++s) buckets[s].reserve(start[bin[s] + 1] - start[bin[s]]);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = key(i);
        const int s = slot[(k - lo) >> shift];
        if (s >= 0) buckets[s].push_back(k);
    }
    for (size_t s = 0; s < bin.size(); ++s) {
        std::vector<size_t> sub;
        for (size_t j = first[s]; j < first[s + 1]; ++j) sub.push_back(ranks[j] - start[bin[s]]);
        const std::vector<uint64_t> &b = buckets[s];
        if (shift == 0) {  // one key value per bucket
            for (size_t j = first[s]; j < first[s + 1]; ++j) out[j] = b[0];
        } else {
            select_keys(KeysAt{b.data()}, b.size(), sub.data(), sub.size(), out + first[s]);
        }
    }
}
}  // namespace detail

// The ranks[j]-th smallest of x[0..n) (0-based), for NaN-free x; ranks in any
// order, each < n.
inline std::vector<double> order_statistics(const double *x, size_t n, const std::vector<size_t> &ranks) {
    std::vector<size_t> order(ranks.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    std::vector<size_t> sorted(ranks.size());
    for (size_t j = 0; j < order.size(); ++j) sorted[j] = ranks[order[j]];
    std::vector<uint64_t> picked(ranks.size());
    detail::select_keys([x](size_t i) { return detail::order_key(x[i]); }, n, sorted.data(), sorted.size(),
                        picked.data());
    std::vector<double> out(ranks.size());
    for (size_t j = 0; j < order.size(); ++j) out[order[j]] = detail::key_value(picked[j]);
    return out;
}

// Whether x[0..n) holds a NaN.
inline bool any_nan(const double *x, size_t n) {
    size_t nans = 0;
    for (size_t i = 0; i < n; ++i) nans += x[i] != x[i];
    return nans != 0;
}

// numpy's percentile with its default (linear) method of NaN-free x, for
// fractions q already checked to lie in [0, 1]: virtual index (n - 1) * q, the
// neighbouring order statistics, and numpy's two-sided interpolation.
inline std::vector<double> linear_quantiles(const double *x, size_t n, const std::vector<double> &q) {
    std::vector<size_t> prev(q.size()), next(q.size());
    std::vector<double> gamma(q.size());
    std::vector<size_t> ranks;
    for (size_t j = 0; j < q.size(); ++j) {
        const double vi = double(n - 1) * q[j];
        long p;
        if (vi >= double(n - 1)) {
            p = -1;
            prev[j] = next[j] = n - 1;
        } else {
            p = vi < 0 ? 0 : long(std::floor(vi));
            prev[j] = size_t(p);
            next[j] = vi < 0 ? 0 : size_t(p) + 1;
        }
        gamma[j] = vi - double(p);
        ranks.push_back(prev[j]);
        ranks.push_back(next[j]);
    }
    std::vector<double> stats = order_statistics(x, n, ranks), out(q.size());
    for (size_t j = 0; j < q.size(); ++j) {
        const double a = stats[2 * j], b = stats[2 * j + 1], t = gamma[j], diff = b - a;
        out[j] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
    return out;
}

}  // namespace kernels
