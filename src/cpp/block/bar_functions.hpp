// The bar functions of the block evaluation, and how they compose.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "block/block_layout.hpp"
#include "rules/rule_evaluator.hpp"

namespace duravuze::signals {

//
// transitions<R>() gives each bar's entry as a function of the previous
// entry, decided by that bar's comparisons alone: a function from slot to
// slot, two bits per previous slot.  Such functions compose, and composition
// is associative, so bars can be resolved a block at a time, each block
// independently of the others: a block's function is its bars' functions
// composed, a block's entry slot follows from the previous block's entry
// slot and function, and then every block's entries can be filled in at once
// (the evaluation of finite-state machines by data-parallel blocks).

constexpr int apply(unsigned function, int slot) { return int(function >> (2 * slot)) & 3; }

inline constexpr uint8_t kIdentity = 0b11'10'01'00;  // every slot to itself

// g after f.
constexpr uint8_t compose(unsigned g, unsigned f) {
    unsigned h = 0;
    for (int s = 0; s < 4; ++s) h |= unsigned(apply(g, apply(f, s))) << (2 * s);
    return uint8_t(h);
}

// Every composition, indexed by g << 8 | f: one table step per bar where a
// block's function is built up.
inline constexpr auto kCompose = [] {
    std::array<uint8_t, 65536> table{};
    for (unsigned g = 0; g < 256; ++g)
        for (unsigned f = 0; f < 256; ++f) table[g << 8 | f] = compose(g, f);
    return table;
}();

// The comparison bits (bit j for comparison j of comparisons(R), the index
// into transitions<R>()) of bars [0, count) of a tile, on a comparing kind

template <const auto& Rules, size_t... I>
constexpr std::array<std::array<uint8_t, 64>, sizeof...(I)> make_transition_tables(std::index_sequence<I...>) {
    return {transitions<Rules[I]>()...};
}
template <const auto& Rules>
inline constexpr auto transition_tables = make_transition_tables<Rules>(std::make_index_sequence<std::size(Rules)>{});

// A rule's bar function for each combination of comparison bits, composed
// after each function: data()[bits << 8 | f] is the function up to a bar
// from the one up to the bar before.  Made per call from transitions<R>() and
// kCompose (at most 64 rows of 256 bytes), so that a bar takes one table
// step.
class BarSteps {
  public:
    BarSteps(const uint8_t* transitions, int ncmp) : table_(new uint8_t[(size_t(1) << ncmp) << 8]) {
        for (unsigned b = 0; b < (1u << ncmp); ++b)
            std::copy_n(&kCompose[unsigned(transitions[b]) << 8], 256, &table_[b << 8]);
    }
    const uint8_t* data() const { return table_.get(); }

  private:
    std::unique_ptr<uint8_t[]> table_;
};

constexpr bool is_constant(unsigned function) { return function == (function & 3u) * 0b01'01'01'01u; }

// Composes onto block[l] the bar functions of `length` bars of each of
// `Lanes` blocks: those of block l are rows first[l] on, with their
// comparison bits at bits[l * stride]; `steps` is the rule's step table.
// Each bar's bits are overwritten with its block's function so far, and its
// entry is written as if the block began in slot 0.  Once a block's function
// is constant (a bar decided whatever came before), so are all that follow,
// and from there on those entries are final; fix_block mends the ones
// before, once the block's real entry slot is known.
template <int Lanes = kLanes, class Out>
inline void compose_lanes(const BarSteps& steps, uint8_t* bits, ptrdiff_t stride, ptrdiff_t length,
                          const ptrdiff_t* first, uint8_t* block, Out& out) {
    // Everything the loop reads is copied into locals: the byte stores of the
    // functions could alias any memory the compiler cannot see is private.
    const uint8_t* const table = steps.data();
    ptrdiff_t row[Lanes];
    unsigned f[Lanes];
    for (int l = 0; l < Lanes; ++l) {
        f[l] = block[l];
        row[l] = first[l];
    }
    Out o = out;
    for (ptrdiff_t j = 0; j < length; ++j)
        for (int l = 0; l < Lanes; ++l) {
            uint8_t& b = bits[l * stride + j];
            f[l] = table[unsigned(b) << 8 | f[l]];
            b = uint8_t(f[l]);
            o.put(row[l] + j, int(f[l] & 3u));
        }
    for (int l = 0; l < Lanes; ++l) block[l] = uint8_t(f[l]);
}

// The bars of a block of rows [first, last) whose entries depend on its
// entry slot: those before its function becomes constant, found by
// bisection on the functions compose_lanes left (constant stays constant).
inline ptrdiff_t open_bars(const uint8_t* functions, ptrdiff_t first, ptrdiff_t last) {
    ptrdiff_t lo = first, hi = last;
    while (lo < hi) {
        const ptrdiff_t mid = lo + (hi - lo) / 2;
        if (is_constant(functions[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - first;
}

// Rewrites the first `count` entries of a block from row `first` on,
// entered in slot `entry`, from the functions compose_lanes left: no bar
// waits for the one before.
template <class Out>
inline void fix_block(const uint8_t* functions, ptrdiff_t first, ptrdiff_t count, int entry, Out& out) {
    if (entry == 0) return;  // written so already
    const unsigned shift = 2u * unsigned(entry);
    for (ptrdiff_t i = first; i < first + count; ++i) out.put(i, int(functions[i] >> shift) & 3);
}

}  // namespace duravuze::signals
