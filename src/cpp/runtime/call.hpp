// The context of a running body: the module's globals, the kept builtins and
// the source line of the statement being run.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/module_state.hpp"
#include "runtime/shutdown.hpp"

// Marks a statement of a body: records its source line in the Call `call`,
// for the traceback entry of a failure there, and parks the thread if the
// interpreter is shutting down (see shutdown.hpp).
#define DURAVUZE_STMT(call)                                                                                            \
    (call).line = __LINE__;                                                                                            \
    ::duravuze::exit_point();

// Placed on the line just before a body's definition: `fn_line` is the line
// of its `def`.
#define DURAVUZE_DEF_LINE(fn) static constexpr int fn##_line = __LINE__ + 1;

namespace duravuze {

namespace py = pybind11;

struct Call {
    PyObject* globals;
    int line = 0;

    // A module global, looked up at each use; the builtins are the fallback.
    py::object global(const char* name) const {
        PyObject* v = PyDict_GetItemString(globals, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
        PyObject* b = PyDict_GetItemString(globals, "__builtins__");
        if (b) {
            if (PyModule_Check(b)) b = PyModule_GetDict(b);
            if (PyDict_Check(b)) {
                v = PyDict_GetItemString(b, name);
                if (v) return py::reinterpret_borrow<py::object>(v);
            }
        }
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", py::str(name).ptr());
        throw py::error_already_set();
    }

    // A builtin looked up once at load.
    py::handle builtin(const char* name) const {
        ModuleState& st = state();
        for (size_t k = 0; k < st.info->kept_builtins.size(); ++k)
            if (std::strcmp(st.info->kept_builtins[k], name) == 0) return st.kept[k];
        throw std::logic_error(std::string("builtin not kept: ") + name);
    }

    // print(text) through the kept builtin.
    void print(py::handle obj) const { builtin("print")(obj); }
};
}  // namespace duravuze
