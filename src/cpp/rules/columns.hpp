// The columns of the double kinds: a float column read in place (Column), and
// its rows handed to a loop as doubles (ColumnFeed).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rules/kind_constants.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// A float column read in place, strides and all: a numpy array, or the data
// of a pandas nullable float array with no missing value among the rows.
struct Column {
    Py_buffer view{};
    bool held = false;
    const char* base = nullptr;
    ptrdiff_t stride = 0;
    bool single = false;  // float32 elements
    KindConstants* constants = nullptr;

    explicit Column(KindConstants* c) : constants(c) {}

    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held) PyBuffer_Release(&view);
    }

    // A one-dimensional float64 or float32 numpy array of native byte order
    // with at least `n` entries.
    bool open_array(PyObject* array, Py_ssize_t n) {
        if (!array || Py_TYPE(array) != (PyTypeObject*)constants->ndarray) return false;
        if (PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        if (view.ndim != 1 || !view.format || view.shape[0] < n) return false;
        if (view.itemsize == 8 && std::strcmp(view.format, "d") == 0)
            single = false;
        else if (view.itemsize == 4 && std::strcmp(view.format, "f") == 0)
            single = true;
        else
            return false;
        base = (const char*)view.buf;
        stride = view.strides ? view.strides[0] : view.itemsize;
        return true;
    }

    // `array[i]` of a pandas FloatingArray is `array._data[i]` where
    // `array._mask[i]` is false, so with no mask set among the first `n`
    // rows its values are those of `_data`.
    bool open_masked(PyObject* array, Py_ssize_t n) {
        if (std::strcmp(Py_TYPE(array)->tp_name, "FloatingArray") != 0) return false;
        if (!constants->floating_array) {
            // pandas is loaded (it made this array): keep its type for the process.
            py::object arrays = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas.arrays").ptr()));
            PyObject* type = arrays ? PyObject_GetAttrString(arrays.ptr(), "FloatingArray") : nullptr;
            if (type && PyType_Check(type))
                constants->floating_array = type;
            else
                Py_XDECREF(type);
            PyErr_Clear();
        }
        if (!constants->floating_array || Py_TYPE(array) != (PyTypeObject*)constants->floating_array) return false;
        py::object values = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_data"));
        py::object mask = py::reinterpret_steal<py::object>(PyObject_GetAttrString(array, "_mask"));
        if (!values || !mask) {
            PyErr_Clear();
            return false;
        }
        Column bits(constants);
        if (Py_TYPE(mask.ptr()) != (PyTypeObject*)constants->ndarray ||
            PyObject_GetBuffer(mask.ptr(), &bits.view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        bits.held = true;
        if (bits.view.ndim != 1 || bits.view.itemsize != 1 || !bits.view.format ||
            std::strcmp(bits.view.format, "?") != 0 || bits.view.shape[0] < n)
            return false;
        const char* m = (const char*)bits.view.buf;
        const ptrdiff_t step = bits.view.strides ? bits.view.strides[0] : 1;
        if (step == 1) {
            if (n > 0 && std::memchr(m, 1, (size_t)n)) return false;  // numpy bools are 0 or 1
        } else {
            for (Py_ssize_t j = 0; j < n; ++j)
                if (m[j * step]) return false;
        }
        return open_array(values.ptr(), n);
    }

    bool open(py::handle array, Py_ssize_t n) {
        if (!array) return false;
        return open_array(array.ptr(), n) || (!held && open_masked(array.ptr(), n));
    }
};

// One column as the double loop reads it: in place when it holds float64,
// or a block at a time widened from float32 into a buffer.
class ColumnFeed {
  public:
    const Column* column = nullptr;
    std::vector<double> buffer;

    // Makes room for blocks of up to `rows` rows, so that feeding them does
    // not allocate.
    void reserve(ptrdiff_t rows) {
        if (column && (ptrdiff_t)buffer.size() < rows) buffer.resize((size_t)rows);
    }

    // Makes room for contiguous() of up to `rows` rows, where it copies.
    void reserve_contiguous(ptrdiff_t rows) {
        if (column && !contiguous_in_place()) reserve(rows);
    }

    // The column's values for rows [first, last) as contiguous doubles: in
    // place for an aligned float64 column of unit stride, otherwise copied
    // (and widened) into the buffer, which must have room (reserve).
    const double* contiguous(ptrdiff_t first, ptrdiff_t last) {
        if (!column) return nullptr;
        if (contiguous_in_place()) return (const double*)(column->base + first * column->stride);
        return copy(first, last);
    }

    // Points `base`/`step` at the column's values for rows [first, last):
    // float64 in place, strides and all; float32 widened into the buffer.
    void feed(ptrdiff_t first, ptrdiff_t last, const char*& base, ptrdiff_t& step) {
        if (!column) return;
        if (!column->single) {
            base = column->base;
            step = column->stride;
            return;
        }
        reserve(last - first);
        // Row r of the block lives at buffer[r - first].
        base = (const char*)((uintptr_t)copy(first, last) - (uintptr_t)(first * (ptrdiff_t)sizeof(double)));
        step = sizeof(double);
    }

  private:
    bool contiguous_in_place() const {
        return !column->single && column->stride == sizeof(double) && (uintptr_t)column->base % alignof(double) == 0;
    }

    // Rows [first, last) as doubles at the start of the buffer.
    double* copy(ptrdiff_t first, ptrdiff_t last) {
        const char* src = column->base + first * column->stride;
        const ptrdiff_t stride = column->stride;
        double* to = buffer.data();
        if (column->single) {
            for (ptrdiff_t j = 0; j < last - first; ++j) {
                float v;
                std::memcpy(&v, src + j * stride, sizeof v);
                to[j] = v;
            }
        } else {
            for (ptrdiff_t j = 0; j < last - first; ++j) std::memcpy(&to[j], src + j * stride, sizeof(double));
        }
        return to;
    }
};

}  // namespace duravuze::signals
