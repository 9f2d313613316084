// The figures as Python sees them: struct sequences (named tuples of the C
// API) Duravuze._engine.Figures, one window's raw figures, and
// Duravuze._engine.RunFigures, a run's figures in and out of sample.  Both
// types are attributes of the module, so their values pickle by reference
// to them (joblib workers hand them back).  Made once per process, never
// freed.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <iterator>

#include "engine/figures.hpp"
#include "runtime/objects.hpp"

namespace duravuze::engine {

namespace py = pybind11;

// The fields of Figures, in order, with the value each takes from the raw
// figures: the one table that the type and its values are made from.
struct FigureField {
    // Each entry pairs a tuple field's name and docstring with the function that turns one member
    // of RawFigures into a new Python int or float reference.
    const char* name;
    const char* doc;
    PyObject* (*value)(const RawFigures&);
};
// The entry's position here is its index in every Figures tuple, because bind and figures both
// walk this array by k; reordering entries reorders the fields that pickled or unpacked values
// see.
inline constexpr FigureField kFigureFields[] = {
    {"bars", "bars in the window", [](const RawFigures& f) { return PyLong_FromSsize_t(f.bars); }},
    {"mean", "mean PnL per bar (NaN without bars)", [](const RawFigures& f) { return PyFloat_FromDouble(f.mean); }},
    {"std", "sample standard deviation of the PnL (NaN below two bars)",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.std); }},
    {"mdd", "deepest drawdown of the cumulative PnL, at most 0",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.mdd); }},
    {"trough", "bar of the deepest drawdown from the window's start, -1 without a drawdown",
     [](const RawFigures& f) { return PyLong_FromSsize_t(f.trough); }},
    {"recovery", "first bar after the trough back at its peak, -1 if none",
     [](const RawFigures& f) { return PyLong_FromSsize_t(f.recovery); }},
    {"changes", "bars where the position changes", [](const RawFigures& f) { return PyLong_FromSsize_t(f.changes); }},
    {"turnover", "sum of the leveraged position changes",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.turnover); }},
    {"in_market", "bars with a position", [](const RawFigures& f) { return PyLong_FromSsize_t(f.in_market); }},
    {"wins", "bars with a positive PnL", [](const RawFigures& f) { return PyLong_FromSsize_t(f.wins); }},
    {"losses", "bars with a negative PnL", [](const RawFigures& f) { return PyLong_FromSsize_t(f.losses); }},
    {"gross_profit", "sum of the positive PnL", [](const RawFigures& f) { return PyFloat_FromDouble(f.gross_profit); }},
    {"gross_loss", "sum of the magnitudes of the negative PnL",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.gross_loss); }},
    {"worst", "lowest PnL of a bar (NaN without bars)",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.worst); }},
    {"best", "highest PnL of a bar (NaN without bars)", [](const RawFigures& f) { return PyFloat_FromDouble(f.best); }},
    {"downside_sq", "sum of the squared negative PnL",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.downside_sq); }},
    {"final_cumu", "cumulative PnL at the window's last bar",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.final_cumu); }},
    {"fees", "fees paid", [](const RawFigures& f) { return PyFloat_FromDouble(f.fees); }},
    {"slippage", "slippage paid", [](const RawFigures& f) { return PyFloat_FromDouble(f.slippage); }},
    {"financing", "financing paid", [](const RawFigures& f) { return PyFloat_FromDouble(f.financing); }},
    {"final_equity", "the compounded growth of 1: product of (1 + PnL), 0 once ruined",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.final_equity); }},
    {"mdd_compounded", "deepest fall of the compounded equity from its peak, -1 to 0",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.mdd_compounded); }},
    {"trades", "holding periods: maximal runs of the same non-zero position",
     [](const RawFigures& f) { return PyLong_FromSsize_t(f.trades); }},
    {"trade_wins", "trades with a positive PnL", [](const RawFigures& f) { return PyLong_FromSsize_t(f.trade_wins); }},
    {"trade_losses", "trades with a negative PnL",
     [](const RawFigures& f) { return PyLong_FromSsize_t(f.trade_losses); }},
    {"trade_gross_profit", "sum of the positive trade PnL",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.trade_gross_profit); }},
    {"trade_gross_loss", "sum of the magnitudes of the negative trade PnL",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.trade_gross_loss); }},
    {"m3", "third central moment of the PnL (mean of the cubed deviations; NaN below two bars)",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.m3); }},
    {"m4", "fourth central moment of the PnL (NaN below two bars)",
     [](const RawFigures& f) { return PyFloat_FromDouble(f.m4); }},
};
// Sizes the field array (plus one terminator) and is the visible sequence length, so all the
// fields above are tuple positions, none hidden.
inline constexpr int kFigureCount = (int)std::size(kFigureFields);

