// Rule tables of Duravuze.signalbook: where a mode string becomes a rule.
//
// A rule is a short list of rows, tested in order for every bar; the first
// row whose test holds appends its outcome, and when none holds the previous
// position is carried over (hold).  A row's test is one or two alternatives
// joined by `or`; an alternative is one or two comparisons joined by `and`,
// optionally followed by `p == 1` or `p == -1` on the previous position.
// Everything short-circuits left to right.
//
// Operands of a comparison:
//   D   the indicator of the bar          A   the average of the bar
//   T   the upper level:  `threshold`, or the bar's "upper_band" in the band rules
//   NT  the lower level:  `-threshold`, or the bar's "lower_band" in the band rules
//   Z   the int 0
//   U,L the band levels that the band families derive from A for each bar
//
// The rules are run by the evaluator of rule_evaluator.hpp, on the kinds of
// value of kind_contract.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace duravuze::signals {

enum class Val : uint8_t { None, D, T, NT, Z, A, U, L };
enum class Op : uint8_t { LT, GT, LE, GE };

struct Cmp {
    Val lhs = Val::None;
    Op op = Op::LT;
    Val rhs = Val::None;
};

// cmps[0] and (cmps[1]) and (p == prev), with prev 0 meaning no test of p.
struct Alt {
    int ncmp = 0;
    Cmp cmps[2] = {};
    int prev = 0;
};

struct Row {
    int nalt = 0;
    Alt alts[2] = {};
    int outcome = 0;
};

// How the levels U and L of a bar are formed from its average A.
enum class Levels : uint8_t {
    None,
    Signed,  // A > 0.0: U = A*(1+t), L = A*(1-t); otherwise U = A*(1-t), L = A*(1+t)
    Plain,   // U = A*(1+t), L = A*(1-t)
};

// Which average a rule reads as A.
enum class Avg : uint8_t { None, Sma, Ema, Wma };

struct Rule {
    Levels levels = Levels::None;
    Avg avg = Avg::None;
    int nrow = 0;
    Row rows[3] = {};
};

// ---- table notation --------------------------------------------------------
constexpr Cmp operator<(Val a, Val b) { return {a, Op::LT, b}; }
constexpr Cmp operator>(Val a, Val b) { return {a, Op::GT, b}; }
constexpr Cmp operator<=(Val a, Val b) { return {a, Op::LE, b}; }
constexpr Cmp operator>=(Val a, Val b) { return {a, Op::GE, b}; }
constexpr Alt make_alt(int ncmp, Cmp a, Cmp b, int prev) {
    Alt x;
    x.ncmp = ncmp;
    x.cmps[0] = a;
    x.cmps[1] = b;
    x.prev = prev;
    return x;
}
constexpr Alt operator&&(Cmp a, Cmp b) { return make_alt(2, a, b, 0); }
struct PrevIs {
    int value;
};
constexpr PrevIs p_is(int v) { return {v}; }
constexpr Alt operator&&(Cmp a, PrevIs p) { return make_alt(1, a, Cmp{}, p.value); }
constexpr Alt alt(Cmp a) { return make_alt(1, a, Cmp{}, 0); }
constexpr Alt alt(Alt a) { return a; }
struct AltPair {
    Alt a, b;
};
constexpr AltPair operator||(Alt a, Alt b) { return {a, b}; }

constexpr Row gives(AltPair test, int outcome) {
    Row r;
    r.nalt = 2;
    r.alts[0] = test.a;
    r.alts[1] = test.b;
    r.outcome = outcome;
    return r;
}
template <class X>
constexpr Row gives(X test, int outcome) {
    Row r;
    r.nalt = 1;
    r.alts[0] = alt(test);
    r.outcome = outcome;
    return r;
}

constexpr Rule rule(Row r1, Row r2) {
    Rule r;
    r.nrow = 2;
    r.rows[0] = r1;
    r.rows[1] = r2;
    return r;
}
constexpr Rule rule(Row r1, Row r2, Row r3) {
    Rule r = rule(r1, r2);
    r.nrow = 3;
    r.rows[2] = r3;
    return r;
}
constexpr Rule with(Rule r, Avg avg, Levels levels = Levels::None) {
    r.avg = avg;
    r.levels = levels;
    return r;
}

inline constexpr Val D = Val::D, T = Val::T, NT = Val::NT, Z = Val::Z, A = Val::A, U = Val::U, L = Val::L;

