// The layout of the block evaluation, fixed once per process: how many
// segments a thread steps side by side (lanes), the sizes that cut a call's
// rows into chunks, segments and tiles, the recorder that finds a tile's
// comparison bits, and where the segments of a chunk begin.  Duravuze._engine
// hands all of it to the tests (_block_layout, _block_segments), so that they
// put their edge cases where the real segments begin.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "rules/build_choice.hpp"

namespace duravuze::signals {

// Lanes: independent segments stepped side by side in one thread, so that
// the chains of table steps (each bar waits for the one before) overlap.
// Four measured fastest: each lane is a stream of stores, and more streams
// than that slow them down more than the overlap gains.
inline constexpr int kLanes = 4;

// Where the block evaluation takes over from the bar by bar loop, and how it
// splits the rows.  The defaults can be overridden by environment variables
// of the same names, read once per process (the tests use small values to
// put block and thread boundaries into short series).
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

// How one chunk of rows [first, last) is cut: `tasks` threads, each with
// kLanes segments of `length` rows side by side, segment g of thread
// g / kLanes; the last segment also takes the rows that do not divide evenly
// (its tail, from tail_first()).
struct ChunkPlan {
    ptrdiff_t first, last;
    int tasks;
    ptrdiff_t length;  // of every segment but the last

    ChunkPlan(ptrdiff_t first_row, ptrdiff_t last_row, int max_tasks, const BlockSizes& sizes)
        : first(first_row), last(last_row),
          tasks((int)std::clamp<ptrdiff_t>((last_row - first_row) / sizes.task_rows, 1, max_tasks)),
          length((last_row - first_row) / (tasks * kLanes)) {}

    int segments() const { return tasks * kLanes; }
    ptrdiff_t segment_first(int g) const { return first + g * length; }
    ptrdiff_t segment_last(int g) const { return g == segments() - 1 ? last : segment_first(g) + length; }
    ptrdiff_t tail_first() const { return first + segments() * length; }
};

// The chunks of bars [from, n): chunk_rows each, the last one shorter.
inline ptrdiff_t chunk_last(ptrdiff_t chunk_first, ptrdiff_t n, const BlockSizes& sizes) {
    return std::min<ptrdiff_t>(chunk_first + sizes.chunk_rows, n);
}

// ---- the recorder ----------------------------------------------------------------
// The comparisons of a tile are one loop over contiguous doubles, compiled
// twice: for the baseline processor (portable) and, on x86-64, for
// processors with AVX2, where the comparisons of four bars take one
// instruction.  The AVX2 build runs where the processor has AVX2, unless
// DURAVUZE_FORCE_RECORDER (read once per process) names one: "portable" or
// "avx2".  Any other value, or "avx2" where the processor or the build has
// no AVX2, makes the import of the modules that evaluate rules fail with
// ImportError (check_forced_recorder); nothing falls back silently.
enum class Recorder : int { Portable, Avx2 };
inline constexpr const char* kRecorderNames[] = {"portable", "avx2"};
inline constexpr int kRecorders = 2;

inline bool recorder_available(Recorder r) {
    if (r == Recorder::Portable) return true;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

inline bool recorder_runs(int r) { return recorder_available(Recorder(r)); }
inline constexpr Builds kRecorderBuilds = {"DURAVUZE_FORCE_RECORDER", "recorder", kRecorderNames, kRecorders,
                                           &recorder_runs};

using RecorderChoice = ChosenBuild<Recorder, kRecorderBuilds>;

// False, with ImportError set, where DURAVUZE_FORCE_RECORDER cannot be
// honoured.  Called by the modules as they load.
inline bool check_forced_recorder() { return RecorderChoice::check(); }

// Whether this build keeps assert() and the invariant checks of debug builds
// (PendingList): the sanitizer builds do (CMake option DURAVUZE_ASSERTIONS).
#ifdef NDEBUG
inline constexpr bool kAssertions = false;
#else
inline constexpr bool kAssertions = true;
#endif

}  // namespace duravuze::signals
