// Traceback entries that point into the module's C++ source.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

#include "runtime/module_state.hpp"

namespace duravuze {

// Adds the entry `File "<source>", line <line>, in <module>.<funcname>`
// (or `in <funcname>` when `qualified` is false) to the exception being
// raised.  Never throws: if the entry cannot be built, the exception goes on
// without it.
inline void add_traceback(const char* funcname, int line, bool qualified = true) noexcept {
    ModuleState& st = state();
    if (!st.globals || !PyErr_Occurred()) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* code = nullptr;
    try {
        std::string name = qualified ? std::string(st.info->full_name) + "." + funcname : std::string(funcname);
        PyObject*& cached = st.codes[{name, line}];
        if (!cached) cached = (PyObject*)PyCode_NewEmpty(st.info->source_file, name.c_str(), line);
        code = cached;
    } catch (...) {
        // Only std::bad_alloc can come here (no forced unwind: nothing above
        // gives up the interpreter lock).
        code = nullptr;
    }
    if (code) {
        PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject*)code, st.globals, nullptr);
        if (frame) {
            PyErr_SetRaisedException(exc);
            PyTraceBack_Here(frame);
            Py_DECREF(frame);
            return;
        }
    }
    // Building the entry failed: keep the original exception, not ours.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}
}  // namespace duravuze
