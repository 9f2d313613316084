// Shared module runtime of the Duravuze extension modules.
//
// Header-only; each extension module compiles its own copy (they never link
// each other).  It provides:
//   * the function-object type that the modules bind as globals (a real code
//     object, __defaults__, pickling by reference, vectorcall);
//   * argument binding with the interpreter's usual TypeError texts;
//   * traceback entries that point into the module's C++ source;
//   * the once-per-process, multi-phase module load with its create and exec
//     steps.
//
// A module body is an ordinary C++ function taking a `Call&` and py::handle
// arguments.  Before each statement it records its source line with STMT,
// so a failure gets a traceback entry at that line.
#pragma once

#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifdef DURAVUZE_FAULT_INJECTION
// Test builds only: `new` fails with std::bad_alloc once a countdown, set
// through the module global `_fail_new_after` (or the environment variable
// DURAVUZE_FAIL_NEW_AFTER at load), reaches zero.
namespace duravuze {
inline std::atomic<long> new_countdown{-1};
}
void* operator new(std::size_t size) {
    long left = duravuze::new_countdown.load();
    if (left >= 0) {
        duravuze::new_countdown.store(left - 1);
        if (left == 0) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
#endif

namespace duravuze {

namespace py = pybind11;
using namespace pybind11::literals;

// Records the current source line of the body being run, and parks the
// thread there if the interpreter is shutting down (see ExitGuard).
#define STMT                  \
    c.line = __LINE__;        \
    ::duravuze::exit_point();
// Placed on the line before a function definition: names its `def` line.
#define DEF_LINE(fn) static constexpr int fn##_line = __LINE__ + 1;

struct Call;
using BodyFn = PyObject* (*)(Call&, PyObject* const* args);

struct FunctionDef {
    const char* name;
    std::vector<const char*> params;
    std::vector<const char*> locals;
    const char* doc;   // nullptr: no docstring
    int def_line;      // line of the definition in the module source
    BodyFn body;
    const char* qualname = nullptr;  // defaults to name
};

struct ModuleInfo {
    const char* short_name;   // "signalbook"
    const char* full_name;    // "Duravuze.signalbook"
    const char* source_file;  // "Duravuze/signalbook.cpp"
    std::vector<const char*> kept_builtins;
    void (*body)(Call&, PyObject* module);
};

// ---------------------------------------------------------------------------
// Interpreter shutdown.
//
// At exit, CPython ends a daemon thread that waits for the interpreter lock
// with pthread_exit, which unwinds the C++ stack: destructors would then
// release references without the lock while the main thread finalises, and
// a `catch (...)` that does not rethrow would turn the unwind into
// std::terminate.  So no such unwind may start inside a call of ours: an
// atexit handler (run by the finalising thread before the interpreter is
// torn down) marks the process as exiting and waits until every other
// thread inside one of our calls has reached a safe point.  There it
// releases the lock and sleeps until the process ends; nothing of it is
// unwound or released.  Safe points are every statement of a body (STMT),
// every block of rows in the rule loops, and the entry and exit of a call.
// Every `catch (...)` rethrows abi::__forced_unwind for the rare thread that
// is still inside a call when the wait gives up.
struct ExitGuard {
    std::atomic<bool> exiting{false};
    std::atomic<long> active{0};            // threads inside a call of ours
    std::atomic<unsigned long> finalizer{0};  // the thread that runs the atexit handlers
    static constexpr auto kWait = std::chrono::seconds(5);
};

inline ExitGuard& exit_guard() {
    static ExitGuard g;
    return g;
}

inline thread_local int call_depth = 0;

// Called with the interpreter lock held: gives it up for good.
[[noreturn]] inline void park_thread() {
    if (call_depth > 0) exit_guard().active.fetch_sub(1);
    PyEval_SaveThread();
    for (;;) pause();
}

[[gnu::cold]] [[gnu::noinline]] inline void exit_point_slow() {
    if (PyThread_get_thread_ident() != exit_guard().finalizer.load()) park_thread();
}

inline void exit_point() {
    if (exit_guard().exiting.load(std::memory_order_relaxed)) [[unlikely]]
        exit_point_slow();
}

// Counts the calling thread as inside a call for its lifetime.
struct CallScope {
    CallScope() {
        exit_point();
        if (call_depth++ == 0) exit_guard().active.fetch_add(1);
    }
    ~CallScope() {
        if (--call_depth == 0) exit_guard().active.fetch_sub(1);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// The atexit handler.
inline PyObject* wait_for_calls(PyObject*, PyObject*) {
    ExitGuard& g = exit_guard();
    g.finalizer.store(PyThread_get_thread_ident());
    g.exiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + ExitGuard::kWait;
    long others = g.active.load() - (call_depth > 0 ? 1 : 0);
    while (others > 0 && std::chrono::steady_clock::now() < deadline) {
        PyThreadState* saved = PyEval_SaveThread();
        usleep(1000);
        PyEval_RestoreThread(saved);
        others = g.active.load() - (call_depth > 0 ? 1 : 0);
    }
    Py_RETURN_NONE;
}

inline void register_exit_wait() {
    static PyMethodDef def = {"_wait_for_calls", wait_for_calls, METH_NOARGS, nullptr};
    static bool done = false;
    if (done) return;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(atexit);
    PyObject* fn = PyCFunction_New(&def, nullptr);
    if (!fn) throw py::error_already_set();
    py::object handler = py::reinterpret_steal<py::object>(fn);
    mod.attr("register")(handler);
    done = true;
}

// ---------------------------------------------------------------------------
// Process-wide state of one module.  Plain pointers on purpose: these objects
// live for the whole process and must not be released after the interpreter
// has gone away.
struct ModuleState {
    const ModuleInfo* info = nullptr;
    PyObject* module = nullptr;   // set once the body has run to its end
    PyObject* globals = nullptr;  // dict of the module being loaded or loaded
    int64_t interp = -1;          // interpreter of the first load attempt
    std::vector<PyObject*> kept;  // builtins kept at load, in kept_builtins order
    std::map<std::pair<std::string, int>, PyObject*> codes;  // traceback code objects
};

inline ModuleState& state() {
    static ModuleState s;
    return s;
}

// ---------------------------------------------------------------------------
// Traceback entries.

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

// Turns the C++ exception in flight into the Python error it carries.  Call
// only from a catch block.
inline void restore_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
}

// A new reference as an object; a null one means a Python error is set.
inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// ---------------------------------------------------------------------------
// Call context: the module's globals, the kept builtins and the current line.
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

// ---------------------------------------------------------------------------
// Function objects.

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
};

inline PyTypeObject& function_type();

// Binds the arguments of a call into `out` (borrowed references, one per
// parameter).  Returns false with a TypeError set on failure.
inline bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
    const FunctionDef& s = *f->def;
    const char* name = s.name;
    const Py_ssize_t N = (Py_ssize_t)s.params.size();
    // As for a Python function, the defaults belong to the last parameters:
    // the last one to the last parameter (a longer tuple's head is unused).
    const Py_ssize_t ntuple = (f->defaults && PyTuple_Check(f->defaults)) ? PyTuple_GET_SIZE(f->defaults) : 0;
    const Py_ssize_t ndef = ntuple < N ? ntuple : N;
    const Py_ssize_t R = N - ndef;

    auto count_error = [&](Py_ssize_t given, bool too_many) {
        const char* how;
        Py_ssize_t count;
        if (R == N) {
            how = "exactly";
            count = N;
        } else if (too_many) {
            how = "at most";
            count = N;
        } else {
            how = "at least";
            count = R;
        }
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, how,
                     count, "s", given);
        return false;
    };
    auto default_for = [&](Py_ssize_t k) { return PyTuple_GET_ITEM(f->defaults, k - R + (ntuple - ndef)); };

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < R) return count_error(nargs, false);
        if (nargs > N) return count_error(nargs, true);
        for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
        for (Py_ssize_t k = nargs; k < N; ++k) out[k] = default_for(k);
        return true;
    }
    if (nargs > N) return count_error(nargs, true);
    for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];

    auto param_index = [&](PyObject* key) -> Py_ssize_t {
        for (Py_ssize_t k = 0; k < N; ++k)
            if (PyUnicode_CompareWithASCIIString(key, s.params[k]) == 0) return k;
        return -1;
    };
    for (Py_ssize_t k = nargs; k < N; ++k) {
        PyObject* found = nullptr;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, s.params[k]) == 0) {
                found = args[nargs + j];
                break;
            }
        }
        if (found)
            out[k] = found;
        else if (k >= R)
            out[k] = default_for(k);
        else
            return count_error(k, false);
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
            return false;
        }
        Py_ssize_t k = param_index(key);
        if (k < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
            return false;
        }
        bool repeated = k < nargs;  // also given positionally
        for (Py_ssize_t j2 = 0; j2 < j && !repeated; ++j2) {
            PyObject* earlier = PyTuple_GET_ITEM(kwnames, j2);
            repeated = PyUnicode_Check(earlier) && PyUnicode_Compare(earlier, key) == 0;
        }
        if (repeated) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
            return false;
        }
    }
    return true;
}

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = (FunctionObject*)self;
    const FunctionDef& s = *f->def;
    PyObject* bound[16];
    if (s.params.size() > 16) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    const char* name = s.qualname ? s.qualname : s.name;
    CallScope scope;
    // The defaults tuple may be replaced during the call; keep it alive.
    PyObject* defaults = Py_XNewRef(f->defaults);
    Call c{f->globals};
    PyObject* result = nullptr;
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        add_traceback(name, s.def_line);
    } else {
        try {
            result = s.body(c, bound);
            if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            restore_current_exception();
            result = nullptr;
        }
        if (!result) add_traceback(name, c.line ? c.line : s.def_line);
    }
    Py_XDECREF(defaults);
    exit_point();
    return result;
}

