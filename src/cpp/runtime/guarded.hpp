// Entry points of the modules bound with pybind11 (Duravuze._engine,
// Duravuze._averages): every C++ failure reaches Python as an exception.
// pybind11 already turns Python errors, its own exception types and
// std::bad_alloc (MemoryError) into Python exceptions; any other
// std::exception becomes a RuntimeError that names the module.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace duravuze {

namespace py = pybind11;

template <class R, class... A>
auto guarded(const char* module, R (*f)(A...)) {
    return [module, f](A... args) -> R {
        try {
            return f(args...);
        } catch (py::error_already_set&) {
            throw;
        } catch (py::builtin_exception&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(module) + ": " + e.what());
        }
    };
}

}  // namespace duravuze
