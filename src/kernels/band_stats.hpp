// band_stats.hpp - the twelve statistics of one band of wavelet coefficients
// (distinct-value entropy, zero and mean crossings, five percentiles, mean, std,
// var, mean absolute value), computed with one sort and a few linear passes and
// giving the numbers numpy and SciPy give for the same band.  No Python types here.
//
// Design notes
// - NaN values are set apart while the sort keys are made; every NaN counts as a
//   distinct value of its own, as the interpreter's Counter sees them (NaN != NaN).
// - The sort is a radix sort of order-preserving integer keys (KeySorter); -0.0
//   is keyed as +0.0, so the two compare equal as they do for the interpreter.
// - Entropy: the probabilities count / b in the order Counter.most_common gives
//   (counts descending; equal counts give equal probabilities, so their order
//   does not matter), normalised and summed as scipy.stats.entropy does.
// - A kernel keeps its buffers from band to band (fresh pages cost more than the
//   sort itself): keep one per thread and reuse it.
// - Sums are numpy's pairwise sums over the whole band with NaN cells as 0
//   (np.nanmean, np.nanvar); percentiles are numpy's linear method, lerp included.
// - Comparisons that may meet NaN are the quiet ones (std::isgreater), so the
//   floating-point flags raised during a band are those of the arithmetic alone:
//   the caller reads them to leave bands with overflow, invalid operations or
//   underflow to numpy, which reports them its own way.
#pragma once
#include "kernels/numpy_sum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kernels {

struct BandStats {
    double entropy;
    std::ptrdiff_t zero_crossings, mean_crossings;
    double p5, p25, p75, p95, median, mean, std, var, rms;
};

// Order-preserving key of a double that is not NaN (-0.0 keyed as +0.0), and back.
inline uint64_t order_key(double x) {
    x += 0.0;  // -0.0 + 0.0 is +0.0; every other value is kept
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    const uint64_t flip = static_cast<uint64_t>(static_cast<int64_t>(u) >> 63) | (uint64_t(1) << 63);
    return u ^ flip;
}
inline double from_key(uint64_t k) {
    const uint64_t u = (k >> 63) ? (k & ~(uint64_t(1) << 63)) : ~k;
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Sorts keys ascending: an LSD radix sort on the top 33 bits that vary among the
// keys (three 11-bit digits; a digit every key shares is skipped), then each run of
// keys equal in those bits is put in order by the rest.  Continuous data leaves
// such runs short; equal values make runs that are already in order.
class KeySorter {
public:
    static constexpr int kBits = 11, kDigits = 3, kBuckets = 1 << kBits;
    static constexpr std::ptrdiff_t kSmall = 256;  // below this std::sort is faster

    // lo and hi: the smallest and the largest of the n keys
    void sort(uint64_t *a, std::ptrdiff_t n, uint64_t lo, uint64_t hi) {
        if (n < 2 || lo == hi) return;
        if (n < kSmall) {
            std::sort(a, a + n);
            return;
        }
        const int width = 64 - __builtin_clzll(lo ^ hi);  // the low bits that vary
        const int base = std::max(width - kBits * kDigits, 0);
        count_.assign(kDigits * kBuckets, 0);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const uint64_t k = a[i] >> base;
            for (int d = 0; d < kDigits; ++d) ++count_[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
        }
        if (scratch_.size() < static_cast<size_t>(n)) scratch_.resize(n);
        uint64_t *src = a, *dst = scratch_.data();
        for (int d = 0; d < kDigits; ++d) {
            std::ptrdiff_t *c = count_.data() + d * kBuckets;
            const int shift = base + d * kBits;
            if (c[(src[0] >> shift) & (kBuckets - 1)] == n) continue;
            std::ptrdiff_t sum = 0;
            for (int b = 0; b < kBuckets; ++b) {
                const std::ptrdiff_t t = c[b];
                c[b] = sum;
                sum += t;
            }
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const uint64_t k = src[i];
                dst[c[(k >> shift) & (kBuckets - 1)]++] = k;
            }
            std::swap(src, dst);
        }
        if (src != a) std::memcpy(a, src, sizeof(uint64_t) * n);
        if (base > 0) order_runs(a, n, base);
    }

private:
    static void order_runs(uint64_t *a, std::ptrdiff_t n, int base) {
        for (std::ptrdiff_t i = 0; i < n;) {
            const uint64_t prefix = a[i] >> base;
            std::ptrdiff_t j = i + 1;
            while (j < n && (a[j] >> base) == prefix) ++j;
            if (j - i > 1 && !std::is_sorted(a + i, a + j)) std::sort(a + i, a + j);
            i = j;
        }
    }

    std::vector<std::ptrdiff_t> count_;  // kDigits histograms of kBuckets
    std::vector<uint64_t> scratch_;
};

// numpy's _lerp(a, b, t): both forms are computed, the second kept for t >= 0.5.
inline double np_lerp(double a, double b, double t) {
    const double diff = b - a;
    const double low = a + diff * t, high = b - diff * (1 - t);
    return t >= 0.5 ? high : low;
}

