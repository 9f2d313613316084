// Strategy result files written natively, byte for byte as pandas' to_csv
// writes the frame (start_time, pos, price_chg, datetime, close): integers in
// decimal, floats as Python's repr writes them (the shortest digits that read
// back as the same double; fixed notation for exponents -4 to 15, with ".0"
// on whole numbers, else d.ddde+XX), NaN as an empty field, and the time as
// "YYYY-MM-DD HH:MM:SS" in UTC.  Rows are formatted into a buffer and
// written a block at a time.  Plain C++ over raw buffers.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace duravuze::engine {

// Python's repr of a finite or infinite double (NaN is the caller's).
inline void append_repr(std::string& out, double v) {
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    char sci[40];
    const auto done = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    // sci: [-]d[.ddd]e[+-]XX
    const char* p = sci;
    const char* end = done.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
    char digits[24];
    int n = 0;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') digits[n++] = *q;
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<size_t>(n));
        } else if (n <= exponent + 1) {
            out.append(digits, static_cast<size_t>(n));
            out.append(static_cast<size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<size_t>(exponent + 1));
            out += '.';
            out.append(digits + exponent + 1, static_cast<size_t>(n - exponent - 1));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    char exp_text[8];
    out.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude).ptr);
}

inline void append_float_field(std::string& out, double v) {
    if (v == v) append_repr(out, v);  // NaN: an empty field, as pandas writes it
}

// "YYYY-MM-DD HH:MM:SS" of nanoseconds since the epoch, UTC (days to civil
// date by Howard Hinnant's algorithm).
inline void append_time(std::string& out, std::int64_t ns) {
    std::int64_t seconds = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) --seconds;
    std::int64_t days = seconds / 86'400;
    std::int64_t rest = seconds % 86'400;
    if (rest < 0) rest += 86'400, --days;
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    if (year < 0 || year > 9999) {  // never for bars (1677 to 2262); kept exact all the same
        out += std::to_string(year);
    } else {
        const char y[4] = {char('0' + year / 1000), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                           char('0' + year % 10)};
        out.append(y, 4);
    }
    const std::int64_t parts[5] = {month, day, rest / 3600, rest / 60 % 60, rest % 60};
    const char seps[5] = {'-', '-', ' ', ':', ':'};
    for (int k = 0; k < 5; ++k) {
        out += seps[k];
        out += char('0' + parts[k] / 10);
        out += char('0' + parts[k] % 10);
    }
}

struct ResultColumns {
    const std::int64_t* start_ms;
    const double* pos;
    const double* price_chg;
    const std::int64_t* time_ns;
    const double* close;
    std::ptrdiff_t rows;
};

// Writes the file to `f`; false (errno set) if a write fails.
inline bool write_result_file(std::FILE* f, const ResultColumns& c) {
    std::string buffer = "start_time,pos,price_chg,datetime,close\n";
    buffer.reserve(1 << 20);
    char number[24];
    for (std::ptrdiff_t k = 0; k < c.rows; ++k) {
        const auto done = std::to_chars(number, number + sizeof number, c.start_ms[k]);
        buffer.append(number, done.ptr);
        buffer += ',';
        append_float_field(buffer, c.pos[k]);
        buffer += ',';
        append_float_field(buffer, c.price_chg[k]);
        buffer += ',';
        append_time(buffer, c.time_ns[k]);
        buffer += ',';
        append_float_field(buffer, c.close[k]);
        buffer += '\n';
        if (buffer.size() >= (1 << 20) - 256) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size()) return false;
            buffer.clear();
        }
    }
    return std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
}

}  // namespace duravuze::engine
