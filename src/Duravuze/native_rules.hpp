// A call's rule on the double kind: its columns and levels opened for raw
// reads (or the reason it cannot run that way), then its bars decided a block
// at a time.  Shared by Duravuze.signalbook (entries into a list) and
// Duravuze._engine (entries into an int8 array).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "rule_evaluator.hpp"
#include "rule_kinds.hpp"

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
        }
        return true;
    }

    // Decides bars [first, n) under `Rules[index]`, a block at a time; after
    // each block `progress(end)` is told how far the entries are written.
    // Between blocks pending signals are handled (Ctrl-C raises
    // KeyboardInterrupt) and the thread may park at interpreter exit.
    template <const auto& Rules, class Progress>
    void run(size_t index, ptrdiff_t first, Py_ssize_t n, Progress&& progress) {
        if (first > 0) kind.last = kWarmSlot;
        for (ptrdiff_t done = first; done < n;) {
            const ptrdiff_t end = std::min<ptrdiff_t>(done + kNativeBlock, n);
            feeds_[0].feed(done, end, kind.data, kind.data_step);
            feeds_[1].feed(done, end, kind.avg, kind.avg_step);
            feeds_[2].feed(done, end, kind.upper, kind.upper_step);
            feeds_[3].feed(done, end, kind.lower, kind.lower_step);
            ptrdiff_t next = done;
            if (kind.last == kEmptySlot) {
                // Window 0: the first bar may read the still empty series.  If
                // it raises, nothing was written yet.
                runners<DoubleKind<Out>, Rules>[index](kind, next, next + 1);
                ++next;
            }
            EagerDoubleKind<Out> eager(kind);
            runners<EagerDoubleKind<Out>, Rules>[index](eager, next, end);
            kind = eager;
            done = end;
            progress(end);
            between_blocks();
        }
    }

    DoubleKind<Out> kind;

  private:
    KindConstants& constants_;
    Column data_, avg_, upper_, lower_;
    ColumnFeed feeds_[4];
};

}  // namespace duravuze::signals
