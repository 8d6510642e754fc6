// text_float.hpp - the common shapes of numeric text, read exactly as the
// interpreter's float() reads them.  Anything outside the plain ASCII decimal
// grammar (underscores, non-ASCII digits or blanks, overflow, underflow, junk)
// is reported as "not handled" so the caller can ask the interpreter itself:
// the fast path only ever answers where the answer is certain.
#pragma once
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kernels {

// Blanks float() strips around ASCII text.
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool ieq(const char *s, const char *lower, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Text s[0, n) -> out, as float(text) gives it; false when not certain.
inline bool text_to_double(const char *s, size_t n, double &out) {
    size_t b = 0, e = n;
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    if (b == e) return false;
    bool neg = false;
    if (s[b] == '+' || s[b] == '-') { neg = s[b] == '-'; ++b; }
    const size_t len = e - b;
    const char *p = s + b;
    if (len == 3 && ieq(p, "nan", 3)) { out = std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0); return true; }
    if ((len == 3 && ieq(p, "inf", 3)) || (len == 8 && ieq(p, "infinity", 8))) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // [digits] ['.' [digits]] [(e|E) [sign] digits], with at least one mantissa digit
    size_t i = 0, digits = 0;
    while (i < len && p[i] >= '0' && p[i] <= '9') { ++i; ++digits; }
    if (i < len && p[i] == '.') {
        ++i;
        while (i < len && p[i] >= '0' && p[i] <= '9') { ++i; ++digits; }
    }
    if (digits == 0) return false;
    if (i < len && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < len && (p[i] == '+' || p[i] == '-')) ++i;
        size_t ed = 0;
        while (i < len && p[i] >= '0' && p[i] <= '9') { ++i; ++ed; }
        if (ed == 0) return false;
    }
    if (i != len) return false;
    double v = 0;
    auto r = std::from_chars(p, p + len, v, std::chars_format::general);
    // out of range: float() gives inf or 0.0 there; let the interpreter say so
    if (r.ec != std::errc() || r.ptr != p + len) return false;
    out = neg ? -v : v;
    return true;
}

}  // namespace kernels
