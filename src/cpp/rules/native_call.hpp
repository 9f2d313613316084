// A call's rule on the double kind: its columns and levels opened for raw
// reads (or the reason it cannot run that way), then its bars decided a block
// at a time.  Shared by Duravuze.signalbook (entries into a list) and
// Duravuze._engine (entries into an int8 array).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rules/rule_evaluator.hpp"
#include "rules/rule_kinds.hpp"
#include "runtime/thread_pool.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// What a rule reads, as the call has it (null handles where it reads none):
// the indicator D, the average A, the band columns (T and NT) or the scalar
// threshold, and the warm-up object.
struct Inputs {
    py::handle data, avg, upper, lower, threshold, warm;
};

// Where the block evaluation (rule_evaluator.hpp) takes over from the bar by
// bar loop, and how it splits the rows.  The defaults can be overridden by
// environment variables of the same names, read once per process (the tests
// use small values to put block and thread boundaries into short series).
struct BlockSizes {
    ptrdiff_t block_rows = 1 << 15;  // DURAVUZE_BLOCK_ROWS: fewer rows are decided bar by bar
    ptrdiff_t task_rows = 1 << 16;   // DURAVUZE_TASK_ROWS: rows per thread, at least
    ptrdiff_t chunk_rows = 1 << 21;  // DURAVUZE_CHUNK_ROWS: rows between checks for signals
    ptrdiff_t tile_rows = 2048;      // DURAVUZE_TILE_ROWS: rows of a lane recorded, then composed

    static const BlockSizes& get() {
        static const BlockSizes sizes = [] {
            BlockSizes b;
            auto read = [](const char* name, ptrdiff_t& value) {
                if (const char* env = std::getenv(name)) {
                    const long long v = std::atoll(env);
                    if (v > 0) value = (ptrdiff_t)v;
                }
            };
            read("DURAVUZE_BLOCK_ROWS", b.block_rows);
            read("DURAVUZE_TASK_ROWS", b.task_rows);
            read("DURAVUZE_CHUNK_ROWS", b.chunk_rows);
            read("DURAVUZE_TILE_ROWS", b.tile_rows);
            b.block_rows = std::max<ptrdiff_t>(b.block_rows, kLanes);
            b.chunk_rows = std::max(b.chunk_rows, b.block_rows);
            return b;
        }();
        return sizes;
    }
};

// What one thread of the block evaluation keeps: its column feeds, room for
// the band levels of a tile, and whether a band level it formed may have made
// numpy warn.
struct BlockTask {
    ColumnFeed feeds[4];
    std::vector<double> u, l;
    bool suspect = false;
};

// Finds the comparison bits of rows [first, last), a tile, under rule R into
// bits[first ...]: the tile's columns as contiguous doubles, its band levels,
// then the comparisons.
template <Rule R, bool BandColumns>
[[gnu::always_inline]] inline void record_tile_body(BlockTask& task, const DoubleOperands& levels, ptrdiff_t first,
                                                    ptrdiff_t last, uint8_t* bits) {
    TileKind<BandColumns> k;
    const ptrdiff_t count = last - first;
    k.data = task.feeds[0].contiguous(first, last);
    if constexpr (uses(R, Val::A)) k.avg = task.feeds[1].contiguous(first, last);
    if constexpr (BandColumns) {
        k.upper = task.feeds[2].contiguous(first, last);
        k.lower = task.feeds[3].contiguous(first, last);
    }
    k.t = levels.t;
    k.nt = levels.nt;
    if constexpr (R.levels != Levels::None) {
        double* u = task.u.data();
        double* l = task.l.data();
        const double factors[2] = {levels.factors[0], levels.factors[1]};
        unsigned suspect = 0;
        for (ptrdiff_t j = 0; j < count; ++j) suspect |= band_levels<R.levels>(k.avg[j], factors, u[j], l[j]);
        task.suspect |= suspect != 0;
        k.u = u;
        k.l = l;
    }
    tile_bits<R>(k, count, bits + first);
}

using TileRecorder = void (*)(BlockTask&, const DoubleOperands&, ptrdiff_t, ptrdiff_t, uint8_t*) noexcept;

