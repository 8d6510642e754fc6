// key_mask.hpp - every occurrence of a key in a byte text, where each character
// of the key may be spelled several ways (as typed, percent-encoded, escaped),
// and the key itself may take several forms, replaced by a mask.
//
// A form of the key is a chain of byte-class automata, one per character: a
// character is its set of spellings, each a sequence of byte classes.  The
// forms are alternatives, all run together.  The text is read once,
// left to right, with every live position in the automaton advanced together
// (one thread per state, the earliest start kept when two threads meet), so the
// time is linear in text length times key size however much the spellings
// overlap; nothing is ever tried twice.  Occurrences are leftmost, the longest
// at that start, and do not overlap.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kernels {

// One byte of a spelling: the byte, or either case of a hex letter.
struct ByteClass {
    unsigned char a, b;
    bool has(unsigned char c) const { return c == a || c == b; }
    bool operator==(const ByteClass &o) const { return a == o.a && b == o.b; }
};
using Spelling = std::vector<ByteClass>;

// The bytes as they are.
inline Spelling literal(const std::string &bytes) {
    Spelling s;
    for (unsigned char c : bytes) s.push_back({c, c});
    return s;
}

// Every byte as `prefix` and its two hex digits, with upper- or lower-case letters.
inline Spelling hex_escaped(const std::string &bytes, const std::string &prefix) {
    static const char *upper = "0123456789ABCDEF", *lower = "0123456789abcdef";
    Spelling s;
    for (unsigned char c : bytes) {
        for (unsigned char p : prefix) s.push_back({p, p});
        for (unsigned d : {unsigned(c >> 4), unsigned(c & 15)})
            s.push_back({static_cast<unsigned char>(upper[d]), static_cast<unsigned char>(lower[d])});
    }
    return s;
}

// Every byte as %XX.
inline Spelling percent_encoded(const std::string &bytes) { return hex_escaped(bytes, "%"); }

class KeyMask {
public:
    // Starts another form of the key: the characters added next make a key of
    // their own, found as well as the earlier forms.
    void begin_form() { new_form_ = true; }

    // Appends the next character of the current form, by its spellings (an
    // empty one is dropped, a repeated one kept once).
    void add_char(const std::vector<Spelling> &spellings) {
        std::vector<Spelling> kept;
        for (const Spelling &s : spellings)
            if (!s.empty() && std::find(kept.begin(), kept.end(), s) == kept.end()) kept.push_back(s);
        const int ch = static_cast<int>(firsts_.size());
        const bool first = new_form_ || ch == 0;
        new_form_ = false;
        firsts_.emplace_back();
        last_.push_back(true);
        if (!first) last_[ch - 1] = false;
        for (const Spelling &s : kept) {
            if (first) {
                begins_[s[0].a] = begins_[s[0].b] = true;
                starts_.push_back(static_cast<int>(class_.size()));
            }
            firsts_.back().push_back(static_cast<int>(class_.size()));
            for (size_t i = 0; i < s.size(); ++i) {
                class_.push_back(s[i]);
                next_.push_back(i + 1 < s.size() ? static_cast<int>(class_.size()) : -1);
                char_.push_back(ch);
            }
        }
    }

    // No character added: nothing to find.
    bool empty() const { return firsts_.empty(); }

    // [start, end) of every occurrence, left to right.
    std::vector<std::pair<size_t, size_t>> find_all(const unsigned char *text, size_t n) const {
        std::vector<std::pair<size_t, size_t>> found;
        if (empty()) return found;
        Threads cur(class_.size()), next(class_.size());
        size_t from = 0;
        while (from < n) {
            const auto [start, end] = first_from(text, n, from, cur, next);
            if (end == 0) break;
            found.emplace_back(start, end);
            from = end;
        }
        return found;
    }

    // The text with every occurrence replaced by `mask`.
    std::string replace_all(const char *text, size_t n, const std::string &mask) const {
        std::string out;
        size_t done = 0;
        for (const auto &[start, end] : find_all(reinterpret_cast<const unsigned char *>(text), n)) {
            out.append(text + done, start - done);
            out += mask;
            done = end;
        }
        out.append(text + done, n - done);
        return out;
    }

private:
    // The live states of one step, each with the earliest start that reached it.
    struct Threads {
        std::vector<int> states;
        std::vector<size_t> start;
        std::vector<size_t> seen;  // per state: the step it was last added in
        size_t step = 0;           // counts the clears: a state seen in this step is live
        explicit Threads(size_t n) : start(n), seen(n, 0) {}
        void clear() { states.clear(), ++step; }
        void add(int state, size_t from) {
            if (seen[state] != step) {
                seen[state] = step;
                start[state] = from;
                states.push_back(state);
            } else if (from < start[state]) {
                start[state] = from;
            }
        }
    };

    // The first occurrence at or after `from` (leftmost, then longest); end 0 for none.
    std::pair<size_t, size_t> first_from(const unsigned char *text, size_t n, size_t from, Threads &cur,
                                         Threads &next) const {
        size_t best_start = 0, best_end = 0;  // best_end 0: nothing found yet
        cur.clear();
        for (size_t p = from; p < n; ++p) {
            if (best_end == 0) {  // a later start cannot win once something is found
                if (cur.states.empty())
                    while (p < n && !begins_[text[p]]) ++p;  // nothing live: on to a possible start
                if (p == n) break;
                for (int s : starts_) cur.add(s, p);
            }
            next.clear();
            const unsigned char c = text[p];
            for (int s : cur.states) {
                const size_t st = cur.start[s];
                if ((best_end != 0 && st > best_start) || !class_[s].has(c)) continue;
                if (next_[s] >= 0) {
                    next.add(next_[s], st);
                } else if (!last_[char_[s]]) {
                    for (int f : firsts_[char_[s] + 1]) next.add(f, st);
                } else if (best_end == 0 || st < best_start || (st == best_start && p + 1 > best_end)) {
                    best_start = st, best_end = p + 1;
                }
            }
            std::swap(cur, next);
            if (best_end != 0 &&
                std::none_of(cur.states.begin(), cur.states.end(), [&](int s) { return cur.start[s] <= best_start; }))
                break;
        }
        return {best_start, best_end};
    }

    std::vector<ByteClass> class_;         // per state: the byte it takes
    std::vector<int> next_;                // per state: the next state of its spelling, -1 at its end
    std::vector<int> char_;                // per state: its key character
    std::vector<std::vector<int>> firsts_; // per key character: the first state of each spelling
    std::vector<bool> last_;               // per key character: the last of its form
    std::vector<int> starts_;              // the first state of each spelling of each form's first character
    bool begins_[256] = {};                // the first bytes of those spellings
    bool new_form_ = false;                // the next character begins a form
};

}  // namespace kernels
