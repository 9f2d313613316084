// Duravuze._averages: the moving averages of Duravuze.formula
// (averages/rolling.hpp), bound to float64 arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <string>

#include "averages/rolling.hpp"
#include "runtime/guarded.hpp"

namespace py = pybind11;

namespace {

using Values = py::array_t<double, py::array::forcecast>;

// `kernel` over the values; NaN throughout where the window is 0 or longer
// than the series.
template <void (*kernel)(const duravuze::averages::Series&, std::ptrdiff_t, double*)>
py::array_t<double> average(const Values& values, Py_ssize_t window, const char* name) {
    // Only one-dimensional input is accepted, and the check runs before any output is allocated,
    // so a two-dimensional array raises ValueError with the binding's name in front of the
    // message.
    if (values.ndim() != 1) throw py::value_error(std::string(name) + ": the values must be one-dimensional");
    // The Series holds a byte pointer and the byte stride of axis 0, so a strided view (every
    // other element, stride 16) is read in place; forcecast has already turned other dtypes into
    // float64.
    const duravuze::averages::Series x{reinterpret_cast<const char*>(values.data()), values.strides(0),
                                       values.shape(0)};
    py::array_t<double> out(x.n);
    double* o = out.mutable_data();
    // A window below 1 or above the length (window 5 over 3 values) gives an all-NaN array of the
    // input's length, and the kernel is never called with such a window.
    if (window < 1 || window > x.n) {
        std::fill(o, o + x.n, std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    {
        // The GIL is released only around the kernel, which works on raw buffers and makes no
        // Python calls.
        py::gil_scoped_release unlocked;
        kernel(x, window, o);
    }
    return out;
}

// The three bindings differ only in the kernel they instantiate and the name used in error
// messages.
py::array_t<double> rolling_mean(const Values& values, Py_ssize_t window) {
    return average<duravuze::averages::rolling_mean>(values, window, "rolling_mean");
}
py::array_t<double> rolling_ema(const Values& values, Py_ssize_t window) {
    return average<duravuze::averages::rolling_ema>(values, window, "rolling_ema");
}
py::array_t<double> rolling_wma(const Values& values, Py_ssize_t window) {
    return average<duravuze::averages::rolling_wma>(values, window, "rolling_wma");
}

}  // namespace

// Each binding is wrapped by guarded under the module's dotted name before it is registered.
PYBIND11_MODULE(_averages, m) {
    using duravuze::guarded;
    m.doc() = "Native moving averages of Duravuze.formula (pandas' results, bit for bit).";
    m.def("rolling_mean", guarded("Duravuze._averages", rolling_mean), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_mean of a float64 array, as a float64 array.");
    m.def("rolling_ema", guarded("Duravuze._averages", rolling_ema), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_ema of a float64 array, as a float64 array.");
    m.def("rolling_wma", guarded("Duravuze._averages", rolling_wma), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_wma of a float64 array, as a float64 array.");
}
