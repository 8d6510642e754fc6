// iso_stamp.hpp - strict ISO-8601 local date-times, the shape exported tables
// nearly always use: YYYY-MM-DD, optionally followed by 'T' or ' ' and HH:MM,
// HH:MM:SS or HH:MM:SS.f (1 to 6 digits), no zone.  Only texts every general
// date parser reads the same way are accepted; everything else is left to the
// general parser.  Years are kept inside what datetime64[ns] holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kernels {

struct Stamp { int year, month, day, hour, minute, second, micro; };

inline bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
inline int days_in_month(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

inline bool digits(const char *s, int n, int &v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

inline bool parse_iso_strict(const char *s, size_t n, Stamp &t) {
    if (n != 10 && n != 16 && n != 19 && !(n >= 21 && n <= 26)) return false;
    if (!digits(s, 4, t.year) || s[4] != '-' || !digits(s + 5, 2, t.month) || s[7] != '-' ||
        !digits(s + 8, 2, t.day))
        return false;
    if (t.year < 1678 || t.year > 2261 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days_in_month(t.year, t.month))
        return false;
    t.hour = t.minute = t.second = t.micro = 0;
    if (n == 10) return true;
    if ((s[10] != 'T' && s[10] != ' ') || !digits(s + 11, 2, t.hour) || s[13] != ':' ||
        !digits(s + 14, 2, t.minute) || t.hour > 23 || t.minute > 59)
        return false;
    if (n == 16) return true;
    if (s[16] != ':' || !digits(s + 17, 2, t.second) || t.second > 59) return false;
    if (n == 19) return true;
    if (s[19] != '.') return false;
    const int fd = int(n) - 20;
    if (!digits(s + 20, fd, t.micro)) return false;
    for (int i = fd; i < 6; ++i) t.micro *= 10;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
inline int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline int64_t epoch_ns(const Stamp &t) {
    const int64_t secs = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                         t.minute * 60 + t.second;
    return secs * 1000000000 + int64_t(t.micro) * 1000;
}

}  // namespace kernels