inline py::object make_code(const FunctionDef& s) {
    const ModuleInfo& m = *state().info;
    py::list varnames;
    for (auto* p : s.params) varnames.append(py::str(p));
    for (auto* l : s.locals) varnames.append(py::str(l));
    py::tuple vn(varnames);
    py::bytes empty("");
    py::tuple no_names(0);
    return steal_or_throw((PyObject*)PyUnstable_Code_NewWithPosOnlyArgs(
        (int)s.params.size(), 0, 0, (int)vn.size(), 0, CO_OPTIMIZED | CO_NEWLOCALS, empty.ptr(), no_names.ptr(),
        no_names.ptr(), vn.ptr(), no_names.ptr(), no_names.ptr(), py::str(m.source_file).ptr(), py::str(s.name).ptr(),
        py::str(s.qualname ? s.qualname : s.name).ptr(), s.def_line, empty.ptr(), empty.ptr()));
}

// A new function object.  Every field is built before the object is; if any
// step fails, what was built is released and nothing half-made is left.
inline py::object make_function(const FunctionDef& s, PyObject* globals, PyObject* defaults = nullptr) {
    py::object name = steal_or_throw(PyUnicode_FromString(s.name));
    py::object qualname = steal_or_throw(PyUnicode_FromString(s.qualname ? s.qualname : s.name));
    py::object module = steal_or_throw(PyUnicode_FromString(state().info->full_name));
    py::object doc = s.doc ? steal_or_throw(PyUnicode_FromString(s.doc)) : py::none();
    py::object annotations = steal_or_throw(PyDict_New());
    py::object code = make_code(s);
    auto* f = PyObject_GC_New(FunctionObject, &function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->def = &s;
    f->globals = Py_NewRef(globals);
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = Py_NewRef(defaults ? defaults : Py_None);
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = annotations.release().ptr();
    f->code = code.release().ptr();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track((PyObject*)f);
    return py::reinterpret_steal<py::object>((PyObject*)f);
}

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
    PyObject_GC_UnTrack(self);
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

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int set_string_attr(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

inline PyObject* get_name(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->name); }
inline int set_name(PyObject* s, PyObject* v, void*) { return set_string_attr(&((FunctionObject*)s)->name, v, "__name__"); }
inline PyObject* get_qualname(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->qualname); }
inline int set_qualname(PyObject* s, PyObject* v, void*) {
    return set_string_attr(&((FunctionObject*)s)->qualname, v, "__qualname__");
}
inline PyObject* get_defaults(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->defaults); }
inline int set_defaults(PyObject* s, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    if (v != Py_None && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_SETREF(((FunctionObject*)s)->defaults, Py_NewRef(v));
    return 0;
}
inline PyObject* get_kwdefaults(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->kwdefaults); }
inline PyObject* get_annotations(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->annotations); }
inline PyObject* get_code(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->code); }
inline PyObject* get_globals(PyObject* s, void*) { return Py_NewRef(((FunctionObject*)s)->globals); }