struct Entry {
    std::string_view mode;
    Rule rule;
};

// The tables are laid out by hand: the rule notation reads like the rows it
// stands for, which a formatter would take for template brackets.
// clang-format off
// ---- threshold rules on the raw indicator ----------------------------------
inline constexpr Entry kRaw[] = {
    {"mr", rule(gives(D < NT, 1), gives(D > T, -1))},
    {"mr-l", rule(gives(D < NT, 1), gives(D > T, 0))},
    {"mr-s", rule(gives(D < NT, 0), gives(D > T, -1))},
    {"mr_0", rule(gives(D < NT, 1), gives(D > T, -1), gives((D >= Z && p_is(1)) || (D <= Z && p_is(-1)), 0))},
    {"mr_0-l", rule(gives(D < NT, 1), gives(D >= Z && p_is(1), 0))},
    {"mr_0-s", rule(gives(D > T, -1), gives(D <= Z && p_is(-1), 0))},
    {"momentum", rule(gives(D < NT, -1), gives(D > T, 1))},
    {"momentum-l", rule(gives(D < NT, 0), gives(D > T, 1))},
    {"momentum-s", rule(gives(D < NT, -1), gives(D > T, 0))},
    {"momentum_0", rule(gives(D < NT, -1), gives(D > T, 1), gives((D <= Z && p_is(1)) || (D >= Z && p_is(-1)), 0))},
    {"momentum_0-l", rule(gives(D > T, 1), gives(D <= Z && p_is(1), 0))},
    {"momentum_0-s", rule(gives(D < NT, -1), gives(D >= Z && p_is(-1), 0))},
    {"momentum_sideline",
     rule(gives(D < NT, -1), gives(D > T, 1), gives((D <= T && p_is(1)) || (D >= NT && p_is(-1)), 0))},
    {"momentum_sideline-l", rule(gives(D > T, 1), gives(D <= T && p_is(1), 0))},
    {"momentum_sideline-s", rule(gives(D < NT, -1), gives(D >= NT && p_is(-1), 0))},
    {"0_sideline", rule(gives(D > Z && D < T, 1), gives(D < Z && D > NT, -1),
                        gives((D >= T && p_is(1)) || (D <= NT && p_is(-1)), 0))},
    {"0_sideline-l", rule(gives(D > Z && D < T, 1), gives(D >= T && p_is(1), 0))},
    {"0_sideline-s", rule(gives(D < Z && D > NT, -1), gives(D <= NT && p_is(-1), 0))},
};

// ---- threshold rules on moving averages -------------------------------------
// Each entry stands for the three averages; `x` in the mode is sma, ema or wma.

// Band families: row 1 `d > U`, row 2 `d < L`.  The signed family orders the
// levels by the sign of the average, the plain family does not.
struct BandEntry {
    std::string_view side;  // e.g. "mr(x)_x-l" with x for the average
    int above, below;
};
inline constexpr BandEntry kSignedBand[] = {
    {"mr(x)_x", -1, 1},       {"mr(x)_x-l", 0, 1},       {"mr(x)_x-s", -1, 0},
    {"momentum(x)_x", 1, -1}, {"momentum(x)_x-l", 1, 0}, {"momentum(x)_x-s", 0, -1},
};
inline constexpr BandEntry kPlainBand[] = {
    {"mr(x)", -1, 1},       {"mr(x)-l", 0, 1},       {"mr(x)-s", -1, 0},
    {"momentum(x)", 1, -1}, {"momentum(x)-l", 1, 0}, {"momentum(x)-s", 0, -1},
};

// Average-exit family: entries at the fixed levels, exit to flat at the average.
inline constexpr Entry kAverageExit[] = {
    {"momentum_x", rule(gives(D < NT, -1), gives(D > T, 1), gives((D <= A && p_is(1)) || (D >= A && p_is(-1)), 0))},
    {"momentum_x-l", rule(gives(D > T, 1), gives(D <= A && p_is(1), 0))},
    {"momentum_x-s", rule(gives(D < NT, -1), gives(D >= A && p_is(-1), 0))},
    {"mr_x", rule(gives(D < NT, 1), gives(D > T, -1), gives((D >= A && p_is(1)) || (D <= A && p_is(-1)), 0))},
    {"mr_x-l", rule(gives(D < NT, 1), gives(D >= A && p_is(1), 0))},
    {"mr_x-s", rule(gives(D > T, -1), gives(D <= A && p_is(-1), 0))},
};

