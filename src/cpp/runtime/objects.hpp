// Small helpers for code written against the Python object protocol: owned
// results of the C API as py::object (a null result throws the Python error
// it set), and the C++ exception in flight turned back into a Python error.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace duravuze {

namespace py = pybind11;

// A new reference as an object; a null one means a Python error is set.
inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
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

// `raise exception_type(message)`: the type called with the message, and
// the object it returns raised with its own type.
[[noreturn]] inline void raise(py::handle exception_type, py::handle message) {
    py::object error = exception_type(message);
    PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
    throw py::error_already_set();
}

// Rich comparison returning the object (element-wise for arrays and Series).
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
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
}  // namespace duravuze
