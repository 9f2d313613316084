// The block evaluation: a long run of bars on the double kind, decided a
// chunk at a time by segments that threads work on in parallel.
//
// The block evaluation is this folder, one header per job, since together
// they are well over 400 lines: block_layout.hpp (lanes, sizes, the chunk
// plan, the recorder's choice), tile_recorder.hpp (a tile's comparison
// bits), bar_functions.hpp (the bar functions and how they compose), and
// this header, which runs the steps.
//
// Each chunk is cut into segments, kLanes per thread (ChunkPlan), and
// decided in three steps:
//   1. compose_segments: each thread finds its segments' comparison bits, a
//      tile at a time (vectorised), and composes their bar functions into
//      each segment's function, keeping each bar's function so far in place
//      of its bits and writing every entry as if its segment began in slot 0
//      (without the interpreter lock, threads in parallel);
//   2. chain_segments: each segment's entry slot follows from the one before;
//   3. mend_segments: each thread mends the entries its segments began with,
//      up to the first bar that decides whatever came before (again in
//      parallel where that is long).
// The entries go to memory no other code can see yet (an int8 array or a
// list's item array still held by PendingList).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "block/bar_functions.hpp"
#include "block/block_layout.hpp"
#include "block/tile_recorder.hpp"
#include "rules/columns.hpp"
#include "rules/double_kind.hpp"
#include "rules/row_blocks.hpp"
#include "rules/rule_tables.hpp"
#include "runtime/thread_pool.hpp"

namespace duravuze::signals {

namespace py = pybind11;

template <const auto& Rules, class Out>
class BlockEvaluation {
  public:
    // Rule `Rules[index]` on the columns of `feeds` (data, average, upper,
    // lower; band_columns: the last two are the levels T and NT), with the
    // scalar levels and factors of `levels`, its entries going to `out`.
    // Called with the interpreter lock held.
    BlockEvaluation(size_t index, const ColumnFeed (&feeds)[4], bool band_columns, const DoubleOperands& levels,
                    const Out& out)
        : sizes_(BlockSizes::get()), pool_(ThreadPool::get()),
          steps_(transition_tables<Rules>[index].data(), comparisons(Rules[index]).n),
          record_(band_columns ? tile_recorder<Rules, true>(index) : tile_recorder<Rules, false>(index)),
          levels_(levels), out_(out) {
        const int max_tasks = pool_ ? pool_->threads() : 1;
        tasks_.resize((size_t)max_tasks);
        for (BlockTask& task : tasks_) {
            for (int c = 0; c < 4; ++c) {
                task.feeds[c].column = feeds[c].column;
                task.feeds[c].reserve_contiguous(sizes_.tile_rows);
            }
            if (Rules[index].levels != Levels::None) {
                task.u.resize((size_t)sizes_.tile_rows);
                task.l.resize((size_t)sizes_.tile_rows);
            }
        }
        segment_function_.resize((size_t)max_tasks * kLanes);
        segment_slot_.resize((size_t)max_tasks * kLanes);
        segment_open_.resize((size_t)max_tasks * kLanes);
    }

    // Decides bars [from, n), the entry before `from` in slot `entry`;
    // returns the slot of the last entry.  Between chunks pending signals
    // are handled and the thread may park at interpreter exit.
    int run(ptrdiff_t from, ptrdiff_t n, int entry) {
        // Not zeroed: every byte is written before it is read.
        chunk_bits_.reset(new uint8_t[(size_t)std::min<ptrdiff_t>(sizes_.chunk_rows, n - from)]);
        for (ptrdiff_t first = from; first < n;) {
            const ptrdiff_t last = chunk_last(first, n, sizes_);
            entry = decide_chunk(ChunkPlan(first, last, (int)tasks_.size(), sizes_), entry);
            first = last;
            between_blocks();
        }
        return entry;
    }

    // Whether a band level formed so far may have made numpy report.
    bool suspect() const {
        bool any = false;
        for (const BlockTask& task : tasks_) any |= task.suspect;
        return any;
    }