// Holds the two struct sequence types of the process; bind must run before figures or run, since
// until then both pointers are null and PyStructSequence_New would get no type.
class FigureTypes {
  public:
    // Makes both types (once) and binds them as attributes of `module`.
    static void bind(py::module_& module) {
        FigureTypes& t = get();
        // A second bind, such as a module re-initialised in the same process, reuses the types
        // already made and only rebinds them as attributes.
        if (!t.figures_) {
            // Static, so the names and docs the type refers to outlive this call; static storage
            // also zero-fills the extra last element, the null-name terminator that
            // PyStructSequence_NewType needs.
            static PyStructSequence_Field fields[kFigureCount + 1];
            for (int k = 0; k < kFigureCount; ++k) fields[k] = {kFigureFields[k].name, kFigureFields[k].doc};
            // The last member is n_in_sequence, here every field, so a Figures value behaves as a
            // tuple of kFigureCount items.
            static PyStructSequence_Desc desc = {"Duravuze._engine.Figures",
                                                 "Raw figures of a window of bars, the PnL restarted at its first bar.",
                                                 fields, kFigureCount};
            t.figures_ = make(&desc);
        }
        if (!t.run_) {
            // This list is short enough to spell out, its terminator included.
            static PyStructSequence_Field fields[] = {
                {"in_sample", "Figures of bars [0, split_at)"},
                {"out_of_sample", "Figures of bars [split_at, n), or None when split_at == n"},
                {"block_sums", "sums of the in-sample PnL per block (float64 array), or None without blocks"},
                {"block_squares", "sums of the squared in-sample PnL per block, or None without blocks"},
                {nullptr, nullptr}};
            // All four fields are in the sequence, so a RunFigures value unpacks as (in_sample,
            // out_of_sample, block_sums, block_squares).
            static PyStructSequence_Desc desc = {"Duravuze._engine.RunFigures",
                                                 "A run's figures in and out of sample, and the in-sample PnL's "
                                                 "per-block sums.",
                                                 fields, 4};
            t.run_ = make(&desc);
        }
        // The module attribute gets its own reference through setattr; the type also keeps the
        // pointer held here, which is never released.
        module.attr("Figures") = py::handle((PyObject*)t.figures_);
        module.attr("RunFigures") = py::handle((PyObject*)t.run_);
    }

    // A Figures value.
    static py::object figures(const RawFigures& raw) {
        // A fresh struct sequence has its slots empty; each SetItem below takes over the reference
        // it is handed, hence the release after steal_or_throw.
        py::object out = steal_or_throw(PyStructSequence_New(get().figures_));
        for (int k = 0; k < kFigureCount; ++k)
            PyStructSequence_SetItem(out.ptr(), k, steal_or_throw(kFigureFields[k].value(raw)).release().ptr());
        return out;
    }

    // A RunFigures value; `out_of_sample` and the block sums may be None.
    static py::object run(py::object in_sample, py::object out_of_sample, py::object sums, py::object squares) {
        // Each argument's reference is moved into the tuple by release, so callers pass py::none()
        // for the parts that are absent rather than an empty handle.
        py::object out = steal_or_throw(PyStructSequence_New(get().run_));
        PyStructSequence_SetItem(out.ptr(), 0, in_sample.release().ptr());
        PyStructSequence_SetItem(out.ptr(), 1, out_of_sample.release().ptr());
        PyStructSequence_SetItem(out.ptr(), 2, sums.release().ptr());
        PyStructSequence_SetItem(out.ptr(), 3, squares.release().ptr());
        return out;
    }

  private:
    // A function-local static, made on first use; bind, figures and run all reach the same two
    // pointers through it.
    static FigureTypes& get() {
        static FigureTypes types;
        return types;
    }
    // Turns a null from PyStructSequence_NewType into error_already_set, so the Python error it
    // set reaches the importer as an exception and the pointer kept stays null.
    static PyTypeObject* make(PyStructSequence_Desc* desc) {
        PyTypeObject* type = PyStructSequence_NewType(desc);
        if (!type) throw py::error_already_set();
        return type;
    }

    // Null until bind has made the type; bind tests these to make each type only once.
    PyTypeObject* figures_ = nullptr;
    PyTypeObject* run_ = nullptr;
};

}  // namespace duravuze::engine
