// Test builds only (CMake option DURAVUZE_FAULT_INJECTION): the module's own
// `new` fails with std::bad_alloc once a countdown reaches zero.  The
// countdown is set through the module global `_fail_new_after(n)`, or by the
// environment variable DURAVUZE_FAIL_NEW_AFTER at the first load.  Each module
// exports only its PyInit_ symbol, so other libraries keep their own `new`.
#pragma once

#ifdef DURAVUZE_FAULT_INJECTION
#    include <Python.h>

#    include <atomic>
#    include <cstdlib>
#    include <new>

namespace duravuze {
inline std::atomic<long> new_countdown{-1};

// `_fail_new_after(n)`: the n-th allocation from now fails (-1: none);
// returns what was left of the previous countdown (-1 once it fired).
inline PyObject* fail_new_after(PyObject*, PyObject* arg) {
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(new_countdown.exchange(n));
}

inline void arm_fault_injection_from_environment() {
    static const bool armed = [] {
        const char* env = std::getenv("DURAVUZE_FAIL_NEW_AFTER");
        if (env) new_countdown.store(std::atol(env));
        return env != nullptr;
    }();
    (void)armed;
}
}  // namespace duravuze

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