// np.nanpercentile(v, q) of the c sorted keys (c >= 1), method "linear".
inline double np_percentile(const uint64_t *sorted, std::ptrdiff_t c, double q) {
    const double vi = static_cast<double>(c - 1) * (q / 100.0);
    double prev = std::floor(vi);
    std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(prev), hi = lo + 1;
    if (vi >= static_cast<double>(c - 1)) {  // numpy takes the last value, from index -1
        prev = -1.0;
        lo = hi = c - 1;
    }
    return np_lerp(from_key(sorted[lo]), from_key(sorted[hi]), vi - prev);
}

// Counts i in [0, b-2] where (v[i] > t) differs from (v[i+1] > t); NaN is not
// greater.  With kNaN the comparison is the quiet one, which raises no flag on
// NaN; without, 64 comparisons at a time become a bit mask whose changes are counted.
template <bool kNaN> std::ptrdiff_t crossings(const double *v, std::ptrdiff_t b, double t) {
    auto above = [t](double x) { return kNaN ? std::isgreater(x, t) : x > t; };
    std::ptrdiff_t n = 0, i = 1;
#ifdef __SSE2__
    if (!kNaN && b > 0) {
        const __m128d T = _mm_set1_pd(t);
        uint64_t last = above(v[0]);  // the bit before the next word
        std::ptrdiff_t w = 0;
        for (; w + 64 <= b; w += 64) {
            uint64_t bits = 0;
            for (int j = 0; j < 64; j += 2)
                bits |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(v + w + j), T))) << j;
            n += __builtin_popcountll(bits ^ ((bits << 1) | last));
            last = bits >> 63;
        }
        i = std::max<std::ptrdiff_t>(w, 1);  // the pairs ending before w are counted
    }
#endif
    for (; i < b; ++i) n += above(v[i - 1]) != above(v[i]);
    return n;
}

class BandStatsKernel {
public:
    // Statistics of v[0..b-1], sums added in buffers of `bufsize` values as numpy
    // adds them (np.getbufsize()); false (nothing computed) when every value is NaN.
    bool operator()(const double *v, std::ptrdiff_t b, std::ptrdiff_t bufsize, BandStats &out) {
        if (keys_.size() < static_cast<size_t>(b)) keys_.resize(b);
        uint64_t *keys = keys_.data(), lo, hi;
        const std::ptrdiff_t c = make_keys(v, b, keys, lo, hi);
        if (c == 0) return false;
        sorter_.sort(keys, c, lo, hi);

        out.entropy = entropy(keys, c, b, bufsize);
        out.p5 = np_percentile(keys, c, 5);
        out.p25 = np_percentile(keys, c, 25);
        out.p75 = np_percentile(keys, c, 75);
        out.p95 = np_percentile(keys, c, 95);
        out.median = np_percentile(keys, c, 50);
        const bool squares_exact = squares_in_range(keys, c);
        if (c == b)
            moments<false>(v, b, c, bufsize, squares_exact, out);
        else
            moments<true>(v, b, c, bufsize, squares_exact, out);
        return true;
    }

private:
    // The keys of the values that are not NaN, their smallest and largest; returns
    // their count.  A band without NaN (the usual case) takes loops that vectorise.
    static std::ptrdiff_t make_keys(const double *v, std::ptrdiff_t b, uint64_t *keys, uint64_t &lo, uint64_t &hi) {
        bool gaps = false;
        for (std::ptrdiff_t i = 0; i < b; ++i) gaps |= v[i] != v[i];  // a quiet comparison
        if (!gaps) {
            double least = v[0], most = v[0];
            for (std::ptrdiff_t i = 0; i < b; ++i) {
                keys[i] = order_key(v[i]);
                least = v[i] < least ? v[i] : least;
                most = v[i] > most ? v[i] : most;
            }
            lo = order_key(least);
            hi = order_key(most);
            return b;
        }
        std::ptrdiff_t c = 0;
        lo = ~uint64_t(0);
        hi = 0;
        for (std::ptrdiff_t i = 0; i < b; ++i) {
            if (std::isnan(v[i])) continue;
            const uint64_t k = order_key(v[i]);
            keys[c++] = k;
            lo = std::min(lo, k);
            hi = std::max(hi, k);
        }
        return c;
    }

    // True when no value's square overflows or underflows: sqrt(v * v) is then |v|
    // exactly (binary floating point, rounding to nearest).
    static bool squares_in_range(const uint64_t *sorted, std::ptrdiff_t c) {
        const double largest = std::max(std::fabs(from_key(sorted[0])), std::fabs(from_key(sorted[c - 1])));
        if (!(largest <= 1e150)) return false;
        const uint64_t zero = order_key(0.0);  // nearest to 0 on either side of the zeros
        const std::ptrdiff_t below = std::lower_bound(sorted, sorted + c, zero) - sorted;
        const std::ptrdiff_t above = std::upper_bound(sorted, sorted + c, zero) - sorted;
        if (below > 0 && std::fabs(from_key(sorted[below - 1])) < 1e-150) return false;
        return !(above < c && from_key(sorted[above]) < 1e-150);
    }

