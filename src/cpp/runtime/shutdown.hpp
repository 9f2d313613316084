// Interpreter shutdown: no C++ stack of ours is unwound by a thread that the
// interpreter ends at exit.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace duravuze {

namespace py = pybind11;
//// At exit, CPython ends a daemon thread that waits for the interpreter lock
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
}  // namespace duravuze
