// A call's rule on the double kind: its columns and levels opened for raw
// reads (or the reason it cannot run that way), then its bars decided bar by
// bar (short runs) or by the block evaluation (long runs, block/).  Shared by
// Duravuze.signalbook (entries into a list) and Duravuze._engine (entries
// into an int8 array).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "block/block_evaluation.hpp"
#include "block/block_layout.hpp"
#include "rules/columns.hpp"
#include "rules/double_kind.hpp"
#include "rules/kind_constants.hpp"
#include "rules/kind_contract.hpp"
#include "rules/levels.hpp"
#include "rules/row_blocks.hpp"
#include "rules/rule_evaluator.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// What a rule reads, as the call has it (null handles where it reads none):
// the indicator D, the average A, the band columns (T and NT) or the scalar
// threshold, and the warm-up object.
struct Inputs {
    py::handle data, avg, upper, lower, threshold, warm;
};

template <class Out>
class NativeCall {
  public:
    explicit NativeCall(KindConstants& constants)
        : constants_(constants), data_(&constants), avg_(&constants), upper_(&constants), lower_(&constants) {}

    // Opens the columns and levels of `rule` over `n` rows; false where the
    // double kind would not provably give the object kind's entries.
    bool open(const Rule& rule, const Inputs& in, Py_ssize_t n) {
        if (!data_.open(in.data, n)) return false;
        const bool reads_avg = uses(rule, Val::A);
        if (reads_avg && !avg_.open(in.avg, n)) return false;
        // `A * (1 + t)` of a float32 average would be a float32 product.
        if (reads_avg && avg_.single && rule.levels != Levels::None) return false;
        if (in.upper && !(upper_.open(in.upper, n) && lower_.open(in.lower, n))) return false;
        const bool reads_level = uses(rule, Val::T) || uses(rule, Val::NT) || rule.levels != Levels::None;
        if (!in.upper && reads_level) {
            Level t;
            if (!t.read(in.threshold, constants_) || !t.against(data_.single, kind.t)) return false;
            kind.nt = -kind.t;
            kind.factors[0] = t.one_minus();
            kind.factors[1] = t.one_plus();
        }
        feeds_[0].column = &data_;
        if (reads_avg) feeds_[1].column = &avg_;
        if (in.upper) {
            feeds_[2].column = &upper_;
            feeds_[3].column = &lower_;
            band_columns_ = true;
        }
        return true;
    }

    // Decides bars [first, n) under `Rules[index]`, a block at a time.
    // Between blocks pending signals are handled (Ctrl-C raises
    // KeyboardInterrupt) and the thread may park at interpreter exit.
    template <const auto& Rules>
    void run(size_t index, ptrdiff_t first, Py_ssize_t n) {
        if (first > 0) kind.last = kWarmSlot;
        ptrdiff_t done = first;
        if (done < n && kind.last == kEmptySlot) {
            // Window 0: the first bar may read the still empty series.  If it
            // raises, nothing was written yet.
            feed(feeds_, done, done + 1, kind);
            runners<DoubleKind<Out>, Rules>[index](kind, done, done + 1);
            ++done;
        }
        if (n - done >= BlockSizes::get().block_rows) {
            BlockEvaluation<Rules, Out> blocks(index, feeds_, band_columns_, kind, kind.out);
            kind.last = blocks.run(done, n, kind.last);
            kind.suspect |= blocks.suspect();
            return;
        }
        while (done < n) {
            const ptrdiff_t end = std::min<ptrdiff_t>(done + kNativeBlock, n);
            feed(feeds_, done, end, kind);
            EagerDoubleKind<Out> eager(kind);
            runners<EagerDoubleKind<Out>, Rules>[index](eager, done, end);
            kind = eager;
            done = end;
            between_blocks();
        }
    }

    // For the lanes evaluator (lane_evaluator.hpp): the opened columns as
    // read in place, into kind's operands; false where one is float32 (it
    // would be widened a block at a time) or the levels are band columns.
    bool in_place() {
        if (data_.single || (feeds_[1].column && avg_.single) || band_columns_) return false;
        feed(feeds_, 0, 0, kind);
        return true;
    }

    DoubleKind<Out> kind;

  private:
    static void feed(ColumnFeed* feeds, ptrdiff_t first, ptrdiff_t last, DoubleOperands& to) {
        feeds[0].feed(first, last, to.data, to.data_step);
        feeds[1].feed(first, last, to.avg, to.avg_step);
        feeds[2].feed(first, last, to.upper, to.upper_step);
        feeds[3].feed(first, last, to.lower, to.lower_step);
    }

    KindConstants& constants_;
    Column data_, avg_, upper_, lower_;
    ColumnFeed feeds_[4];
    bool band_columns_ = false;
};

}  // namespace duravuze::signals
