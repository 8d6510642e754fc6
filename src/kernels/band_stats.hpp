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
//   A percentile that meets a zero gives it the sign the band's zeros share;
//   when they have both signs, which one numpy's partition puts there is its own
//   choice, and the band is left to numpy.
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

// Sorts the keys of a band ascending.  The keys are first shown to the sorter in
// blocks (start, observe), then sorted in place (sort).  The sorted keys may be
// packed: unpack() gives each back; packing keeps order and equality.
//
// The usual path is an LSD radix sort in two passes on a prefix of packed keys.
// Packing replaces a key's top 12 bits (sign and exponent) by their rank among
// those of the band: a band spans a few dozen magnitudes, so six bits hold them
// and the rest of the prefix is mantissa, about log2(n) bits, which tells values
// apart.  The low digit is raw key bits, counted while the keys are observed; the
// high digit (rank and top mantissa bits) is counted while the first pass packs
// the keys it moves; the second pass also puts the keys that share a prefix in
// order (such runs are short: insertion) and counts equal neighbours.  So the
// keys are written once when made and moved twice.
// Bands whose keys share their top bits or span more than 64 magnitudes take the
// general path: keys less the smallest, three 11-bit digits of their top 33 bits,
// constant digits skipped, the runs finished by the last pass as above.  Short
// bands take std::sort.
class KeySorter {
public:
    static constexpr std::ptrdiff_t kSmall = 256;  // below this std::sort is faster

    // n: how many keys will be observed and sorted
    void start(std::ptrdiff_t n) {
        radix_ = n >= kSmall && n <= std::ptrdiff_t(UINT32_MAX);
        if (!radix_) return;
        const int log_n = 64 - __builtin_clzll(static_cast<uint64_t>(n));  // bits of n
        digit_ = std::clamp((log_n + kRankBits + 1) / 2, 8, 13);  // mantissa bits of the prefix: about log2(n)
        std::memset(seen_, 0, sizeof seen_);
        count_.assign(std::size_t(2) << digit_, 0);
    }
    // the next m keys
    void observe(const uint64_t *k, std::ptrdiff_t m) {
        if (!radix_) return;
        const int shift = packed_base(), mask = (1 << digit_) - 1;
        uint32_t *low = count_.data();
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            seen_[k[i] >> kLow] = 1;
            ++low[(k[i] >> shift) & mask];
        }
    }
    // Sorts the n observed keys a[0..n-1].
    void sort(uint64_t *a, std::ptrdiff_t n) {
        packed_ = false;
        offset_ = 0;
        repeats_ = -1;
        if (n < 2) return;
        if (!radix_) {
            std::sort(a, a + n);
            return;
        }
        if (scratch_.size() < static_cast<size_t>(n)) scratch_.resize(n);
        const int ranks = rank_tops();
        if (ranks >= 2 && ranks <= (1 << kRankBits))
            packed_sort(a, n);
        else
            general_sort(a, n);
    }

    // the key a sorted key stands for
    uint64_t unpack(uint64_t k) const {
        return packed_ ? (uint64_t(top_of_rank_[k >> kLow]) << kLow) | (k & kLowMask) : k + offset_;
    }
    // equal neighbours among the sorted keys, or -1 when not counted
    std::ptrdiff_t repeats() const { return repeats_; }

