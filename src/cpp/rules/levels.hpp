// The levels a rule compares the indicator with, as the double kinds form
// them: a scalar threshold as numpy's comparisons see it (Level), and the
// band levels `A * (1 + t)` and `A * (1 - t)` with whether numpy would have
// reported an overflow, an invalid operation or an underflow on forming them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>

#include "rules/kind_constants.hpp"
#include "rules/rule_tables.hpp"

namespace duravuze::signals {

namespace py = pybind11;

// A scalar level `t` (the threshold) as the comparisons of numpy scalars see
// it.  Python floats and ints are "weak" under numpy's promotion rules: next
// to a float32 element they are first rounded to float32.  numpy float64 and
// float32 scalars keep their own precision, and a float32 next to a float64
// element compares in float64, where it is exact.
struct Level {
    double value = 0;     // t as a double (exact)
    bool weak = false;    // a Python float or int
    bool single = false;  // a numpy float32

    bool read(py::handle o, const KindConstants& constants) {
        PyObject* p = o.ptr();
        if (PyFloat_CheckExact(p) || Py_TYPE(p) == (PyTypeObject*)constants.float64) {
            value = PyFloat_AS_DOUBLE(p);
            weak = PyFloat_CheckExact(p);
            return true;
        }
        if (Py_TYPE(p) == (PyTypeObject*)constants.float32) {
            value = PyFloat_AsDouble(p);  // exact: every float32 is a double
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            single = true;
            return true;
        }
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            constexpr long long limit = 1LL << 53;
            if (v > limit || v < -limit) return false;
            value = (double)v;
            weak = true;
            return true;
        }
        return false;
    }

    // The value that `element OP t` compares with, for elements of the given
    // width; false when numpy would have to report an overflow in the cast.
    bool against(bool single_elements, double& out) const {
        out = value;
        if (!(single_elements && weak)) return true;
        const float rounded = (float)value;
        if (std::isinf(rounded) && !std::isinf(value)) return false;
        out = rounded;
        return true;
    }

    // `1 + t` and `1 - t` as Python or numpy computes them.
    double one_plus() const { return single ? (double)(1.0f + (float)value) : 1.0 + value; }
    double one_minus() const { return single ? (double)(1.0f - (float)value) : 1.0 - value; }
};

// True where numpy could report an overflow, an invalid operation or an
// underflow for the product p = a * f (NaN operands report nothing).  Erring
// on the side of true is safe: the call then runs on the object path.
[[gnu::always_inline]] inline bool product_may_warn(double a, double f, double p) {
    constexpr double inf = HUGE_VAL;
    const double ap = std::fabs(p);
    const bool operands = (a == a) & (f == f);
    const bool invalid = p != p;
    const bool overflow = (ap == inf) & (std::fabs(a) != inf) & (std::fabs(f) != inf);
    const bool underflow = (ap < DBL_MIN) & ((ap != 0.0) | ((a != 0.0) & (f != 0.0)));
    return operands & (invalid | overflow | underflow);
}

// The band levels U and L of a bar from its average (see Levels), with
// factors[0] = 1 - t and factors[1] = 1 + t; true where numpy may have
// reported on forming them.  Selects, not indexing, so that a loop over bars
// vectorises.
template <Levels Lv>
[[gnu::always_inline]] inline bool band_levels(double avg, const double* factors, double& u, double& l) {
    const bool positive = Lv == Levels::Plain || avg > 0.0;
    const double fu = positive ? factors[1] : factors[0];
    const double fl = positive ? factors[0] : factors[1];
    u = avg * fu;
    l = avg * fl;
    return product_may_warn(avg, fu, u) | product_may_warn(avg, fl, l);
}

}  // namespace duravuze::signals