// Average-sideline family: entries between the average and the level.
inline constexpr Entry kAverageSideline[] = {
    {"momentum(x)_sideline", rule(gives(D > A && D < T, 1), gives(D < A && D > NT, -1),
                                  gives((D >= T && p_is(1)) || (D <= NT && p_is(-1)), 0))},
    {"momentum(x)_sideline-l", rule(gives(D > A && D < T, 1), gives(D >= T && p_is(1), 0))},
    {"momentum(x)_sideline-s", rule(gives(D < A && D > NT, -1), gives(D <= NT && p_is(-1), 0))},
};

// Crossing family: long above the average, short below it.
inline constexpr Entry kCrossing[] = {
    {"cross-x", rule(gives(D > A, 1), gives(D < A, -1))},
};

// ---- MACD rule: D is the MACD line, A the signal line ------------------------
inline constexpr Rule kMacd = rule(gives(D >= A, 1), gives(D <= A, -1));
inline constexpr std::array<Rule, 1> kMacdRules = {kMacd};

// ---- dispatch orders ----------------------------------------------------------
inline constexpr std::string_view kThresholdModes[] = {
    "mr", "mr_0", "0_sideline", "momentum", "momentum_sideline", "momentum_0", "mr(sma)_sma", "mr(ema)_ema",
    "mr(wma)_wma", "momentum(sma)_sma", "momentum(ema)_ema", "momentum(wma)_wma", "mr(sma)", "mr(ema)", "mr(wma)",
    "momentum(sma)", "momentum(ema)", "momentum(wma)", "momentum_sma", "momentum_ema", "momentum_wma",
    "momentum(sma)_sideline", "momentum(ema)_sideline", "momentum(wma)_sideline", "mr_sma", "mr_ema", "mr_wma",
    "cross-sma", "cross-ema", "cross-wma", "mr-l", "mr-s", "mr_0-l", "mr_0-s", "0_sideline-l", "0_sideline-s",
    "momentum-l", "momentum-s", "momentum_sideline-l", "momentum_sideline-s", "momentum_0-l", "momentum_0-s",
    "mr(sma)_sma-l", "mr(sma)_sma-s", "mr(ema)_ema-l", "mr(ema)_ema-s", "mr(wma)_wma-l", "mr(wma)_wma-s",
    "momentum(sma)_sma-l", "momentum(sma)_sma-s", "momentum(ema)_ema-l", "momentum(ema)_ema-s",
    "momentum(wma)_wma-l", "momentum(wma)_wma-s", "mr(sma)-l", "mr(sma)-s", "mr(ema)-l", "mr(ema)-s", "mr(wma)-l",
    "mr(wma)-s", "momentum(sma)-l", "momentum(sma)-s", "momentum(ema)-l", "momentum(ema)-s", "momentum(wma)-l",
    "momentum(wma)-s", "momentum_sma-l", "momentum_sma-s", "momentum_ema-l", "momentum_ema-s", "momentum_wma-l",
    "momentum_wma-s", "momentum(sma)_sideline-l", "momentum(sma)_sideline-s", "momentum(ema)_sideline-l",
    "momentum(ema)_sideline-s", "momentum(wma)_sideline-l", "momentum(wma)_sideline-s", "mr_sma-l", "mr_sma-s",
    "mr_ema-l", "mr_ema-s", "mr_wma-l", "mr_wma-s",
};

// The band rules are the threshold rules of the same names, with the bar's
// band columns as the levels T and NT and the average read from a column.
inline constexpr std::string_view kBandModes[] = {
    "mr",
    "mr_sma",
    "mr_ema",
    "mr_wma",
    "mr_0",
    "0_sideline",
    "momentum(sma)_sideline",
    "momentum(ema)_sideline",
    "momentum(wma)_sideline",
    "momentum",
    "momentum_sideline",
    "momentum_0",
    "momentum_sma",
    "momentum_ema",
    "momentum_wma",
};

// clang-format on