    // mean, var, std, rms and the crossings, NaN cells counted as 0 in the sums
    // (np.nanmean, np.nanvar) when kNaN; without NaN the plain forms vectorise.
    template <bool kNaN>
    static void moments(const double *v, std::ptrdiff_t b, std::ptrdiff_t c, std::ptrdiff_t bufsize,
                        bool squares_exact, BandStats &out) {
        auto gap = [v](std::ptrdiff_t i) { return kNaN && std::isnan(v[i]); };
        const double count = static_cast<double>(c);
        out.mean = np_sum([&](std::ptrdiff_t i) { return gap(i) ? 0.0 : v[i]; }, b, bufsize) / count;
        const double m = out.mean;
        out.var = np_sum([&](std::ptrdiff_t i) {
            const double d = v[i] - m;
            return gap(i) ? 0.0 : d * d;
        }, b, bufsize) / count;
        out.std = std::sqrt(out.var);
        if (squares_exact)
            out.rms = np_sum([&](std::ptrdiff_t i) { return gap(i) ? 0.0 : std::fabs(v[i]); }, b, bufsize) / count;
        else
            out.rms = np_sum([&](std::ptrdiff_t i) { return gap(i) ? 0.0 : std::sqrt(v[i] * v[i]); }, b, bufsize) / count;
        out.zero_crossings = crossings<kNaN>(v, b, 0.0);
        out.mean_crossings = crossings<kNaN>(v, b, m);
    }

    // scipy.stats.entropy of the distinct values' shares; `sorted` holds the c
    // values that are not NaN, the other b - c are NaN (each a value of its own).
    // The shares come in blocks of equal values (one block per count, largest count
    // first), so each entr() is computed once per block and the sums walk the blocks.
    double entropy(const uint64_t *sorted, std::ptrdiff_t c, std::ptrdiff_t b, std::ptrdiff_t bufsize) {
        multiplicity_.assign(2, 0);  // multiplicity_[L]: values seen L times
        std::ptrdiff_t repeats = 0;
        for (std::ptrdiff_t i = 1; i < c; ++i) repeats += sorted[i] == sorted[i - 1];
        for (std::ptrdiff_t i = 0; i < c && repeats > 0;) {
            std::ptrdiff_t j = i + 1;
            while (j < c && sorted[j] == sorted[i]) ++j;
            if (static_cast<size_t>(j - i) >= multiplicity_.size()) multiplicity_.resize(j - i + 1, 0);
            ++multiplicity_[j - i];
            i = j;
        }
        if (repeats == 0) multiplicity_[1] = c;  // every value distinct: no run to walk
        multiplicity_[1] += b - c;
        blocks_.clear();
        std::ptrdiff_t d = 0;
        for (std::ptrdiff_t L = static_cast<std::ptrdiff_t>(multiplicity_.size()) - 1; L >= 1; --L) {
            if (multiplicity_[L] == 0) continue;
            blocks_.push_back({multiplicity_[L], static_cast<double>(L) / static_cast<double>(b)});
            d += multiplicity_[L];
        }
        const double total = sum_blocks(d, bufsize);
        for (auto &block : blocks_) {
            const double q = 1.0 * block.value / total;
            block.value = q > 0 ? -q * std::log(q) : (q == 0 ? 0.0 : -INFINITY);  // scipy.special.entr
        }
        return sum_blocks(d, bufsize);
    }

    // np.sum of the d values the blocks spell out; one block (every value seen as
    // often as every other, the usual case) is a constant, summed by a loop that vectorises.
    double sum_blocks(std::ptrdiff_t d, std::ptrdiff_t bufsize) const {
        if (blocks_.size() == 1) {
            const double x = blocks_[0].value;
            return np_sum([x](std::ptrdiff_t) { return x; }, d, bufsize);
        }
        return np_sum(BlockWalk(blocks_), d, bufsize);
    }

    struct Block {
        std::ptrdiff_t size;
        double value;
    };
    // The value at index i of the sequence the blocks spell out; the pairwise sum
    // asks for the indices in increasing order, so a cursor finds each in O(1).
    class BlockWalk {
    public:
        explicit BlockWalk(const std::vector<Block> &blocks) : blocks_(blocks), end_(blocks.front().size) {}
        double operator()(std::ptrdiff_t i) {
            while (i >= end_) end_ += blocks_[++k_].size;
            return blocks_[k_].value;
        }

    private:
        const std::vector<Block> &blocks_;
        size_t k_ = 0;
        std::ptrdiff_t end_;
    };

    std::vector<uint64_t> keys_;
    std::vector<std::ptrdiff_t> multiplicity_;
    std::vector<Block> blocks_;
    KeySorter sorter_;
};

}  // namespace kernels
