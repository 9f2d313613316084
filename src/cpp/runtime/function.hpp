// The function objects that the modules bind as globals: a real code object,
// `__defaults__`, weak references, pickling by reference, vectorcall.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cxxabi.h>

#include "runtime/binding.hpp"
#include "runtime/call.hpp"
#include "runtime/function_def.hpp"
#include "runtime/module_state.hpp"
#include "runtime/objects.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/traceback.hpp"

namespace duravuze {

namespace py = pybind11;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakreflist;
    int def_line;  // first line of the code object
};

// Declared ahead because make_function allocates with it before the type is defined below.
inline PyTypeObject& function_type();

// Calls go through here: the arguments are bound into the fixed `bound` array against the current
// `__defaults__`, then the C++ body runs. Every failure, whether from binding, a null result or a
// C++ exception, ends with a Python error set, a traceback entry added and a null return.
inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = (FunctionObject*)self;
    const FunctionDef& s = *f->def;
    // One slot per parameter. A table entry with more than 16 parameters is refused with
    // SystemError before binding could write past the array.
    PyObject* bound[16];
    if (s.nparams() > 16) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    const char* name = s.qualname ? s.qualname : s.name;
    CallScope scope;
    // The defaults tuple may be replaced during the call; keep it alive.
    PyObject* defaults = Py_XNewRef(f->defaults);
    Call c{f->globals};
    PyObject* result = nullptr;
    // A binding failure gets a traceback entry at the definition line, since no statement of the
    // body has run.
    if (!bind_arguments(s, defaults, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        add_traceback(name, f->def_line);
    } else {
        try {
            result = s.body.call(c, bound);
            if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Any other C++ exception becomes the Python error it carries, so the caller sees a
            // Python exception and no C++ exception crosses the C API.
            restore_current_exception();
            result = nullptr;
        }
        if (!result) add_traceback(name, c.line ? c.line : f->def_line);
    }
    // Dropped only after the body has returned, balancing the reference taken before binding.
    Py_XDECREF(defaults);
    exit_point();
    return result;
}

// The code object has no bytecode: empty bytes serve as code and line table. It carries the
// parameter names followed by the local names, so co_argcount is nparams and co_varnames lists
// both, with the module's source file, the names and the definition line.
inline py::object make_code(const FunctionDef& s, int def_line) {
    const ModuleInfo& m = *state().info;
    py::list varnames;
    for (size_t k = 0; k < s.nparams(); ++k) varnames.append(py::str(s.params[k]));
    for (size_t k = 0; k < s.nlocals(); ++k) varnames.append(py::str(s.locals[k]));
    py::tuple vn(varnames);
    py::bytes empty("");
    py::tuple no_names(0);
    return steal_or_throw((PyObject*)PyUnstable_Code_NewWithPosOnlyArgs(
        (int)s.nparams(), 0, 0, (int)vn.size(), 0, CO_OPTIMIZED | CO_NEWLOCALS, empty.ptr(), no_names.ptr(),
        no_names.ptr(), vn.ptr(), no_names.ptr(), no_names.ptr(), py::str(m.source_file).ptr(), py::str(s.name).ptr(),
        py::str(s.qualname ? s.qualname : s.name).ptr(), def_line, empty.ptr(), empty.ptr()));
}

// The `__defaults__` of a new function object: None, or the table's defaults.
inline py::object make_defaults(const FunctionDef& s) {
    // No defaults gives None, as for a Python function without defaults, not an empty tuple.
    if (s.ndefaults == 0) return py::none();
    py::tuple values(s.ndefaults);
    // Table defaults are C longs, and each becomes a Python int. For example, defaults {20, 3}
    // with ndefaults 2 give (20, 3), which apply to the last two parameters.
    for (size_t k = 0; k < s.ndefaults; ++k) values[k] = py::int_(s.defaults[k]);
    return values;
}

