// The positions of a scan's runs, a group of lanes at a time, woven as the
// figure pass reads them (bar k of lane j at woven[k * kRuleLanes + j]).
// Neighbouring runs of one threshold rule over the same columns and window,
// which differ only in their threshold, are decided together by the lanes
// evaluator (rules/lane_evaluator.hpp) in one pass without the interpreter
// lock; any other run by its own RuleCall (rule_positions.hpp), bar for bar
// the same entries.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/call_arguments.hpp"
#include "engine/rule_positions.hpp"
#include "rules/kind_contract.hpp"
#include "rules/lane_evaluator.hpp"
#include "rules/native_call.hpp"
#include "rules/outputs.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::engine {

namespace py = pybind11;

class GroupPositions {
  public:
    static constexpr int kWidth = signals::kRuleLanes;

    // Opens the columns of every run the lanes evaluator can take.  With the
    // interpreter lock; `rules` outlives this.
    GroupPositions(const std::vector<RuleCall>& rules, std::ptrdiff_t n)
        : rules_(rules), n_(n), lanes_(rules.size()), single_(n) {
        for (size_t r = 0; r < rules.size(); ++r) {
            const RuleCall& rule = rules[r];
            // Window 0 may read the empty series on its first bar (and raise
            // there): that takes the run's own evaluation.
            if (rule.table != RuleCall::Threshold || rule.window < 1 || rule.window >= n) continue;
            auto call = std::make_unique<signals::NativeCall<signals::Int8Out>>(engine_constants());
            if (!call->open(signals::kThresholdRules[rule.index], rule.in, n) || !call->in_place()) continue;
            lanes_[r] = std::move(call);
        }
    }

    // Lanes [0, used) of `woven` from runs l0 .. l0 + used - 1; the lanes
    // from `used` on repeat lane 0.  With the interpreter lock, which the
    // lanes evaluator gives up while it works.
    void fill(std::ptrdiff_t l0, int used, std::int32_t* woven) {
        int j = 0;
        while (j < used) {
            const size_t r = static_cast<size_t>(l0 + j);
            if (!lanes_[r]) {
                rules_[r].decide(single_.data());
                for (std::ptrdiff_t k = 0; k < n_; ++k) woven[k * kWidth + j] = single_.data()[k];
                ++j;
                continue;
            }
            int end = j + 1;
            while (end < used && same_columns(r, static_cast<size_t>(l0 + end))) ++end;
            decide_lanes(r, j, end, woven);
            j = end;
        }
        py::gil_scoped_release unlocked;
        for (int spare = used; spare < kWidth; ++spare)
            for (std::ptrdiff_t k = 0; k < n_; ++k) woven[k * kWidth + spare] = woven[k * kWidth];
    }

  private:
    // Whether run b can share run a's pass: the same rule over the same
    // columns in place, from the same bar.
    bool same_columns(size_t a, size_t b) const {
        if (!lanes_[b] || rules_[a].index != rules_[b].index || rules_[a].window != rules_[b].window) return false;
        const signals::DoubleOperands &x = lanes_[a]->kind, &y = lanes_[b]->kind;
        return x.data == y.data && x.data_step == y.data_step && x.avg == y.avg && x.avg_step == y.avg_step;
    }

    // Runs r .. r + (hi - lo) - 1 into lanes [lo, hi).
    void decide_lanes(size_t r, int lo, int hi, std::int32_t* woven) {
        const signals::DoubleOperands& shared = lanes_[r]->kind;
        signals::LaneOperands in;
        in.data = shared.data;
        in.data_step = shared.data_step;
        in.avg = shared.avg;
        in.avg_step = shared.avg_step;
        for (int j = 0; j < kWidth; ++j) {  // lanes outside [lo, hi) take the first one's levels
            const signals::DoubleOperands& own = lanes_[r + (j >= lo && j < hi ? j - lo : 0)]->kind;
            in.t[j] = own.t;
            in.nt[j] = own.nt;
            in.one_minus[j] = own.factors[0];
            in.one_plus[j] = own.factors[1];
        }
        const std::ptrdiff_t first = rules_[r].window;
        std::int64_t slots[kWidth];
        std::fill_n(slots, kWidth, std::int64_t{signals::kWarmSlot});
        py::gil_scoped_release unlocked;
        for (std::ptrdiff_t k = 0; k < first; ++k)
            for (int j = lo; j < hi; ++j) woven[k * kWidth + j] = 0;  // the warm-up, as flat
        signals::run_rule_lanes<signals::kThresholdRules>(rules_[r].index, in, first, n_, {woven, lo, hi, slots});
    }

    const std::vector<RuleCall>& rules_;
    std::ptrdiff_t n_;
    std::vector<std::unique_ptr<signals::NativeCall<signals::Int8Out>>> lanes_;
    PositionScratch single_;
};

}  // namespace duravuze::engine
