// A rule of the tables as a person reads it, and whether it reads the
// threshold: derived from the rule's rows, never written a second time.
//
//   "long if D < -t; short if D > t; flat if D >= 0 while long or D <= 0 while short; else hold"
//
// D is the indicator, A its moving average, t the threshold; in the band
// rules "upper" and "lower" are the bar's band columns; U and L are the
// levels the average families form from A and t.
#pragma once

#include <string>

#include "rules/rule_tables.hpp"

namespace duravuze::engine {

inline const char* operand_text(signals::Val v, bool band) {
    switch (v) {
        case signals::Val::D:
            return "D";
        case signals::Val::T:
            return band ? "upper" : "t";
        case signals::Val::NT:
            return band ? "lower" : "-t";
        case signals::Val::Z:
            return "0";
        case signals::Val::A:
            return "A";
        case signals::Val::U:
            return "A(1+t)";
        case signals::Val::L:
            return "A(1-t)";
        default:
            return "?";
    }
}

inline std::string rule_text(const signals::Rule& rule, bool band) {
    static const char* const ops[] = {" < ", " > ", " <= ", " >= "};
    std::string out;
    for (int r = 0; r < rule.nrow; ++r) {
        const signals::Row& row = rule.rows[r];
        out += row.outcome == 1 ? "long if " : row.outcome == -1 ? "short if " : "flat if ";
        for (int a = 0; a < row.nalt; ++a) {
            const signals::Alt& alt = row.alts[a];
            if (a) out += " or ";
            for (int c = 0; c < alt.ncmp; ++c) {
                const signals::Cmp& cmp = alt.cmps[c];
                if (c) out += " and ";
                out += operand_text(cmp.lhs, band);
                out += ops[static_cast<int>(cmp.op)];
                out += operand_text(cmp.rhs, band);
            }
            if (alt.prev) out += alt.prev == 1 ? " while long" : " while short";
        }
        out += "; ";
    }
    if (rule.levels == signals::Levels::Signed) out += "with A(1+t) and A(1-t) swapped where A <= 0; ";
    return out + "else hold";
}

// Whether a rule of the threshold table reads its threshold (in the band
// table the levels are columns, and the threshold is never read).
inline bool reads_threshold(const signals::Rule& rule) {
    if (rule.levels != signals::Levels::None) return true;
    for (int r = 0; r < rule.nrow; ++r)
        for (int a = 0; a < rule.rows[r].nalt; ++a)
            for (int c = 0; c < rule.rows[r].alts[a].ncmp; ++c) {
                const signals::Cmp& cmp = rule.rows[r].alts[a].cmps[c];
                for (signals::Val v : {cmp.lhs, cmp.rhs})
                    if (v == signals::Val::T || v == signals::Val::NT) return true;
            }
    return false;
}

}  // namespace duravuze::engine
