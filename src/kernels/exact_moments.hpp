// exact_moments.hpp - exact sums of values and of their squares, for a mean and
// a sample deviation that must be the correctly rounded ones (the interpreter's
// statistics module computes them with exact fractions).  Every double is
// m * 2**E with an odd integer m (|m| < 2**53); sums are kept per E in wide
// integers, so nothing is rounded.  The caller combines the buckets with
// arbitrary-precision integers.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kernels {

struct MomentBucket {
    int exp = 0;                 // E
    __int128 s1 = 0;             // sum of m
    unsigned __int128 s2lo = 0;  // sum of m*m, low 128 bits
    uint64_t s2hi = 0;           //   and the carries above them
};

class ExactMoments {
public:
    static constexpr int kOffset = 1100, kSize = 2200;
    ExactMoments() : b_(kSize) {}

    // m * 2**E with |m| < 2**63
    void add(int64_t m, int E) {
        ++count_;
        if (m == 0) return;
        const int sh = __builtin_ctzll(static_cast<uint64_t>(m));
        m >>= sh;  // arithmetic shift of an exact multiple: exact
        E += sh;
        MomentBucket &b = b_[E + kOffset];
        b.exp = E;
        b.s1 += m;
        const uint64_t a = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
        const unsigned __int128 sq = (unsigned __int128)a * a;
        b.s2lo += sq;
        if (b.s2lo < sq) ++b.s2hi;
        used_ = true;
    }
    // A finite double.
    void add(double x) {
        if (x == 0) { add(int64_t(0), 0); return; }
        int e = 0;
        const double f = std::frexp(x, &e);
        add(static_cast<int64_t>(std::ldexp(f, 53)), e - 53);
    }
    long long count() const { return count_; }
    std::vector<MomentBucket> buckets() const {
        std::vector<MomentBucket> out;
        if (!used_) return out;
        for (const auto &b : b_)
            if (b.s1 != 0 || b.s2lo != 0 || b.s2hi != 0) out.push_back(b);
        return out;
    }

private:
    std::vector<MomentBucket> b_;
    long long count_ = 0;
    bool used_ = false;
};

// Seconds of a step of `ns` nanoseconds, as pandas' Timedelta.total_seconds
// gives them: whole microseconds (floored), split into seconds and the
// microsecond remainder, then seconds + remainder / 1e6 in doubles.
inline double step_seconds(int64_t ns) {
    int64_t us = ns / 1000;
    if (ns % 1000 != 0 && ns < 0) --us;
    int64_t s = us / 1000000, u = us % 1000000;
    if (u < 0) { u += 1000000; --s; }
    return double(s) + double(u) / 1e6;
}

}  // namespace kernels
