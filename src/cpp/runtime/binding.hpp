// Argument binding with the interpreter's usual TypeError texts.
#pragma once

#include <Python.h>

#include "runtime/function_def.hpp"

namespace duravuze {

// Binds the arguments of a call into `out` (borrowed references, one per
// parameter).  Returns false with a TypeError set on failure.
inline bool bind_arguments(const FunctionDef& s, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** out) {
    const char* name = s.name;
    const Py_ssize_t N = (Py_ssize_t)s.nparams();
    // As for a Python function, the defaults belong to the last parameters:
    // the last one to the last parameter (a longer tuple's head is unused).
    const Py_ssize_t ntuple = (defaults && PyTuple_Check(defaults)) ? PyTuple_GET_SIZE(defaults) : 0;
    // ndef caps the usable defaults at N, and R counts the parameters that must be given; for
    // example N = 3 with a 2-tuple of defaults gives ndef 2 and R 1.
    const Py_ssize_t ndef = ntuple < N ? ntuple : N;
    const Py_ssize_t R = N - ndef;

    auto count_error = [&](Py_ssize_t given, bool too_many) {
        const char* how;
        Py_ssize_t count;
        // With no defaults the message says exactly N whether too few or too many were given.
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
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, how, count,
                     "s", given);
        return false;
    };
    // Maps parameter k to its default; with N = 3 and a 5-tuple, ndef is 3 and R is 0, so k = 0
    // reads item 2 and the tuple's first two items are skipped.
    auto default_for = [&](Py_ssize_t k) { return PyTuple_GET_ITEM(defaults, k - R + (ntuple - ndef)); };

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords only the positional count needs checking: the first nargs slots come from
    // args and the rest from defaults.
    if (nkw == 0) {
        if (nargs < R) return count_error(nargs, false);
        if (nargs > N) return count_error(nargs, true);
        for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
        for (Py_ssize_t k = nargs; k < N; ++k) out[k] = default_for(k);
        return true;
    }
    if (nargs > N) return count_error(nargs, true);
    for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];

    // Linear search of the parameter names; returns -1 when none matches.
    auto param_index = [&](PyObject* key) -> Py_ssize_t {
        for (Py_ssize_t k = 0; k < N; ++k)
            if (PyUnicode_CompareWithASCIIString(key, s.params[k]) == 0) return k;
        return -1;
    };
    // Each parameter not filled positionally takes the value of the first keyword with its name,
    // whose value sits after the positionals in args; failing that its default, and otherwise the
    // call fails, reporting k as the count given.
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
    // A second pass rejects keywords that are not strings, that name no parameter, or that repeat
    // one given positionally or by an earlier keyword; on these failures out may already be partly
    // filled.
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

}  // namespace duravuze
