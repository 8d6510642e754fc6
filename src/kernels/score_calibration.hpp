// score_calibration.hpp - anomaly scores against healthy scores: empirical
// distribution values, the positions of conformal "higher" quantiles, and the
// smallest outlier level whose quantile a score exceeds.  The healthy scores are
// sorted (or ranked) once; each score then costs one binary search.
#pragma once
#include "ranked_scores.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace kernels {

// #{healthy <= s} / (n + 1) (conformal) or / n, per score; n is the length of
// the healthy array's first dimension, the count runs over all its values.
inline std::vector<double> empirical_probabilities(const double *healthy, size_t nh, size_t n, bool conformal,
                                                   const double *scores, size_t nq) {
    SortedScores H(healthy, nh);
    const double denom = conformal ? double(n) + 1 : double(n);
    std::vector<double> out(nq);
    for (size_t i = 0; i < nq; ++i) out[i] = double(H.count_less_equal(scores[i])) / denom;
    return out;
}

// Position, in the ascending order of all N healthy values, of the conformal
// percentile for outlier level a:
//   percentile = 100 * (1 - a); fraction = percentile / 100;
//   level = min(ceil((n + 1) * fraction) / n, 1);  position = ceil((N - 1) * level)
// (numpy's "higher" rule).  Returns -1 when level lies outside [0, 1] (or is
// NaN): numpy refuses such a quantile.
inline long conformal_position(double a, size_t n, size_t N) {
    const double fraction = (100.0 * (1.0 - a)) / 100.0;
    double level = std::ceil(double(n + 1) * fraction) / double(n);
    if (!(level <= 1.0)) level = std::isnan(level) ? level : 1.0;
    if (!(level >= 0.0 && level <= 1.0)) return -1;
    return long(std::ceil(double(N - 1) * level));
}

// For each score s: the smallest alpha[i] over the levels i < L - 1 whose
// quantile q[i] lies strictly below s, and the last level always (NaN in the
// chosen alphas gives NaN, as numpy's min).  L >= 1.
class LevelMap {
public:
    LevelMap(const double *q, const double *alpha, size_t L) : last_(alpha[L - 1]) {
        std::vector<size_t> idx;
        for (size_t i = 0; i + 1 < L; ++i)
            if (!std::isnan(q[i])) idx.push_back(i);  // s > NaN never holds
        std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return q[x] < q[y]; });
        qs_.reserve(idx.size());
        prefix_.assign(1, std::numeric_limits<double>::infinity());
        for (size_t i : idx) {
            qs_.push_back(q[i]);
            prefix_.push_back(nan_min(prefix_.back(), alpha[i]));
        }
    }
    double operator()(double s) const {
        size_t k = 0;  // levels with q < s
        if (!std::isnan(s)) k = std::lower_bound(qs_.begin(), qs_.end(), s) - qs_.begin();
        return k ? nan_min(prefix_[k], last_) : last_;
    }

private:
    static double nan_min(double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
        return b < a ? b : a;
    }
    double last_;
    std::vector<double> qs_, prefix_;
};

}  // namespace kernels
