// The result list of the double kind, filled without the interpreter lock
// and handed over once every entry is written.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "rules/kind_constants.hpp"
#include "rules/kind_contract.hpp"
#include "rules/outputs.hpp"
#include "runtime/objects.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// The result list of the double kind, built as the interpreter builds a list
// of n entries: an item array of n pointers, which the rows fill with
// borrowed pointers to 1, -1, 0 or the warm-up object (the first `first`
// entries are the warm-up block), and which becomes the list's own once every
// entry is written, when the reference counts are settled.  Until then no
// Python object refers to the array, so threads may fill it without the
// interpreter lock, and a failed call just frees it.
//
// Invariant (checked in debug builds when handed over): the warm-up object
// fills a leading run, then only ints follow.
class PendingList {
  public:
    PendingList(py::handle warm, Py_ssize_t first, Py_ssize_t n, const KindConstants& constants)
        : n_(n), immortal_ints_(constants.immortal_ints) {
        items_ = (PyObject**)PyMem_Malloc((size_t)std::max<Py_ssize_t>(n, 1) * sizeof(PyObject*));
        if (!items_) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        std::fill(items_, items_ + first, warm.ptr());
        out_.items = items_;
        out_.objects[outcome_slot(0)] = constants.zero;
        out_.objects[outcome_slot(1)] = constants.one;
        out_.objects[outcome_slot(-1)] = constants.minus_one;
        out_.objects[kWarmSlot] = warm.ptr();
    }
    PendingList(const PendingList&) = delete;
    PendingList& operator=(const PendingList&) = delete;
    ~PendingList() { PyMem_Free(items_); }  // null once handed over

    const ListOut& out() const { return out_; }

    // Settles the reference counts of the entries, all of them written, and
    // hands the list over.
    py::object settle() {
        check();
        py::object list = steal_or_throw(PyList_New(0));
        PyObject* warm = out_.objects[kWarmSlot];
        ptrdiff_t run = 0;
        while (run < n_ && items_[run] == warm) ++run;
        Py_SET_REFCNT(warm, Py_REFCNT(warm) + run);
        if (!immortal_ints_) {
            Py_ssize_t uses[4] = {};
            for (ptrdiff_t j = run; j < n_; ++j)
                for (int s = 0; s < 4; ++s) uses[s] += items_[j] == out_.objects[s];
            for (int s = 0; s < 4; ++s)
                if (s != kWarmSlot && uses[s]) Py_SET_REFCNT(out_.objects[s], Py_REFCNT(out_.objects[s]) + uses[s]);
        }
        PyListObject* l = (PyListObject*)list.ptr();
        l->ob_item = std::exchange(items_, nullptr);
        l->allocated = n_;
        Py_SET_SIZE(l, n_);
        return list;
    }

  private:
    void check() const {
#ifndef NDEBUG
        PyObject* warm = out_.objects[kWarmSlot];
        bool ints = false;
        for (Py_ssize_t j = 0; j < n_; ++j) {
            PyObject* v = items_[j];
            const bool is_int = v == out_.objects[0] || v == out_.objects[1] || v == out_.objects[3];
            assert(is_int || v == warm);
            assert(!(ints && v == warm));
            ints = ints || is_int;
        }
#endif
    }

    PyObject** items_ = nullptr;
    Py_ssize_t n_;
    ListOut out_;
    bool immortal_ints_;
};

}  // namespace duravuze::signals
