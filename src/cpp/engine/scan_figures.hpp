// A scan's runs over the same bars in one call (the runs of a family and a
// window: its modes at every threshold): the positions of a group of four
// runs (lanes) decided from the rule tables, the thresholds of one rule
// together (lane_positions.hpp), then the figures of the group in and out of
// sample, with the in-sample per-block sums, in one pass over the bars
// (lane_figures.hpp).  Each run's RunFigures equals what run_figures returns
// for it, bit for bit.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/call_arguments.hpp"
#include "engine/figure_types.hpp"
#include "engine/lane_figures.hpp"
#include "engine/lane_positions.hpp"
#include "engine/rule_positions.hpp"

namespace duravuze::engine {

namespace py = pybind11;

// The arguments of a scan call that are not the rule's.
struct ScanBars {
    py::handle price_chg;
    double leverage;
    std::ptrdiff_t split_at;
    Costs costs;
    py::object blocks;  // None or block edges from 0 to split_at
};

// The figures of windows [0, split_at) and [split_at, n) of the runs, a
// group of width() lanes at a time, with the room the pass works in.
class LaneScan {
    static_assert(GroupPositions::kWidth == figure_lanes() && figure_lanes() <= kMaxFigureLanes);

  public:
    LaneScan(std::ptrdiff_t n, const double* chg, const ScanBars& bars, const std::int64_t* edges,
             std::ptrdiff_t blocks)
        : n_(n), chg_(chg), bars_(bars), edges_(edges), blocks_(blocks), width_(figure_lanes()),
          spare_(2 * static_cast<size_t>(std::max<std::ptrdiff_t>(blocks, 1))), woven_(static_cast<size_t>(width_ * n)),
          room_(static_cast<size_t>(std::max(bars.split_at, n - bars.split_at) * width_ + 8)) {}

    int width() const { return width_; }

    // The group's positions, bar k of lane j at woven()[k * width() + j].
    std::int32_t* woven() { return woven_.data(); }

    // Lanes [l0, l0 + used), used <= width(), their positions in woven()
    // (the spare lanes repeating the first): their figures into is[l] and
    // oos[l], their block sums at sums + l * blocks.  Without the
    // interpreter lock.
    void group(std::ptrdiff_t l0, int used, double* sums, double* squares, RawFigures* is, RawFigures* oos) {
        double* room = room_.data();
        while (reinterpret_cast<std::uintptr_t>(room) % 64) ++room;
        LaneInput in{};
        in.pos = woven_.data();
        in.chg = chg_;
        in.leverage = bars_.leverage;
        in.costs = bars_.costs;
        in.room = room;
        for (int j = 0; j < width_; ++j) {
            const bool real = j < used;
            if (blocks_ > 0)
                in.blocks[j] = {edges_, blocks_, real ? sums + (l0 + j) * blocks_ : spare_.data(),
                                real ? squares + (l0 + j) * blocks_ : spare_.data() + blocks_};
        }
        RawFigures out[kMaxFigureLanes];
        in.start = 0;
        in.stop = bars_.split_at;
        lane_window_figures(in, out);
        std::copy_n(out, used, is + l0);
        if (bars_.split_at < n_) {
            in.start = bars_.split_at;
            in.stop = n_;
            for (BlockSums& b : in.blocks) b = {};
            lane_window_figures(in, out);
            std::copy_n(out, used, oos + l0);
        }
    }