// A new function object.  Every field is built before the object is; if any
// step fails, what was built is released and nothing half-made is left.
// `def_line` places a function defined inside a body (0: the table's line).
inline py::object make_function(const FunctionDef& s, PyObject* globals, int def_line = 0) {
    // A nested definition passes its own line; 0 falls back to the table's def_line.
    if (def_line == 0) def_line = s.def_line;
    py::object name = steal_or_throw(PyUnicode_FromString(s.name));
    py::object qualname = steal_or_throw(PyUnicode_FromString(s.qualname ? s.qualname : s.name));
    py::object module = steal_or_throw(PyUnicode_FromString(state().info->full_name));
    py::object doc = s.doc ? steal_or_throw(PyUnicode_FromString(s.doc)) : py::none();
    py::object defaults = make_defaults(s);
    py::object annotations = steal_or_throw(PyDict_New());
    py::object code = make_code(s, def_line);
    // Allocation comes only after every field exists. A throw up to here leaves the owned
    // py::objects to free themselves, and the steps below cannot fail.
    auto* f = PyObject_GC_New(FunctionObject, &function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->def = &s;
    f->globals = Py_NewRef(globals);
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults.release().ptr();
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = annotations.release().ptr();
    f->code = code.release().ptr();
    // Both start empty; the generic dict getter creates the dict on first use.
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->def_line = def_line;
    // Tracked only now that every field is set, so the collector never traverses uninitialised
    // pointers.
    PyObject_GC_Track((PyObject*)f);
    return py::reinterpret_steal<py::object>((PyObject*)f);
}

// Visits every owned reference for the cycle collector. weakreflist is skipped because weak
// references are not owned, and Py_VISIT passes over null fields such as an unused dict.
inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = (FunctionObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

// Py_CLEAR nulls each field before dropping it, so code run by a drop never sees a dangling
// pointer. dealloc reuses this to release every field.
inline int function_clear(PyObject* self) {
    auto* f = (FunctionObject*)self;
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    // Untracked first so the collector cannot reach the object while it is torn down.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still valid, so their callbacks see an
    // intact function.
    if (((FunctionObject*)self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = (FunctionObject*)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled by reference: pickle imports __module__ and fetches __qualname__.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(((FunctionObject*)self)->qualname); }

// Looked up on a class, or with None as instance, the function comes back itself. Looked up on an
// instance, it becomes a bound method, as a Python function does.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A null value means deletion and fails with TypeError like a non-string, so `__name__` and
// `__qualname__` cannot be deleted.
inline int set_string_attr(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

inline PyObject* get_name(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->name); }
inline int set_name(PyObject* s, PyObject* v, void*) {
    return set_string_attr(&((FunctionObject*)s)->name, v, "__name__");
}
inline PyObject* get_qualname(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->qualname); }
inline int set_qualname(PyObject* s, PyObject* v, void*) {
    return set_string_attr(&((FunctionObject*)s)->qualname, v, "__qualname__");
}
inline PyObject* get_defaults(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->defaults); }
inline int set_defaults(PyObject* s, PyObject* v, void*) {
    // Deleting `__defaults__` sets it to None.
    if (v == nullptr) v = Py_None;
    if (v != Py_None && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // Py_SETREF drops the old tuple, which is why function_vectorcall holds its own reference for
    // the length of a call.
    Py_SETREF(((FunctionObject*)s)->defaults, Py_NewRef(v));
    return 0;
}
// These four have no setter in the getset table, so assigning them raises AttributeError.
inline PyObject* get_kwdefaults(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->kwdefaults); }
inline PyObject* get_annotations(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->annotations); }
inline PyObject* get_code(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->code); }
inline PyObject* get_globals(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->globals); }

inline PyTypeObject& function_type() {
    // `__module__` and `__doc__` are writable members. `__vectorcalloffset__` is read-only and
    // exposes where the vectorcall pointer sits.
    static PyMemberDef members[] = {
        {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
        {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
        {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
        {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
        {"__code__", get_code, nullptr, nullptr, nullptr},
        {"__globals__", get_globals, nullptr, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMethodDef methods[] = {
        {"__reduce__", (PyCFunction)function_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    // Built on the first call; every later call returns the same static object, which module_init
    // readies before any function is made.
    static PyTypeObject tp = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "Duravuze.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        // PyVectorcall_Call finds function_vectorcall through tp_vectorcall_offset, so both call
        // paths end there.
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        // METHOD_DESCRIPTOR lets method calls skip building a bound method. DISALLOW_INSTANTIATION
        // leaves make_function as the only way to create one.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_methods = methods;
        t.tp_members = members;
        t.tp_getset = getset;
        t.tp_descr_get = function_descr_get;
        // These offsets let the generic attribute code and the weakref machinery find the dict and
        // weak-reference fields.
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        return t;
    }();
    return tp;
}

}  // namespace duravuze
