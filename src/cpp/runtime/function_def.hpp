// The function table of a module is data: a FunctionDef per function, with
// the names its code object reports, its defaults and its C++ body, checked
// at compile time.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "runtime/call.hpp"

namespace duravuze {

namespace py = pybind11;

// A body: an ordinary C++ function taking the Call and one py::handle per
// parameter, returning the result object.
using BodyFn = PyObject* (*)(Call&, PyObject* const* args);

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
PyObject* body_adapter(Call& c, PyObject* const* a) {
    return call_body<Fn>(c, a, std::make_index_sequence<arity(Fn)>{});
}

struct Body {
    BodyFn call = nullptr;
    size_t arity = 0;  // parameters the C++ function takes
};

template <auto Fn>
constexpr Body body() {
    return {&body_adapter<Fn>, arity(Fn)};
}

inline constexpr size_t kMaxParams = 8;
inline constexpr size_t kMaxLocals = 40;

struct FunctionDef {
    const char* name = nullptr;
    std::array<const char*, kMaxParams> params{};  // positional-or-keyword, in order
    std::array<const char*, kMaxLocals> locals{};  // further local names of the code object
    const char* doc = nullptr;                     // nullptr: no docstring
    int def_line = 0;  // line of the definition in the module source; 0: set where it is made (nested)
    Body body{};
    std::array<long, kMaxParams> defaults{};  // int defaults of the last `ndefaults` parameters
    size_t ndefaults = 0;
    const char* qualname = nullptr;  // defaults to name

    constexpr size_t nparams() const { return count(params); }
    constexpr size_t nlocals() const { return count(locals); }

    template <size_t N>
    static constexpr size_t count(const std::array<const char*, N>& names) {
        size_t n = 0;
        while (n < N && names[n]) ++n;
        return n;
    }
};

// A table entry is complete and consistent: named, placed, its body takes
// one argument per parameter, names leave no gaps, defaults fit.
constexpr bool well_formed(const FunctionDef& f) {
    if (!f.name || f.def_line < 0 || f.body.arity != f.nparams() || f.ndefaults > f.nparams()) return false;
    for (size_t k = f.nparams(); k < kMaxParams; ++k)
        if (f.params[k]) return false;
    for (size_t k = f.nlocals(); k < kMaxLocals; ++k)
        if (f.locals[k]) return false;
    return true;
}

template <size_t N>
constexpr bool well_formed(const FunctionDef (&table)[N]) {
    for (const FunctionDef& f : table)
        if (!well_formed(f)) return false;
    return true;
}

}  // namespace duravuze