  private:
    int decide_chunk(const ChunkPlan& plan, int entry) {
        plan_ = &plan;
        bits_ = chunk_bits_.get() - plan.first;  // by row: bits, then functions so far
        on_threads<&BlockEvaluation::compose_segments>(plan.tasks);
        ptrdiff_t open = 0;
        const int exit = chain_segments(entry, open);
        // Mending takes a few bars per segment, unless segments decide
        // nothing for long (an indicator far from its levels): then the
        // threads share it.
        if (pool_ && open > sizes_.task_rows)
            on_threads<&BlockEvaluation::mend_segments>(plan.tasks);
        else
            for (int t = 0; t < plan.tasks; ++t) mend_segments(t);
        return exit;
    }

    // Step 1, thread t: the comparison bits and bar functions of its
    // segments, tile by tile, the lanes side by side; the last thread also
    // takes the tail of the last segment; then each segment's open bars.
    void compose_segments(int t) noexcept {
        const ChunkPlan& plan = *plan_;
        BlockTask& task = tasks_[(size_t)t];
        uint8_t* function = &segment_function_[(size_t)t * kLanes];
        std::fill(function, function + kLanes, kIdentity);
        const ptrdiff_t base = plan.segment_first(t * kLanes);
        const ptrdiff_t length = plan.length;
        Out out = out_;
        ptrdiff_t firsts[kLanes];
        for (ptrdiff_t j0 = 0; j0 < length; j0 += sizes_.tile_rows) {
            const ptrdiff_t j1 = std::min(j0 + sizes_.tile_rows, length);
            for (int l = 0; l < kLanes; ++l) {
                firsts[l] = base + l * length + j0;
                record_(task, levels_, firsts[l], firsts[l] + (j1 - j0), bits_);
            }
            compose_lanes(steps_, bits_ + base + j0, length, j1 - j0, firsts, function, out);
        }
        if (t == plan.tasks - 1) {
            for (ptrdiff_t a = plan.tail_first(); a < plan.last; a += sizes_.tile_rows) {
                const ptrdiff_t b = std::min(a + sizes_.tile_rows, plan.last);
                record_(task, levels_, a, b, bits_);
                compose_lanes<1>(steps_, bits_ + a, 0, b - a, &a, &function[kLanes - 1], out);
            }
        }
        for (int l = 0; l < kLanes; ++l) {
            const int g = t * kLanes + l;
            segment_open_[(size_t)g] = open_bars(bits_, plan.segment_first(g), plan.segment_last(g));
        }
    }

    // Step 2: each segment's entry slot from the one before it, the first
    // from `entry`; returns the slot after the last segment, and in `open`
    // the bars that step 3 mends.
    int chain_segments(int entry, ptrdiff_t& open) {
        int slot = entry;
        for (int g = 0; g < plan_->segments(); ++g) {
            segment_slot_[(size_t)g] = slot;
            slot = apply(segment_function_[(size_t)g], slot);
            open += segment_open_[(size_t)g];
        }
        return slot;
    }

    // Step 3, thread t: its segments' open bars rewritten from their entry
    // slots.
    void mend_segments(int t) noexcept {
        Out out = out_;
        for (int l = 0; l < kLanes; ++l) {
            const size_t g = (size_t)t * kLanes + l;
            fix_block(bits_, plan_->segment_first((int)g), segment_open_[g], segment_slot_[g], out);
        }
    }

    // Step(t) for t in [0, count), on the pool's threads (or this one alone)
    // without the interpreter lock.
    template <void (BlockEvaluation::*Step)(int) noexcept>
    void on_threads(int count) {
        struct Task {
            BlockEvaluation* self;
            void operator()(int t) noexcept { (self->*Step)(t); }
        } task{this};
        py::gil_scoped_release unlocked;
        if (pool_)
            pool_->run(count, task);
        else
            for (int t = 0; t < count; ++t) task(t);
    }

    const BlockSizes& sizes_;
    ThreadPool* pool_;
    const BarSteps steps_;
    const TileRecorder record_;
    const DoubleOperands levels_;
    const Out out_;
    std::vector<BlockTask> tasks_;
    std::unique_ptr<uint8_t[]> chunk_bits_;
    std::vector<uint8_t> segment_function_;
    std::vector<int> segment_slot_;
    std::vector<ptrdiff_t> segment_open_;  // bars before a segment first decides
    const ChunkPlan* plan_ = nullptr;      // of the chunk being decided
    uint8_t* bits_ = nullptr;              // its bits by row
};

}  // namespace duravuze::signals