  private:
    std::ptrdiff_t n_;
    const double* chg_;
    const ScanBars& bars_;
    const std::int64_t* edges_;
    std::ptrdiff_t blocks_;
    int width_;
    std::vector<double> spare_;
    std::vector<std::int32_t> woven_;
    std::vector<double> room_;
};

// A run as the scan hands it over: (table, mode, data, avg, upper, lower,
// threshold, window), what run_figures takes for the rule.
inline RuleCall rule_of_run(const char* who, py::handle run) {
    PyObject* t = run.ptr();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 8 || !PyUnicode_Check(PyTuple_GET_ITEM(t, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(t, 1)) || !PyIndex_Check(PyTuple_GET_ITEM(t, 7)))
        throw py::type_error(std::string(who) +
                             ": a run is a tuple (table, mode, data, avg, upper, lower, threshold, window)");
    auto item = [t](Py_ssize_t k) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t, k)); };
    // Any integer, numpy's included, as run_figures takes it.
    const Py_ssize_t window = PyNumber_AsSsize_t(PyTuple_GET_ITEM(t, 7), PyExc_OverflowError);
    if (window == -1 && PyErr_Occurred()) throw py::error_already_set();
    return RuleCall(who, item(0).cast<std::string>(), item(1).cast<std::string>(), item(2), item(3), item(4), item(5),
                    item(6), window);
}

// One RunFigures per run: see the header.  `who` names the function in
// error messages.
inline py::list scan_figures(const char* who, py::handle runs, const ScanBars& bars) {
    if (!PySequence_Check(runs.ptr()) || PyUnicode_Check(runs.ptr()) || PyBytes_Check(runs.ptr()))
        throw py::type_error(std::string(who) + ": runs must be a sequence of runs");
    const py::list items = py::reinterpret_steal<py::list>(PySequence_List(runs.ptr()));
    if (!items) throw py::error_already_set();
    const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(items.size());
    if (lanes == 0) throw py::value_error(std::string(who) + ": no runs");
    std::vector<RuleCall> rules;
    rules.reserve(static_cast<size_t>(lanes));
    for (std::ptrdiff_t l = 0; l < lanes; ++l) {
        rules.push_back(rule_of_run(who, items[l]));
        if (rules[l].n != rules[0].n)
            throw py::value_error(std::string(who) + ": the runs' columns differ in length: " +
                                  std::to_string(rules[0].n) + " and " + std::to_string(rules[l].n));
    }
    const std::ptrdiff_t n = rules[0].n;
    const Doubles chg = read_price_chg(bars.price_chg, n);
    check_window(0, bars.split_at, n);
    py::array_t<std::int64_t> edges;
    std::ptrdiff_t blocks = 0;
    if (!bars.blocks.is_none()) {
        edges = read_edges(bars.blocks, bars.split_at);
        blocks = edges.shape(0) - 1;
    }
    std::vector<double> sums(static_cast<size_t>(lanes * blocks)), squares(sums.size());
    std::vector<RawFigures> is(static_cast<size_t>(lanes)), oos(is.size());
    {
        // A group's positions are decided just before its pass, so they are
        // still in the cache.
        LaneScan scan(n, chg.data(), bars, blocks ? edges.data() : nullptr, blocks);
        GroupPositions positions(rules, n);
        for (std::ptrdiff_t l0 = 0; l0 < lanes; l0 += scan.width()) {
            const int used = static_cast<int>(std::min<std::ptrdiff_t>(scan.width(), lanes - l0));
            positions.fill(l0, used, scan.woven());
            py::gil_scoped_release unlocked;
            scan.group(l0, used, sums.data(), squares.data(), is.data(), oos.data());
        }
    }
    py::list out(lanes);
    for (std::ptrdiff_t l = 0; l < lanes; ++l) {
        py::object block_sums = py::none(), block_squares = py::none();
        if (blocks > 0) {
            py::array_t<double> s(blocks), q(blocks);
            std::copy_n(sums.data() + l * blocks, blocks, s.mutable_data());
            std::copy_n(squares.data() + l * blocks, blocks, q.mutable_data());
            block_sums = std::move(s);
            block_squares = std::move(q);
        }
        py::object in_sample = FigureTypes::figures(is[l]);
        py::object out_of_sample = bars.split_at < n ? FigureTypes::figures(oos[l]) : py::none();
        out[l] = FigureTypes::run(std::move(in_sample), std::move(out_of_sample), std::move(block_sums),
                                  std::move(block_squares));
    }
    return out;
}

}  // namespace duravuze::engine
