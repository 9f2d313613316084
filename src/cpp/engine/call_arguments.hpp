// What the entry points of Duravuze._engine read from their arguments, and
// checked: the price change, a window of bars, the costs, the block edges;
// and the room a call decides a rule's int8 positions into.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pnl.hpp"

namespace duravuze::engine {

namespace py = pybind11;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The per-bar price change as contiguous float64, `n` bars of it.
inline Doubles read_price_chg(py::handle chg_obj, std::ptrdiff_t n) {
    Doubles chg = Doubles::ensure(chg_obj);
    if (!chg) throw py::type_error("price_chg must be an array of numbers");
    if (chg.ndim() != 1) throw py::value_error("price_chg must be one-dimensional");
    if (chg.shape(0) != n) {
        throw py::value_error("positions and price_chg differ in length: " + std::to_string(n) + " and " +
                              std::to_string(chg.shape(0)));
    }
    return chg;
}

inline void check_window(std::ptrdiff_t start, std::ptrdiff_t stop, std::ptrdiff_t n) {
    if (start < 0 || stop > n || start > stop) {
        throw py::value_error("window [" + std::to_string(start) + ", " + std::to_string(stop) + ") is outside the " +
                              std::to_string(n) + " bars");
    }
}

// The costs of a call: fee and slippage as fractions of notional per unit of
// position change, financing as an annual rate on the position held, paid
// per bar at `periods_per_year` bars a year.  The fee's default, 0.0006, is
// the result-file processing's 0.06 %, bit for bit (0.0006 * 100 == 0.06).
inline Costs costs_of(double fee, double slippage, double financing, double periods_per_year, bool enter = false) {
    auto finite_non_negative = [](double v, const char* what) {
        if (!(std::isfinite(v) && v >= 0.0))
            throw py::value_error(std::string(what) + " must be finite and not negative, got " +
                                  py::repr(py::float_(v)).cast<std::string>());
    };
    finite_non_negative(fee, "fee");
    finite_non_negative(slippage, "slippage");
    finite_non_negative(financing, "financing");
    if (!(std::isfinite(periods_per_year) && periods_per_year > 0.0))
        throw py::value_error("periods_per_year must be finite and positive");
    Costs costs;
    costs.fee_percent = fee * 100;
    costs.slippage_percent = slippage * 100;
    costs.financing_per_bar = financing / periods_per_year;
    costs.enter_at_start = enter;
    return costs;
}

// Block edges within the in-sample part: 0 = e[0] < e[1] < ... < e[B] = split_at.
inline py::array_t<std::int64_t> read_edges(py::object edges_obj, std::ptrdiff_t split_at) {
    auto edges = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(edges_obj);
    if (!edges || edges.ndim() != 1 || edges.shape(0) < 2)
        throw py::value_error("blocks must be a one-dimensional array of at least two block edges");
    const std::int64_t* e = edges.data();
    const std::ptrdiff_t count = edges.shape(0);
    if (e[0] != 0 || e[count - 1] != split_at)
        throw py::value_error("block edges must run from 0 to split_at (" + std::to_string(split_at) + ")");
    for (std::ptrdiff_t k = 1; k < count; ++k)
        if (e[k] <= e[k - 1]) throw py::value_error("block edges must increase");
    return edges;
}

// Room for a run's int8 positions, reused by the calls of a thread (a call
// made while another is inside, from a signal handler, gets its own).
class PositionScratch {
  public:
    explicit PositionScratch(std::ptrdiff_t n) {
        thread_local std::vector<int8_t> shared;
        if (busy_) {
            own_.reset(new int8_t[(size_t)std::max<std::ptrdiff_t>(n, 1)]);
            data_ = own_.get();
            return;
        }
        if (shared.size() < (size_t)n) shared.resize((size_t)n);
        data_ = shared.data();
        busy_ = holds_ = true;
    }
    ~PositionScratch() {
        if (holds_) busy_ = false;
    }
    PositionScratch(const PositionScratch&) = delete;
    PositionScratch& operator=(const PositionScratch&) = delete;
    int8_t* data() const { return data_; }

  private:
    static inline thread_local bool busy_ = false;
    std::unique_ptr<int8_t[]> own_;
    int8_t* data_ = nullptr;
    bool holds_ = false;
};

}  // namespace duravuze::engine