// ---- the averages -------------------------------------------------------------
// For each average A that a rule may read: its name in mode strings and band
// frames, the Duravuze.formula function that the threshold rules compute it
// with, and the column they store it in.  Indexed by Avg.
struct AverageKind {
    Avg avg;
    std::string_view name;  // "sma": in mode strings, and the band frame's column
    const char* function;   // "rolling_mean"
    const char* column;     // "processed_sma"
};
inline constexpr AverageKind kAverages[] = {
    {Avg::None, "", nullptr, nullptr},
    {Avg::Sma, "sma", "rolling_mean", "processed_sma"},
    {Avg::Ema, "ema", "rolling_ema", "processed_ema"},
    {Avg::Wma, "wma", "rolling_wma", "processed_wma"},
};
static_assert(kAverages[(int)Avg::Wma].avg == Avg::Wma && kAverages[(int)Avg::Sma].avg == Avg::Sma);

// Index of `mode` in a dispatch order, or -1.
template <size_t N>
constexpr int mode_index(const std::string_view (&modes)[N], std::string_view mode) {
    for (size_t j = 0; j < N; ++j)
        if (modes[j] == mode) return (int)j;
    return -1;
}

// ---- building the rule of a mode string ---------------------------------------

// Replaces every 'x' standing for an average in `pattern` by `avg` and
// compares with `mode`.
constexpr bool matches(std::string_view pattern, std::string_view avg, std::string_view mode) {
    size_t m = 0;
    for (size_t k = 0; k < pattern.size(); ++k) {
        bool is_avg =
            pattern[k] == 'x' && (k == 0 || pattern[k - 1] == '(' || pattern[k - 1] == '_' || pattern[k - 1] == '-');
        if (is_avg) {
            if (mode.substr(m, avg.size()) != avg) return false;
            m += avg.size();
        } else {
            if (m >= mode.size() || mode[m] != pattern[k]) return false;
            ++m;
        }
    }
    return m == mode.size();
}

constexpr Rule lookup_threshold(std::string_view mode) {
    for (const Entry& e : kRaw)
        if (e.mode == mode) return e.rule;
    for (int a = 1; a <= 3; ++a) {
        Avg avg = static_cast<Avg>(a);
        for (const BandEntry& b : kSignedBand)
            if (matches(b.side, kAverages[a].name, mode))
                return with(rule(gives(D > U, b.above), gives(D < L, b.below)), avg, Levels::Signed);
        for (const BandEntry& b : kPlainBand)
            if (matches(b.side, kAverages[a].name, mode))
                return with(rule(gives(D > U, b.above), gives(D < L, b.below)), avg, Levels::Plain);
        for (const Entry& e : kAverageExit)
            if (matches(e.mode, kAverages[a].name, mode)) return with(e.rule, avg);
        for (const Entry& e : kAverageSideline)
            if (matches(e.mode, kAverages[a].name, mode)) return with(e.rule, avg);
        for (const Entry& e : kCrossing)
            if (matches(e.mode, kAverages[a].name, mode)) return with(e.rule, avg);
    }
    return Rule{};  // nrow 0: no such mode
}

constexpr size_t kThresholdCount = std::size(kThresholdModes);
constexpr size_t kBandCount = std::size(kBandModes);

template <size_t... I>
constexpr std::array<Rule, sizeof...(I)> threshold_rules(std::index_sequence<I...>) {
    return {lookup_threshold(kThresholdModes[I])...};
}
inline constexpr std::array<Rule, kThresholdCount> kThresholdRules =
    threshold_rules(std::make_index_sequence<kThresholdCount>{});

template <size_t... I>
constexpr std::array<Rule, sizeof...(I)> band_rules(std::index_sequence<I...>) {
    return {lookup_threshold(kBandModes[I])...};
}
inline constexpr std::array<Rule, kBandCount> kBandRules = band_rules(std::make_index_sequence<kBandCount>{});

// Every mode string names a rule, and no two entries share a string.
constexpr bool tables_complete() {
    for (const Rule& r : kThresholdRules)
        if (r.nrow == 0) return false;
    for (const Rule& r : kBandRules)
        if (r.nrow == 0) return false;
    for (size_t i = 0; i < kThresholdCount; ++i)
        for (size_t j = i + 1; j < kThresholdCount; ++j)
            if (kThresholdModes[i] == kThresholdModes[j]) return false;
    return kRaw[0].rule.nrow == 2;
}
static_assert(tables_complete(), "every mode string must name exactly one rule");
static_assert(kThresholdCount == 84 && kBandCount == 15);

}  // namespace duravuze::signals
