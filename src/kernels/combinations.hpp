// combinations.hpp - the k-element subsets of the positions 0..n-1, in the order
// itertools.combinations yields them (lexicographic in the positions).
#pragma once
#include <cstddef>
#include <vector>

namespace kernels {

class Combinations {
public:
    // k == 0 gives one empty subset; k > n gives none.
    Combinations(size_t n, size_t k) : n_(n), pos_(k), done_(k > n) {
        for (size_t i = 0; i < k; ++i) pos_[i] = i;
    }
    bool done() const { return done_; }
    const std::vector<size_t> &positions() const { return pos_; }

    // The next subset: the rightmost position that can still move moves one
    // step, and the positions after it follow it closely.
    void next() {
        size_t k = pos_.size();
        size_t i = k;
        while (i > 0 && pos_[i - 1] == n_ - k + i - 1) --i;
        if (i == 0) {
            done_ = true;
            return;
        }
        ++pos_[i - 1];
        for (size_t j = i; j < k; ++j) pos_[j] = pos_[j - 1] + 1;
    }

private:
    size_t n_;
    std::vector<size_t> pos_;
    bool done_;
};

}  // namespace kernels