template <Rule R, bool BandColumns>
void record_tile(BlockTask& task, const DoubleOperands& levels, ptrdiff_t first, ptrdiff_t last,
                 uint8_t* bits) noexcept {
    record_tile_body<R, BandColumns>(task, levels, first, last, bits);
}

template <const auto& Rules, bool BandColumns, size_t... I>
constexpr std::array<TileRecorder, sizeof...(I)> make_tile_recorders(std::index_sequence<I...>) {
    return {&record_tile<Rules[I], BandColumns>...};
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, compiled for processors with AVX2, where the comparisons of four
// bars take one instruction (the baseline x86-64 build does not vectorise
// them).  Picked at run time.
template <Rule R, bool BandColumns>
[[gnu::target("avx2")]] void record_tile_avx2(BlockTask& task, const DoubleOperands& levels, ptrdiff_t first,
                                              ptrdiff_t last, uint8_t* bits) noexcept {
    record_tile_body<R, BandColumns>(task, levels, first, last, bits);
}

template <const auto& Rules, bool BandColumns, size_t... I>
constexpr std::array<TileRecorder, sizeof...(I)> make_tile_recorders_avx2(std::index_sequence<I...>) {
    return {&record_tile_avx2<Rules[I], BandColumns>...};
}

inline bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

// The tile recorder of `Rules[index]` for this processor.
template <const auto& Rules, bool BandColumns>
TileRecorder tile_recorder(size_t index) {
    static constexpr auto base = make_tile_recorders<Rules, BandColumns>(std::make_index_sequence<std::size(Rules)>{});
#if defined(__x86_64__) && defined(__GNUC__)
    static constexpr auto avx2 =
        make_tile_recorders_avx2<Rules, BandColumns>(std::make_index_sequence<std::size(Rules)>{});
    if (has_avx2()) return avx2[index];
#endif
    return base[index];
}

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
        if (n - done >= BlockSizes::get().block_rows) return run_blocks<Rules>(index, done, n);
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

    DoubleKind<Out> kind;

  private:
    static void feed(ColumnFeed* feeds, ptrdiff_t first, ptrdiff_t last, DoubleOperands& to) {
        feeds[0].feed(first, last, to.data, to.data_step);
        feeds[1].feed(first, last, to.avg, to.avg_step);
        feeds[2].feed(first, last, to.upper, to.upper_step);
        feeds[3].feed(first, last, to.lower, to.lower_step);
    }

    // The block evaluation of bars [from, n), a chunk at a time.  Each chunk
    // is cut into segments, kLanes per thread, and decided in three steps:
    //   1. each thread finds its segments' comparison bits, a tile at a time
    //      (vectorised), and composes their bar functions into each
    //      segment's function, keeping each bar's function so far in place
    //      of its bits and writing every entry as if its segment began in
    //      slot 0 (without the interpreter lock, threads in parallel);
    //   2. each segment's entry slot follows from the one before;
    //   3. each thread mends the entries its segments began with, up to the
    //      first bar that decides whatever came before (again in parallel).
    // The last segment also takes the rows that do not divide evenly.  The
    // entries go to memory no other code can see yet (an int8 array or a
    // list's item array still held by PendingList).
    template <const auto& Rules>
    void run_blocks(size_t index, ptrdiff_t from, Py_ssize_t n) {
        const BlockSizes& sizes = BlockSizes::get();
        ThreadPool* pool = ThreadPool::get();
        const int max_tasks = pool ? pool->threads() : 1;
        const ptrdiff_t tile = sizes.tile_rows;
        const BarSteps steps(transition_tables<Rules>[index].data(), comparisons(Rules[index]).n);
        const TileRecorder record =
            band_columns_ ? tile_recorder<Rules, true>(index) : tile_recorder<Rules, false>(index);
        // Not zeroed: every byte is written before it is read.
        std::unique_ptr<uint8_t[]> chunk_bits(new uint8_t[(size_t)std::min<ptrdiff_t>(sizes.chunk_rows, n - from)]);
        std::vector<BlockTask> tasks((size_t)max_tasks);
        for (BlockTask& task : tasks) {
            for (int c = 0; c < 4; ++c) {
                task.feeds[c].column = feeds_[c].column;
                task.feeds[c].reserve_contiguous(tile);
            }
            if (Rules[index].levels != Levels::None) {
                task.u.resize((size_t)tile);
                task.l.resize((size_t)tile);
            }
        }
        std::vector<uint8_t> segment_function((size_t)max_tasks * kLanes);
        std::vector<int> segment_slot((size_t)max_tasks * kLanes);
        std::vector<ptrdiff_t> segment_open((size_t)max_tasks * kLanes);  // bars before a segment first decides
        const DoubleOperands levels = kind;

        for (ptrdiff_t c0 = from; c0 < n;) {
            const ptrdiff_t c1 = std::min<ptrdiff_t>(c0 + sizes.chunk_rows, n);
            const ptrdiff_t rows = c1 - c0;
            const int ntasks = (int)std::clamp<ptrdiff_t>(rows / sizes.task_rows, 1, max_tasks);
            const ptrdiff_t length = rows / (ntasks * kLanes);  // of every segment but the last
            uint8_t* bits = chunk_bits.get() - c0;             // by row: bits, then functions so far

            auto compose_task = [&](int t) noexcept {
                BlockTask& task = tasks[(size_t)t];
                uint8_t* block = &segment_function[(size_t)t * kLanes];
                std::fill(block, block + kLanes, kIdentity);
                const ptrdiff_t base = c0 + t * kLanes * length;
                Out out = kind.out;
                ptrdiff_t firsts[kLanes];
                for (ptrdiff_t j0 = 0; j0 < length; j0 += tile) {
                    const ptrdiff_t j1 = std::min(j0 + tile, length);
                    for (int l = 0; l < kLanes; ++l) {
                        firsts[l] = base + l * length + j0;
                        record(task, levels, firsts[l], firsts[l] + (j1 - j0), bits);
                    }
                    compose_lanes(steps, bits + base + j0, length, j1 - j0, firsts, block, out);
                }
                if (t == ntasks - 1) {
                    for (ptrdiff_t a = base + kLanes * length; a < c1; a += tile) {
                        const ptrdiff_t b = std::min(a + tile, c1);
                        record(task, levels, a, b, bits);
                        compose_lanes<1>(steps, bits + a, 0, b - a, &a, &block[kLanes - 1], out);
                    }
                }
                for (int l = 0; l < kLanes; ++l) {
                    const ptrdiff_t first = base + l * length;
                    const ptrdiff_t last = t == ntasks - 1 && l == kLanes - 1 ? c1 : first + length;
                    segment_open[(size_t)t * kLanes + l] = open_bars(bits, first, last);
                }
            };
            auto fix_task = [&](int t) noexcept {
                Out out = kind.out;
                const ptrdiff_t base = c0 + t * kLanes * length;
                for (int l = 0; l < kLanes; ++l) {
                    const size_t g = (size_t)t * kLanes + l;
                    fix_block(bits, base + l * length, segment_open[g], segment_slot[g], out);
                }
            };
            {
                py::gil_scoped_release unlocked;
                if (pool)
                    pool->run(ntasks, compose_task);
                else
                    compose_task(0);
            }
            int s = kind.last;
            ptrdiff_t open = 0;
            for (int g = 0; g < ntasks * kLanes; ++g) {
                segment_slot[(size_t)g] = s;
                s = apply(segment_function[(size_t)g], s);
                open += segment_open[(size_t)g];
            }
            // Mending takes a few bars per segment, unless segments decide
            // nothing for long (an indicator far from its levels): then the
            // threads share it.
            if (pool && open > sizes.task_rows) {
                py::gil_scoped_release unlocked;
                pool->run(ntasks, fix_task);
            } else {
                for (int t = 0; t < ntasks; ++t) fix_task(t);
            }
            kind.last = s;
            for (const BlockTask& task : tasks) kind.suspect |= task.suspect;
            c0 = c1;
            between_blocks();
        }
    }

    KindConstants& constants_;
    Column data_, avg_, upper_, lower_;
    ColumnFeed feeds_[4];
    bool band_columns_ = false;
};

}  // namespace duravuze::signals
