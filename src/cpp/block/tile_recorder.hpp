// The recorder of the block evaluation: the comparison bits of a tile of
// bars under a rule, found by one loop over contiguous doubles, compiled for
// the baseline processor and for processors with AVX2 (block_layout.hpp says
// which one runs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "block/block_layout.hpp"
#include "rules/columns.hpp"
#include "rules/double_kind.hpp"
#include "rules/kind_contract.hpp"
#include "rules/levels.hpp"
#include "rules/rule_evaluator.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

// The operands of a tile of bars as
// contiguous doubles, so that the comparisons of a tile compile to vector
// code.  Whether T and NT are the band columns or the scalar levels is fixed
// at compile time.
template <bool BandColumns>
struct TileKind {
    using Value = double;

    const double *data = nullptr, *avg = nullptr, *upper = nullptr, *lower = nullptr;
    const double *u = nullptr, *l = nullptr;  // band levels of the tile's bars
    double t = 0, nt = 0;
    ptrdiff_t j = 0;

    void begin_row(ptrdiff_t row) { j = row; }

    template <Val V>
    double get() const {
        if constexpr (V == Val::D) return data[j];
        if constexpr (V == Val::A) return avg[j];
        if constexpr (V == Val::Z) return 0.0;
        if constexpr (V == Val::U) return u[j];
        if constexpr (V == Val::L) return l[j];
        if constexpr (V == Val::T) return BandColumns ? upper[j] : t;
        if constexpr (V == Val::NT) return BandColumns ? lower[j] : nt;
        return 0.0;
    }

    template <Op O>
    static bool compare(double x, double y) {
        return DoubleOperands::compare<O>(x, y);
    }
};

static_assert(ComparingKind<TileKind<false>> && ComparingKind<TileKind<true>>);

// The comparison bits (bit j for comparison j of comparisons(R), the index
// into transitions<R>()) of bars [0, count) of a tile, on a comparing kind
// whose operands hold no side effect: a loop the compiler can vectorise.
template <Rule R, ComparingKind K>
inline void tile_bits(K k, ptrdiff_t count, uint8_t* bits) {
    for (ptrdiff_t j = 0; j < count; ++j) {
        k.begin_row(j);
        bits[j] = uint8_t(comparison_bits<R>(k));
    }
}

// What one thread of the block evaluation keeps: its column feeds, room for
// the band levels of a tile, and whether a band level it formed may have made
// numpy report an overflow, an invalid operation or an underflow (the call
// then goes to the object path, which makes that report).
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
// The same, compiled for processors with AVX2 (the baseline x86-64 build
// does not vectorise the comparisons).
template <Rule R, bool BandColumns>
[[gnu::target("avx2")]] void record_tile_avx2(BlockTask& task, const DoubleOperands& levels, ptrdiff_t first,
                                              ptrdiff_t last, uint8_t* bits) noexcept {
    record_tile_body<R, BandColumns>(task, levels, first, last, bits);
}

template <const auto& Rules, bool BandColumns, size_t... I>
constexpr std::array<TileRecorder, sizeof...(I)> make_tile_recorders_avx2(std::index_sequence<I...>) {
    return {&record_tile_avx2<Rules[I], BandColumns>...};
}
#endif

// The tile recorder of `Rules[index]` that this process runs (RecorderChoice).
template <const auto& Rules, bool BandColumns>
TileRecorder tile_recorder(size_t index) {
    static constexpr auto portable =
        make_tile_recorders<Rules, BandColumns>(std::make_index_sequence<std::size(Rules)>{});
#if defined(__x86_64__) && defined(__GNUC__)
    static constexpr auto avx2 =
        make_tile_recorders_avx2<Rules, BandColumns>(std::make_index_sequence<std::size(Rules)>{});
    if (RecorderChoice::get().build == Recorder::Avx2) return avx2[index];
#endif
    return portable[index];
}

}  // namespace duravuze::signals
