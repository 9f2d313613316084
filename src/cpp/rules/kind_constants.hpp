// The Python objects that the kinds of value compare with and put into lists,
// kept for the life of the process.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "runtime/objects.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// The ints are the interpreter's own cached small ints.
struct KindConstants {
    PyObject* zero_float = nullptr;  // the 0.0 of the threshold warm-up block
    PyObject* one = nullptr;
    PyObject* minus_one = nullptr;
    PyObject* zero = nullptr;
    PyObject* ndarray = nullptr;         // numpy.ndarray
    PyObject* float64 = nullptr;         // numpy.float64
    PyObject* float32 = nullptr;         // numpy.float32
    PyObject* floating_array = nullptr;  // pandas.arrays.FloatingArray, once pandas is loaded
    bool immortal_ints = false;          // the interpreter never counts references to 1, -1 and 0

    PyObject* outcome(int v) const { return v == 1 ? one : v == -1 ? minus_one : zero; }

    // Fills the fields from the numpy module, once per process.
    void load(py::handle numpy) {
        if (zero_float) return;
        ndarray = py::object(numpy.attr("ndarray")).release().ptr();
        float64 = py::object(numpy.attr("float64")).release().ptr();
        float32 = py::object(numpy.attr("float32")).release().ptr();
        one = steal_or_throw(PyLong_FromLong(1)).release().ptr();
        minus_one = steal_or_throw(PyLong_FromLong(-1)).release().ptr();
        zero = steal_or_throw(PyLong_FromLong(0)).release().ptr();
        immortal_ints = true;
        for (PyObject* v : {one, minus_one, zero}) {
            Py_ssize_t before = Py_REFCNT(v);
            Py_INCREF(v);
            immortal_ints = immortal_ints && Py_REFCNT(v) == before;
            Py_DECREF(v);
        }
        zero_float = steal_or_throw(PyFloat_FromDouble(0.0)).release().ptr();  // last: marks the load done
    }
};

}  // namespace duravuze::signals
