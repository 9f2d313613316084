// Loading: the once-per-process, multi-phase module load with its create and
// exec steps, and the imports and bindings of a module body.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/call.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/function.hpp"
#include "runtime/module_state.hpp"
#include "runtime/objects.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/traceback.hpp"

namespace duravuze {

namespace py = pybind11;

// Imports `name` as the statement `import name` would bind it when followed
// by `as`: the module named, not its top-level package.
inline py::object import_module(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// `from package import name`.
inline py::object import_from(const char* package, const char* name) {
    // The fromlist makes the import return the package itself, not its top-level package. The
    // module's globals give context, and level 0 makes the import absolute.
    py::object fromlist = py::make_tuple(py::str(name));
    PyObject* m = PyImport_ImportModuleLevel(package, state().globals, nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only a missing attribute falls back; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule imported but not bound as an attribute is found in sys.modules; package "a" with
    // name "b" looks up "a.b". If it is absent there too, the ImportError follows the
    // interpreter's wording.
    std::string full = std::string(package) + "." + name;
    PyObject* sub = PyImport_GetModule(py::str(full).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
    throw py::error_already_set();
}

inline void bind_global(PyObject* module, const char* name, py::handle value) {
    // PyModule_AddObjectRef takes its own reference, so the caller's handle stays owned by the
    // caller.
    if (PyModule_AddObjectRef(module, name, value.ptr()) < 0) throw py::error_already_set();
}

// Create slot: the interpreter of the first attempt is fixed, so a load from another interpreter
// fails. Once the body has run, the same module object is returned again instead of a new one.
inline PyObject* module_create(PyObject* module_origin, PyModuleDef*) {
    ModuleState& st = state();
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (st.interp != -1 && st.interp != id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    st.interp = id;
    if (st.module) return Py_NewRef(st.module);
    // Otherwise a fresh module is named after the spec's `name`.
    PyObject* name = PyObject_GetAttrString(module_origin, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

// Exec slot: runs the body once per process against the module dict. st.module is set only after
// the body finishes, so a failed run leaves it null and the next import builds and runs a new
// module.
inline int module_exec(PyObject* m) {
    ModuleState& st = state();
    if (st.module == m) return 0;  // already initialised: nothing runs again
    if (st.module) {
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.info->short_name);
        return -1;
    }
    PyObject* globals = PyModule_GetDict(m);
    if (!globals) return -1;
    // Set before the body runs so that import_from passes these globals to the import.
    st.globals = globals;
    Call c{globals};
    try {
        st.info->body(c, m);
#ifdef DURAVUZE_FAULT_INJECTION
        // Test builds bind the countdown setter after the body, so it exists only in a module that
        // finished loading.
        static PyMethodDef fail_def = {"_fail_new_after", fail_new_after, METH_O, nullptr};
        bind_global(m, "_fail_new_after", steal_or_throw(PyCFunction_New(&fail_def, nullptr)));
#endif
        register_exit_wait();
        st.module = Py_NewRef(m);
        return 0;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        restore_current_exception();
    }
    // snprintf cuts a full name that does not fit the 128-byte buffer.
    char entry[128];
    std::snprintf(entry, sizeof entry, "init %s", st.info->full_name);
    add_traceback(entry, c.line, false);
    // Forget this attempt so that a later import starts again, in whichever
    // interpreter it comes from.
    for (PyObject* k : st.kept) Py_XDECREF(k);
    st.kept.clear();
    st.globals = nullptr;
    st.interp = -1;
    for (auto& cached : st.codes) Py_XDECREF(cached.second);
    st.codes.clear();
    return -1;
}

// Module body step 1: __builtins__ and the kept builtins.
inline void load_builtins(PyObject* module) {
    // Kept builtins are fetched once, in kept_builtins order, and owned by st.kept. A missing one
    // fails the load with NameError, as an unbound name would; other lookup errors propagate.
    ModuleState& st = state();
    py::object builtins = import_module("builtins");
    bind_global(module, "__builtins__", builtins);
    for (const char* name : st.info->kept_builtins) {
        PyObject* v = PyObject_GetAttrString(builtins.ptr(), name);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", py::str(name).ptr());
            throw py::error_already_set();
        }
        st.kept.push_back(v);
    }
}

inline PyObject* module_init(const ModuleInfo& info) {
    ModuleState& st = state();
    // Set first because module_create and module_exec read the names and body through state().
    st.info = &info;
#ifdef DURAVUZE_FAULT_INJECTION
    arm_fault_injection_from_environment();
#endif
    // Static because the definition and its slots must outlive every module created from them.
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, (void*)module_create},
        {Py_mod_exec, (void*)module_exec},
        {0, nullptr},
    };
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT, info.short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };
    // A repeated call, such as after a failed import, finds the type already ready and skips
    // PyType_Ready.
    if (!(function_type().tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&function_type()) < 0) return nullptr;
    }
    // Multi-phase initialisation: the definition is returned, and the interpreter then runs
    // module_create and module_exec.
    return PyModuleDef_Init(&def);
}

}  // namespace duravuze
