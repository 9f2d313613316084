// What the kinds of value that the rule evaluator (rule_evaluator.hpp) runs on
// share: the slots of an entry and the contract of a kind.  The kinds:
//
//   ObjectKind        Python objects, read and compared as the rule's Python
//                     statements do: exact for every input (object_kind.hpp).
//   DoubleKind<Out>   raw doubles from float64/float32 columns, used only where
//                     that provably gives the object kind's result; its entries
//                     go to an Out (outputs.hpp): the slots of a Python list
//                     being built (ListOut, with PendingList) or an int8 array
//                     (Int8Out) (double_kind.hpp).
//   EagerDoubleKind   the same, for every bar after the first: all of a bar's
//                     comparisons at once, no branch on the data.
//   TileKind          the same operands as contiguous doubles, for the block
//                     evaluation: comparisons only, a ComparingKind
//                     (block/tile_recorder.hpp).
#pragma once

#include <concepts>
#include <cstddef>

#include "rules/rule_tables.hpp"

namespace duravuze::signals {

// ---- slots -------------------------------------------------------------------
// An entry of a position series is tracked by slot: 0 the int 0, 1 the int
// 1, 2 the warm-up object (equal to neither 1 nor -1), 3 the int -1.
constexpr int outcome_slot(int outcome) { return outcome == -1 ? 3 : outcome; }
inline constexpr int kWarmSlot = 2;
inline constexpr int kHoldSlot = 4;   // a decision table's "no row holds: carry the entry over"
inline constexpr int kEmptySlot = 5;  // no previous entry yet (window 0, first bar)

// ---- the contract of a kind ---------------------------------------------------
// For the bar being decided, a kind provides:
//   begin_row(i)          start bar i
//   get<Val>()            the operand, a Value
//   compare<Op>(a, b)     the truth of the comparison
//   levels<Levels>()      U and L from A (band families)
//   prev_is<V>()          p == 1 / p == -1 on the previous entry
//   push(outcome)         append the outcome 1, -1 or 0
//   hold()                append the previous entry
// An eager kind (see rule_evaluator.hpp) instead takes a whole bar at once:
//   step(packed)          next slot from the previous one, by table
//   decide(slot)          the outcome slot, or kHoldSlot
//
// A comparing kind provides only the first three: what the block evaluation
// (block/tile_recorder.hpp) needs to find a bar's comparisons.
template <class K>
concept ComparingKind = requires(K k, ptrdiff_t row, typename K::Value a) {
    k.begin_row(row);
    { k.template get<Val::D>() } -> std::convertible_to<typename K::Value>;
    { k.template compare<Op::LT>(a, a) } -> std::convertible_to<bool>;
};

template <class K>
concept RuleKind = ComparingKind<K> && requires(K k, ptrdiff_t row, int outcome) {
    { K::eager } -> std::convertible_to<bool>;
    k.template levels<Levels::Signed>();
    k.template levels<Levels::Plain>();
    { k.template prev_is<1>() } -> std::convertible_to<bool>;
    k.push(outcome);
    k.hold();
};

template <class K>
concept EagerRuleKind = RuleKind<K> && K::eager && requires(K k, unsigned packed, int slot) {
    k.step(packed);
    k.decide(slot);
};

}  // namespace duravuze::signals
