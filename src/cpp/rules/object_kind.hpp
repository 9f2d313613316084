// The object kind: a rule evaluated over Python objects, exact for every input.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "rules/kind_constants.hpp"
#include "rules/kind_contract.hpp"
#include "rules/rule_tables.hpp"
#include "runtime/objects.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// Exact evaluation over Python objects.
//
// Operands are read as the rule's Python statements read them: every
// comparison fetches its operands afresh (`data[i]`, `position[i-1]`, `-t`
// computed at each use), and the band levels are `A * (1 + t)` and
// `A * (1 - t)` with A fetched for each.  Appends and holds go through the
// list's own `append` and item access unless the list is exactly a list.

struct ObjectKind {
    using Value = py::object;
    static constexpr bool eager = false;
    // Arrays of the call (borrowed; the frame keeps them alive).
    PyObject* data = nullptr;
    PyObject* avg = nullptr;
    PyObject* upper = nullptr;  // band columns, or nullptr for a scalar threshold
    PyObject* lower = nullptr;
    PyObject* threshold = nullptr;
    PyObject* position = nullptr;
    const KindConstants* constants = nullptr;
    bool plain_list = false;  // `position` is exactly a list: its reads and appends have no side effects
    ptrdiff_t i = 0;
    py::object index, u, l;

    static py::object item(PyObject* array, const py::object& key) {
        return steal_or_throw(PyObject_GetItem(array, key.ptr()));
    }

    void begin_row(ptrdiff_t row) {
        i = row;
        index = steal_or_throw(PyLong_FromSsize_t(row));
    }

    template <Val V>
    py::object get() {
        if constexpr (V == Val::D) return item(data, index);
        if constexpr (V == Val::A) return item(avg, index);
        if constexpr (V == Val::Z) return py::reinterpret_borrow<py::object>(constants->zero);
        if constexpr (V == Val::U) return u;
        if constexpr (V == Val::L) return l;
        if constexpr (V == Val::T) return upper ? item(upper, index) : py::reinterpret_borrow<py::object>(threshold);
        if constexpr (V == Val::NT) return lower ? item(lower, index) : negative(threshold);
        return py::object();
    }

    template <Op O>
    bool compare(const py::object& x, const py::object& y) {
        constexpr int op = O == Op::LT ? Py_LT : O == Op::GT ? Py_GT : O == Op::LE ? Py_LE : Py_GE;
        return truth(duravuze::compare(x, y, op));
    }

    // `A * (1 + t)` (sign 1) or `A * (1 - t)` (sign -1).
    py::object level(int sign) {
        py::object a = get<Val::A>();
        py::object factor = sign > 0 ? add(constants->one, threshold) : sub(constants->one, threshold);
        return mul(a, factor);
    }

    template <Levels Lv>
    void levels() {
        bool positive = true;
        if constexpr (Lv == Levels::Signed)
            positive = truth(duravuze::compare(get<Val::A>(), constants->zero_float, Py_GT));
        u = level(positive ? 1 : -1);
        l = level(positive ? -1 : 1);
    }

    // `position[i - 1]`
    py::object previous() {
        if (plain_list) {
            Py_ssize_t size = PyList_GET_SIZE(position);
            Py_ssize_t idx = i - 1;
            if (idx < 0) idx += size;
            if (idx < 0 || idx >= size) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(position, idx));
        }
        py::object key = steal_or_throw(PyLong_FromSsize_t(i - 1));
        return item(position, key);
    }

    template <int V>
    bool prev_is() {
        return truth(duravuze::compare(previous(), constants->outcome(V), Py_EQ));
    }

    // `position.append(value)`: the method is looked up before the argument
    // is evaluated.
    template <class Value>
    void append(Value&& value) {
        if (plain_list) {
            py::object v = value();
            if (PyList_Append(position, v.ptr()) < 0) throw py::error_already_set();
            return;
        }
        py::object method = steal_or_throw(PyObject_GetAttrString(position, "append"));
        py::object v = value();
        steal_or_throw(PyObject_CallOneArg(method.ptr(), v.ptr()));
    }

    void push(int outcome) {
        append([&] { return py::reinterpret_borrow<py::object>(constants->outcome(outcome)); });
    }
    void hold() {
        append([&] { return previous(); });
    }
};

static_assert(RuleKind<ObjectKind> && !EagerRuleKind<ObjectKind>);

}  // namespace duravuze::signals
