// Rows are decided in blocks; between blocks pending signals are handled
// (Ctrl-C raises KeyboardInterrupt within a block) and the thread may park
// at interpreter exit.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "runtime/shutdown.hpp"

namespace duravuze::signals {

namespace py = pybind11;

inline constexpr ptrdiff_t kNativeBlock = 16384;  // rows decided bar by bar on the double kinds
inline constexpr ptrdiff_t kObjectBlock = 512;    // rows on the object kind

// Between two blocks, with the interpreter lock held.

inline void between_blocks() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    exit_point();
}

}  // namespace duravuze::signals