inline PyTypeObject& function_type() {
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
    static PyTypeObject tp = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "Duravuze.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_methods = methods;
        t.tp_members = members;
        t.tp_getset = getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        return t;
    }();
    return tp;
}

// Calls a C++ body with its bound arguments as py::handle parameters.
template <auto Fn, size_t... I>
PyObject* call_body(Call& c, PyObject* const* a, std::index_sequence<I...>) {
    py::object r = Fn(c, py::handle(a[I])...);
    return r.release().ptr();
}

template <class... A>
constexpr size_t arity(py::object (*)(Call&, A...)) {
    return sizeof...(A);
}

template <auto Fn>
PyObject* body(Call& c, PyObject* const* a) {
    return call_body<Fn>(c, a, std::make_index_sequence<arity(Fn)>{});
}

// ---------------------------------------------------------------------------
// Small helpers for bodies written against the Python object protocol.

// Rich comparison returning the object (element-wise for arrays and Series).
inline py::object compare(py::handle a, py::handle b, int op) { return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline py::object absolute(py::handle o) { return steal_or_throw(PyNumber_Absolute(o.ptr())); }
inline py::object negative(py::handle o) { return steal_or_throw(PyNumber_Negative(o.ptr())); }
inline py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object bit_and(py::handle a, py::handle b) { return steal_or_throw(PyNumber_And(a.ptr(), b.ptr())); }
// The slice `a:b` with None for a missing bound.
inline py::object slice(py::handle start = py::none(), py::handle stop = py::none()) {
    return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}
inline py::list str_list(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return l;
}
inline py::object str_of(py::handle o) { return steal_or_throw(PyObject_Str(o.ptr())); }
// format(o) or format(o, how), as an f-string field formats o.
inline py::object format_of(py::handle o, const char* how = nullptr) {
    return steal_or_throw(PyObject_Format(o.ptr(), how ? py::str(how).ptr() : nullptr));
}
// The parts joined with `+`, as a Python expression `a + b + c` builds text.
inline py::object concat(std::initializer_list<py::object> parts) {
    py::object text = py::str("");
    for (const py::object& part : parts) text = add(text, part);
    return text;
}
// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// The next item of an iterator; a null object once it is exhausted.
inline py::object iter_next(py::handle it) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
// `a, b, ... = o`: exactly n items, with the interpreter's unpacking errors.
// `few_as_need_more` words the too-few case as "need more than N values to
// unpack", the text the strategy maps of the reports are documented with.
inline std::vector<py::object> unpack(py::handle o, size_t n, bool few_as_need_more = false) {
    PyObject* it = PyObject_GetIter(o.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o.ptr())->tp_iter && !PySequence_Check(o.ptr()))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (out.size() < n) {
        py::object v = iter_next(iter);
        if (!v) {
            if (few_as_need_more)
                PyErr_Format(PyExc_ValueError, "need more than %zu value%.1s to unpack", out.size(),
                             out.size() == 1 ? "" : "s");
            else
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
            throw py::error_already_set();
        }
        out.push_back(std::move(v));
    }
    if (iter_next(iter)) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    return out;
}