private:
    static constexpr int kTop = 12, kLow = 64 - kTop, kRankBits = 6, kBits = 11;
    static constexpr std::ptrdiff_t kShortRun = 32;
    static constexpr uint64_t kLowMask = (uint64_t(1) << kLow) - 1;

    // the lowest bit of the sorted prefix of packed keys: two digits below the rank's top
    int packed_base() const { return kLow + kRankBits - 2 * digit_; }
    uint64_t pack(uint64_t k) const { return (uint64_t(rank_[k >> kLow]) << kLow) | (k & kLowMask); }

    // rank_[t] for each top t the observed keys hold; returns how many they hold
    int rank_tops() {
        int r = 0;
        for (int w = 0; w < (1 << kTop); w += 8) {
            uint64_t any;
            std::memcpy(&any, seen_ + w, sizeof any);
            if (!any) continue;
            for (int t = w; t < w + 8; ++t) {
                if (!seen_[t]) continue;
                rank_[t] = static_cast<uint16_t>(r);
                top_of_rank_[r++] = static_cast<uint16_t>(t);
            }
        }
        return r;
    }

    // Exclusive prefix sums of a histogram of `buckets` counts.
    static void offsets(uint32_t *c, int buckets) {
        uint32_t sum = 0;
        for (int b = 0; b < buckets; ++b) {
            const uint32_t t = c[b];
            c[b] = sum;
            sum += t;
        }
    }

    void packed_sort(uint64_t *a, std::ptrdiff_t n) {
        const int base = packed_base(), high = base + digit_, mask = (1 << digit_) - 1;
        uint32_t *c0 = count_.data(), *c1 = c0 + (1 << digit_);
        uint64_t *tmp = scratch_.data();
        offsets(c0, 1 << digit_);
        for (std::ptrdiff_t i = 0; i < n; ++i) {  // low digit: raw bits, below the top
            const uint64_t k = a[i], p = pack(k);
            tmp[c0[(k >> base) & mask]++] = p;
            ++c1[p >> high];
        }
        offsets(c1, 1 << digit_);
        packed_ = true;
        repeats_ = last_pass(tmp, a, n, c1, high, mask);
    }

    // The last pass, by the digit (p >> shift) & mask, offsets c: it also finishes
    // the runs.  A key that is not above the last key placed in its bucket (equal
    // prefix, or a repeat) moves back to its place at once, as in insertion sort,
    // and equal neighbours are counted.  A bucket that needs a long shift is sorted
    // whole afterwards.  Returns the equal neighbours, or -1 when a bucket was sorted whole.
    std::ptrdiff_t last_pass(const uint64_t *src, uint64_t *a, std::ptrdiff_t n, uint32_t *c, int shift, int mask) {
        const int buckets = mask + 1;
        starts_.assign(c, c + buckets);  // c: the buckets' starts, then their ends
        last_.assign(buckets, 0);
        long_.assign(buckets, 0);
        std::ptrdiff_t repeats = 0;
        bool whole = false;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const uint64_t p = src[i];
            const uint64_t h = (p >> shift) & mask;
            std::ptrdiff_t j = c[h]++;
            if (p <= last_[h] && j > starts_[h]) {
                if (p == last_[h])
                    ++repeats;
                else if (!long_[h])
                    j = insertion(a, j, starts_[h], p, h, repeats, whole);
            } else {
                last_[h] = p;
            }
            a[j] = p;
        }
        if (!whole) return repeats;
        for (int h = 0; h < buckets; ++h)
            if (long_[h]) std::sort(a + starts_[h], a + c[h]);
        return -1;
    }

    // The slot for p in its bucket a[start..j], in order up to j: the keys above p
    // move up by one.  After kShortRun moves the bucket is left to be sorted whole.
    std::ptrdiff_t insertion(uint64_t *a, std::ptrdiff_t j, std::ptrdiff_t start, uint64_t p, uint64_t h,
                             std::ptrdiff_t &repeats, bool &whole) {
        const std::ptrdiff_t end = j;
        for (; j > start && a[j - 1] > p; --j) {
            if (end - j == kShortRun) {
                long_[h] = 1;
                whole = true;
                return j;
            }
            a[j] = a[j - 1];
        }
        repeats += j > start && a[j - 1] == p;  // a[j - 1]: the largest key not above p
        return j;
    }

    void general_sort(uint64_t *a, std::ptrdiff_t n) {
        constexpr int kDigits = 3, kMask = (1 << kBits) - 1;
        uint64_t lo = a[0], hi = a[0];
        for (std::ptrdiff_t i = 1; i < n; ++i) {
            lo = std::min(lo, a[i]);
            hi = std::max(hi, a[i]);
        }
        if (lo == hi) return;
        const int width = 64 - __builtin_clzll(hi - lo);  // bits of the keys less the smallest
        const int base = std::max(width - kBits * kDigits, 0);
        count_.assign(kDigits << kBits, 0);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            a[i] -= lo;  // packed: values close together need few bits even across a power of two
            const uint64_t k = a[i] >> base;
            for (int d = 0; d < kDigits; ++d) ++count_[(d << kBits) + ((k >> (d * kBits)) & kMask)];
        }
        offset_ = lo;
        int varying[kDigits], passes = 0;  // a digit every key shares needs no pass; the top one varies
        for (int d = 0; d < kDigits; ++d)
            if (count_[(d << kBits) + ((a[0] >> (base + d * kBits)) & kMask)] != n) varying[passes++] = d;
        uint64_t *src = a, *dst = scratch_.data();
        if (passes % 2) {  // so that the last pass lands in a
            std::memcpy(dst, a, sizeof(uint64_t) * n);
            std::swap(src, dst);
        }
        for (int k = 0; k < passes; ++k) {
            uint32_t *c = count_.data() + (varying[k] << kBits);
            const int shift = base + varying[k] * kBits;
            offsets(c, 1 << kBits);
            if (k + 1 == passes) {
                repeats_ = last_pass(src, a, n, c, shift, kMask);
                break;
            }
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const uint64_t key = src[i];
                dst[c[(key >> shift) & kMask]++] = key;
            }
            std::swap(src, dst);
        }
    }

    std::vector<uint32_t> count_, starts_;  // histograms, one per digit; the last pass's bucket starts
    std::vector<uint64_t> last_;             // the largest key placed in each bucket of the last pass
    std::vector<uint8_t> long_;              // buckets of the last pass to sort whole
    std::vector<uint64_t> scratch_;
    uint8_t seen_[1 << kTop];
    uint16_t rank_[1 << kTop], top_of_rank_[1 << kTop];
    int digit_ = kBits;
    bool radix_ = false, packed_ = false;  // packed_: ranked tops; else each key less offset_
    uint64_t offset_ = 0;
    std::ptrdiff_t repeats_ = -1;
};

