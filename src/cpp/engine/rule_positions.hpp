// Positions of a rule as int8, from the rule tables and the evaluator that
// Duravuze.signalbook runs, on the double kind: the list signalbook returns
// for the same float64 or float32 columns and float threshold, with 1, -1
// and 0 as they are and the warm-up entries (0.0 or NaN) as flat.  Also a
// signalbook list read back as int8.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/kind_constants.hpp"
#include "rules/native_call.hpp"
#include "rules/outputs.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::engine {

namespace py = pybind11;
namespace signals = duravuze::signals;

// The objects the double kind compares with, loaded when _engine is.
inline signals::KindConstants& engine_constants() {
    static signals::KindConstants constants;
    return constants;
}

template <size_t N>
int checked_mode_index(const std::string_view (&modes)[N], const std::string& mode, const char* table) {
    const int index = signals::mode_index(modes, mode);
    if (index < 0) throw py::value_error(std::string("unknown ") + table + " mode '" + mode + "'");
    return index;
}

// A rule of a table, picked by name, and the columns it reads: what
// positions() and run_figures() are called with.  `who` names the function
// in error messages.
struct RuleCall {
    enum Table { Threshold, Band, Macd } table;
    size_t index;
    signals::Inputs in;
    Py_ssize_t window, n;

    RuleCall(const char* who, const std::string& table_name, const std::string& mode, py::handle data, py::handle avg,
             py::handle upper, py::handle lower, py::handle threshold, Py_ssize_t window_rows)
        : table(Threshold), index(0), window(window_rows), n(0) {
        if (window < 0) throw py::value_error(std::string(who) + ": the window must not be negative");
        n = (Py_ssize_t)py::len(data);
        in = {data,
              avg.is_none() ? py::handle() : avg,
              upper.is_none() ? py::handle() : upper,
              lower.is_none() ? py::handle() : lower,
              threshold,
              py::handle()};
        if (table_name == "threshold") {
            index = checked_mode_index(signals::kThresholdModes, mode, "threshold");
        } else if (table_name == "band") {
            table = Band;
            index = checked_mode_index(signals::kBandModes, mode, "band");
            if (!in.upper || !in.lower) throw py::type_error(std::string(who) + ": band rules read upper and lower");
        } else if (table_name == "macd") {
            table = Macd;
        } else {
            throw py::value_error(std::string(who) + ": unknown rule table '" + table_name + "'");
        }
        who_ = who;
    }

    // Decides all n bars into `out` (the warm-up as flat).  With the
    // interpreter lock; the block evaluation gives it up while it works.
    void decide(int8_t* out) const {
        switch (table) {
            case Threshold:
                return decide<signals::kThresholdRules>(out);
            case Band:
                return decide<signals::kBandRules>(out);
            case Macd:
                return decide<signals::kMacdRules>(out);
        }
    }

  private:
    template <const auto& Rules>
    void decide(int8_t* out) const {
        signals::NativeCall<signals::Int8Out> call(engine_constants());
        if (!call.open(Rules[index], in, n))
            throw py::type_error(std::string(who_) +
                                 ": the columns must be one-dimensional float64 or float32 arrays of at least the "
                                 "length of data, and the threshold a float or an int");
        std::fill(out, out + n, int8_t{0});
        call.kind.out.items = out;
        call.template run<Rules>(index, std::min<Py_ssize_t>(window, n), n);
    }

    const char* who_ = "";
};

// A position list as signalbook returns it (1, -1, 0 and the warm-up 0.0 or
// NaN), its n entries, into `dst`, NaN as flat.
inline void positions_from_list(PyObject* lst, int8_t* dst, Py_ssize_t n) {
    // The rules fill the list with the interpreter's own 1, -1 and 0 (small
    // ints are shared objects), so most entries are told by identity.
    static PyObject* const one = PyLong_FromLong(1);
    static PyObject* const minus_one = PyLong_FromLong(-1);
    static PyObject* const zero = PyLong_FromLong(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A number's own __float__ may have changed the list.
        if (PyList_GET_SIZE(lst) != n) throw py::value_error("positions: the list changed size while it was read");
        PyObject* item = PyList_GET_ITEM(lst, i);
        if (item == one) {
            dst[i] = 1;
            continue;
        }
        if (item == minus_one) {
            dst[i] = -1;
            continue;
        }
        if (item == zero) {
            dst[i] = 0;
            continue;
        }
        double v;
        if (PyLong_CheckExact(item)) {
            long x = PyLong_AsLong(item);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            v = static_cast<double>(x);
        } else if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else {
            py::object held = py::reinterpret_borrow<py::object>(item);  // the list may let it go meanwhile
            v = PyFloat_AsDouble(held.ptr());
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        if (std::isnan(v)) v = 0.0;
        if (!(v == -1.0 || v == 0.0 || v == 1.0)) {
            throw py::value_error("position " + std::to_string(v) + " at bar " + std::to_string(i) +
                                  " is not -1, 0 or 1");
        }
        dst[i] = static_cast<int8_t>(v);
    }
}

}  // namespace duravuze::engine
