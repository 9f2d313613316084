// Where the double kinds put their entries, by slot (kind_contract.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace duravuze::signals {

// Where the double kinds put their entries.  For a list: its item array, as
// borrowed pointers (see PendingList).
struct ListOut {
    PyObject** items = nullptr;
    PyObject* objects[4] = {};  // by slot
    void put(ptrdiff_t i, int slot) { items[i] = objects[slot]; }
};

// For an int8 array: 1, -1 and 0, the warm-up entry as flat.
struct Int8Out {
    int8_t* items = nullptr;
    void put(ptrdiff_t i, int slot) {
        static constexpr int8_t value[4] = {0, 1, 0, -1};
        items[i] = value[slot];
    }
};

}  // namespace duravuze::signals