// ---------------------------------------------------------------------------
// Loading.

// Imports `name` as the statement `import name` would bind it when followed
// by `as`: the module named, not its top-level package.
inline py::object import_module(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// `from package import name`.
inline py::object import_from(const char* package, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    PyObject* m = PyImport_ImportModuleLevel(package, state().globals, nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string full = std::string(package) + "." + name;
    PyObject* sub = PyImport_GetModule(py::str(full).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
    throw py::error_already_set();
}

inline void bind_global(PyObject* module, const char* name, py::handle value) {
    if (PyModule_AddObjectRef(module, name, value.ptr()) < 0) throw py::error_already_set();
}

inline PyObject* module_create(PyObject* module_origin, PyModuleDef*) {
    ModuleState& st = state();
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (st.interp != -1 && st.interp != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    st.interp = id;
    if (st.module) return Py_NewRef(st.module);
    PyObject* name = PyObject_GetAttrString(module_origin, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

#ifdef DURAVUZE_FAULT_INJECTION
inline PyObject* fail_new_after(PyObject*, PyObject* arg) {
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    long left = new_countdown.exchange(n);
    return PyLong_FromLong(left);
}
#endif

inline int module_exec(PyObject* m) {
    ModuleState& st = state();
    if (st.module == m) return 0;  // already initialised: nothing runs again
    if (st.module) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.info->short_name);
        return -1;
    }
    PyObject* globals = PyModule_GetDict(m);
    if (!globals) return -1;
    st.globals = globals;
    Call c{globals};
    try {
        st.info->body(c, m);
#ifdef DURAVUZE_FAULT_INJECTION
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
    char entry[128];
    std::snprintf(entry, sizeof entry, "init %s", st.info->full_name);
    add_traceback(entry, c.line, false);
    // Forget this attempt so that a later import starts again, in whichever
    // interpreter it comes from.
    for (PyObject* k : st.kept) Py_XDECREF(k);
    st.kept.clear();
    st.globals = nullptr;
    st.interp = -1;
    for (auto& entry : st.codes) Py_XDECREF(entry.second);
    st.codes.clear();
    return -1;
}

// Module body step 1: __builtins__ and the kept builtins.
inline void load_builtins(PyObject* module) {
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
    st.info = &info;
#ifdef DURAVUZE_FAULT_INJECTION
    static const bool armed = [] {
        const char* env = std::getenv("DURAVUZE_FAIL_NEW_AFTER");  // read at the first load only
        if (env) new_countdown.store(std::atol(env));
        return env != nullptr;
    }();
    (void)armed;
#endif
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, (void*)module_create},
        {Py_mod_exec, (void*)module_exec},
        {0, nullptr},
    };
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT, info.short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };
    if (!function_type().tp_flags || !(function_type().tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&function_type()) < 0) return nullptr;
    }
    return PyModuleDef_Init(&def);
}

}  // namespace duravuze
