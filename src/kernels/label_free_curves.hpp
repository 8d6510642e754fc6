// label_free_curves.hpp - the excess-mass, mass-volume and volume-at-level
// curves of a detector's scores on data (sx) and on a uniform sample (su).
//
// Each curve point is evaluated with the very expression (and order of
// operations) of the vectorised form, so values agree with it to rounding at
// worst; only the search changes:
// - EM: per grid point, the maximum over the distinct data scores u of
//       a_u - ((t * c_u) / n_generated) * volume_support,
//   a_u = (1.0 / n_samples) * #{sx > u}, c_u = #{su > u}.  These are lines in t:
//   their upper envelope (convex hull, built once) is walked along the grid.
// - MV: one forward walk down the sorted data scores, then a binary search in
//   the sorted uniform scores per level.
// - AL: the linear-interpolation percentiles by radix selection, then one count
//   per level.
#pragma once
#include "ranked_scores.hpp"

#include <cmath>
#include <vector>

namespace kernels {

struct EmLine {
    double a;  // (1.0 / n_samples) * #{sx > u}
    double c;  // #{su > u}
};

namespace detail {
// One line per distinct data score, ascending, handed to emit; NaN scores
// (counted by n_samples, never greater than anything) add the line 0 - t * 0.
// With unif_f32 the thresholds are rounded to float before meeting su, as numpy
// does when su is float32.
template <class Emit>
void em_lines(const SortedScores &X, size_t n_samples, const SortedScores &U, bool unif_f32, Emit &&emit) {
    const double inv = 1.0 / double(n_samples);
    size_t p = 0;
    for (size_t i = 0; i < X.size();) {
        const double u = X[i];
        size_t j = i + 1;
        while (j < X.size() && X[j] == u) ++j;
        const double uu = unif_f32 ? double(float(u)) : u;
        while (p < U.size() && U[p] <= uu) ++p;
        emit(EmLine{inv * double(X.size() - j), double(U.size() - p)});
        i = j;
    }
    if (X.nan()) emit(EmLine{inv * 0.0, 0.0});
}

inline double em_value(const EmLine &l, double t, double n_generated, double volume_support) {
    return l.a - t * l.c / n_generated * volume_support;
}

// numpy.maximum: NaN from either side wins, ties keep the first.
inline double np_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

// Upper envelope of a - c * x (x >= 0), fed lines whose c and a do not increase:
// keeps the lines that are the maximum somewhere, in order of decreasing c.
class EmHull {
public:
    void add(const EmLine &l) {
        if (!lines_.empty() && lines_.back().c == l.c) return;  // same slope, lower or equal a
        while (lines_.size() >= 2) {
            const EmLine &l1 = lines_[lines_.size() - 2], &l2 = lines_.back();
            // l2 is never above both neighbours when l1 and l meet no later than l1 and l2
            const long double lhs = ((long double)l1.a - l.a) * ((long double)l1.c - l2.c);
            const long double rhs = ((long double)l1.a - l2.a) * ((long double)l1.c - l.c);
            if (lhs > rhs) break;
            lines_.pop_back();
        }
        lines_.push_back(l);
    }
    const std::vector<EmLine> &lines() const { return lines_; }

private:
    std::vector<EmLine> lines_;
};
}  // namespace detail

// The EM curve over the grid t (t[0] = 0, then i * step), starting from 1.0 at
// index 0 and 0.0 elsewhere.  sx holds nx flattened data scores of which the
// first dimension has n_samples rows.
inline std::vector<double> em_curve(const double *sx, size_t nx, size_t n_samples, const double *su, size_t nu,
                                    bool unif_f32, const double *t, size_t nt, double n_generated,
                                    double volume_support) {
    std::vector<double> em(nt, 0.0);
    if (nt) em[0] = 1.0;
    SortedScores X(sx, nx), U(su, nu);
    const double scale = volume_support / n_generated;
    bool regular = std::isfinite(scale) && scale != 0 && n_generated > 0 && std::isfinite(n_generated);
    for (size_t i = 0; i < nt && regular; ++i)
        regular = std::isfinite(t[i]) && (i == 0 || t[i] * scale >= t[i - 1] * scale);
    if (!regular) {  // degenerate box or sample size: every line at every point
        detail::em_lines(X, n_samples, U, unif_f32, [&](const EmLine &l) {
            for (size_t i = 0; i < nt; ++i)
                em[i] = detail::np_maximum(em[i], detail::em_value(l, t[i], n_generated, volume_support));
        });
        return em;
    }
    detail::EmHull envelope;
    detail::em_lines(X, n_samples, U, unif_f32, [&](const EmLine &l) { envelope.add(l); });
    const std::vector<EmLine> &hull = envelope.lines();
    if (hull.empty()) return em;
    // t * volume_support / n_generated grows along the grid: the best hull line
    // only moves forward.  Values are compared as computed, so a near tie picks
    // the larger computed value.
    size_t j = 0;
    for (size_t i = 0; i < nt; ++i) {
        double best = detail::em_value(hull[j], t[i], n_generated, volume_support);
        while (j + 1 < hull.size()) {
            const double next = detail::em_value(hull[j + 1], t[i], n_generated, volume_support);
            if (next < best) break;
            best = next;
            ++j;
        }
        em[i] = detail::np_maximum(em[i], best);
    }
    return em;
}

// 1 + the first index with em <= t_max, or -1 when that is 1 (also when no
// point qualifies): the number of grid points the area is taken over, -1
// meaning all but the last.
inline long em_amax(const double *em, size_t n, double t_max) {
    long amax = 1;
    for (size_t i = 0; i < n; ++i)
        if (em[i] <= t_max) {
            amax = long(i) + 1;
            break;
        }
    return amax == 1 ? -1 : amax;
}

// The MV curve at the levels alpha.  The walk down the sorted data scores only
// needs, per level, its step count and the score it stops at: the counts come
// first (mass depends on them alone), then those few order statistics are
// selected without sorting the data.  Returns false (leaving *bad_cpt set) when
// the walk steps past the lowest score: index -bad_cpt of the argsort is out of
// range.
inline bool mv_curve(const double *sx, size_t nx, size_t n_samples, const double *su, size_t nu, bool unif_f32,
                     const double *alpha, size_t nalpha, double n_generated, double volume_support,
                     std::vector<double> &mv, size_t *bad_cpt) {
    mv.assign(nalpha, 0.0);
    if (nx == 0) {  // the highest score of nothing
        *bad_cpt = 1;
        return false;
    }
    const double inv = 1.0 / double(n_samples);
    std::vector<size_t> steps(nalpha);
    double mass = 0;
    size_t cpt = 0;
    for (size_t i = 0; i < nalpha; ++i) {
        while (mass < alpha[i]) {
            if (++cpt > nx) {
                *bad_cpt = cpt;
                return false;
            }
            mass = inv * double(cpt);
        }
        steps[i] = cpt;
    }
    // Ascending order puts NaN last, as argsort does: position nx - k holds the
    // k-th highest score (the first one before any step).
    std::vector<double> numbers;
    const double *values = sx;
    size_t count = nx;
    for (size_t i = 0; i < nx; ++i)
        if (std::isnan(sx[i])) {
            for (size_t k = 0; k < nx; ++k)
                if (!std::isnan(sx[k])) numbers.push_back(sx[k]);
            values = numbers.data();
            count = numbers.size();
            break;
        }
    std::vector<size_t> ranks;
    for (size_t i = 0; i < nalpha; ++i) {
        const size_t pos = nx - (steps[i] ? steps[i] : 1);
        if (pos < count) ranks.push_back(pos);
    }
    const std::vector<double> picked = order_statistics(values, count, ranks);
    SortedScores U(su, nu);
    for (size_t i = 0, j = 0; i < nalpha; ++i) {
        const size_t pos = nx - (steps[i] ? steps[i] : 1);
        const double u = pos < count ? picked[j++] : NAN;
        const double uu = unif_f32 ? double(float(u)) : u;
        mv[i] = double(U.count_greater_equal(uu)) / n_generated * volume_support;
    }
    return true;
}

// #{su >= offset} / nu for each offset (the mean of the comparison array).
inline std::vector<double> share_at_or_above(const double *su, size_t nu, const std::vector<double> &offsets) {
    std::vector<double> out(offsets.size());
    for (size_t j = 0; j < offsets.size(); ++j) {
        const double o = offsets[j];
        size_t c = 0;
        for (size_t i = 0; i < nu; ++i) c += su[i] >= o;
        out[j] = double(c) / double(nu);
    }
    return out;
}

}  // namespace kernels