// numpy's _lerp(a, b, t): both forms are computed, the second kept for t >= 0.5.
inline double np_lerp(double a, double b, double t) {
    const double diff = b - a;
    const double low = a + diff * t, high = b - diff * (1 - t);
    return t >= 0.5 ? high : low;
}

// np.nanpercentile(v, q) of the c sorted keys (c >= 1), method "linear";
// value(k) is the value of key k.
template <class Value> double np_percentile(const uint64_t *sorted, std::ptrdiff_t c, double q, Value value) {
    const double vi = static_cast<double>(c - 1) * (q / 100.0);
    double prev = std::floor(vi);
    std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(prev), hi = lo + 1;
    if (vi >= static_cast<double>(c - 1)) {  // numpy takes the last value, from index -1
        prev = -1.0;
        lo = hi = c - 1;
    }
    return np_lerp(value(sorted[lo]), value(sorted[hi]), vi - prev);
}

// The number of bits set in x.  Without the instruction of later processors
// __builtin_popcountll is a library call; this stays inline.
inline int bit_count(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Counts i in [0, b-2] where (v[i] > t) differs from (v[i+1] > t); NaN is not
// greater.  With kNaN the comparison is the quiet one, which raises no flag on
// NaN; without, 64 comparisons at a time become a bit mask whose changes are
// counted (four comparisons to one movemask).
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
            for (int j = 0; j < 64; j += 4) {
                const __m128 lo = _mm_castpd_ps(_mm_cmpgt_pd(_mm_loadu_pd(v + w + j), T));
                const __m128 hi = _mm_castpd_ps(_mm_cmpgt_pd(_mm_loadu_pd(v + w + j + 2), T));
                const int four = _mm_movemask_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
                bits |= static_cast<uint64_t>(four) << j;
            }
            n += bit_count(bits ^ ((bits << 1) | last));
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
    // adds them (np.getbufsize()); false when the band is left to numpy: every value
    // NaN, or a percentile meets a zero and the band holds zeros of both signs.
    bool operator()(const double *v, std::ptrdiff_t b, std::ptrdiff_t bufsize, BandStats &out) {
        if (keys_.size() < static_cast<size_t>(b)) keys_.resize(b);
        uint64_t *keys = keys_.data();
        const std::ptrdiff_t c = make_keys(v, b, keys);
        if (c == 0) return false;
        sorter_.sort(keys, c);

        out.entropy = entropy(keys, c, b, bufsize, sorter_.repeats());  // packed keys keep equality
        auto value = [this](uint64_t k) { return from_key(sorter_.unpack(k)); };
        double zero = 0.0;
        int zeros = 0;  // 0: not looked at yet, 1: one sign (`zero`), -1: both signs
        auto signed_value = [&](uint64_t k) {  // zeros are rare: the band is scanned only then
            const double x = value(k);
            if (x != 0) return x;
            if (zeros == 0) zeros = shared_zero(v, b, zero) ? 1 : -1;
            return zero;
        };
        out.p5 = np_percentile(keys, c, 5, signed_value);
        out.p25 = np_percentile(keys, c, 25, signed_value);
        out.p75 = np_percentile(keys, c, 75, signed_value);
        out.p95 = np_percentile(keys, c, 95, signed_value);
        out.median = np_percentile(keys, c, 50, signed_value);
        if (zeros < 0) return false;
        const bool squares_exact = squares_in_range(keys, c, value);
        if (c == b)
            moments<false>(v, b, c, bufsize, squares_exact, out);
        else
            moments<true>(v, b, c, bufsize, squares_exact, out);
        return true;
    }

private:
    // The keys of the values that are not NaN, shown to the sorter; returns their count.
    std::ptrdiff_t make_keys(const double *v, std::ptrdiff_t b, uint64_t *keys) {
        sorter_.start(b);
        bool gaps = false;
        for (std::ptrdiff_t s = 0; s < b && !gaps; s += kBlock) {  // each block shown while in cache
            const std::ptrdiff_t m = std::min(kBlock, b - s);
            gaps = !keys_of_numbers(v + s, m, keys + s);
            if (!gaps) sorter_.observe(keys + s, m);
        }
        if (!gaps) return b;
        std::ptrdiff_t c = 0;
        for (std::ptrdiff_t i = 0; i < b; ++i)
            if (!std::isnan(v[i])) keys[c++] = order_key(v[i]);
        sorter_.start(c);
        sorter_.observe(keys, c);
        return c;
    }

    // The keys of v[0..m-1]; false when a value is NaN (quiet comparisons: no flag raised).
    static bool keys_of_numbers(const double *v, std::ptrdiff_t m, uint64_t *keys) {
        std::ptrdiff_t i = 0;
        bool gaps = false;
#ifdef __SSE2__
        const __m128d zero = _mm_setzero_pd();
        const __m128i top = _mm_set1_epi64x(INT64_MIN);
        __m128d nan = _mm_setzero_pd();
        for (; i + 2 <= m; i += 2) {  // order_key, two at a time
            const __m128d x = _mm_add_pd(_mm_loadu_pd(v + i), zero);
            nan = _mm_or_pd(nan, _mm_cmpunord_pd(x, x));
            const __m128i u = _mm_castpd_si128(x);
            const __m128i flip = _mm_or_si128(_mm_sub_epi64(_mm_setzero_si128(), _mm_srli_epi64(u, 63)), top);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(keys + i), _mm_xor_si128(u, flip));
        }
        gaps = _mm_movemask_pd(nan) != 0;
#endif
        for (; i < m; ++i) {
            gaps |= std::isnan(v[i]);
            keys[i] = order_key(v[i]);
        }
        return !gaps;
    }

    // The zero of v[0..b-1] (-0.0 when its zeros are all -0.0); false when its zeros
    // have both signs.  NaN compares unequal quietly: no flag raised.
    static bool shared_zero(const double *v, std::ptrdiff_t b, double &zero) {
        bool negative = false, positive = false;
        for (std::ptrdiff_t i = 0; i < b; ++i)
            if (v[i] == 0) (std::signbit(v[i]) ? negative : positive) = true;
        zero = negative ? -0.0 : 0.0;
        return !(negative && positive);
    }

    // True when no value's square overflows or underflows: sqrt(v * v) is then |v|
    // exactly (binary floating point, rounding to nearest).  value(k): the value of key k.
    template <class Value> static bool squares_in_range(const uint64_t *sorted, std::ptrdiff_t c, Value value) {
        const double largest = std::max(std::fabs(value(sorted[0])), std::fabs(value(sorted[c - 1])));
        if (!(largest <= 1e150)) return false;
        auto below = [&](uint64_t k, double x) { return value(k) < x; };
        auto above = [&](double x, uint64_t k) { return x < value(k); };
        // the nearest to 0 on either side of the zeros
        const std::ptrdiff_t first_zero = std::lower_bound(sorted, sorted + c, 0.0, below) - sorted;
        const std::ptrdiff_t first_positive = std::upper_bound(sorted, sorted + c, 0.0, above) - sorted;
        if (first_zero > 0 && std::fabs(value(sorted[first_zero - 1])) < 1e-150) return false;
        return !(first_positive < c && value(sorted[first_positive]) < 1e-150);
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
    // `repeats`: the number of equal neighbours among them, or -1 when not counted.
    double entropy(const uint64_t *sorted, std::ptrdiff_t c, std::ptrdiff_t b, std::ptrdiff_t bufsize,
                   std::ptrdiff_t repeats) {
        multiplicity_.assign(2, 0);  // multiplicity_[L]: values seen L times
        if (repeats < 0) {
            repeats = 0;
            for (std::ptrdiff_t i = 1; i < c; ++i) repeats += sorted[i] == sorted[i - 1];
        }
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

    static constexpr std::ptrdiff_t kBlock = 2048;  // keys made and observed at a time
    std::vector<uint64_t> keys_;
    std::vector<std::ptrdiff_t> multiplicity_;
    std::vector<Block> blocks_;
    KeySorter sorter_;
};

}  // namespace kernels
