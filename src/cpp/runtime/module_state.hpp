// What the runtime knows of the module it is compiled into: its names and
// body (ModuleInfo), and the process-wide state of its load (ModuleState).
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace duravuze {

struct Call;

struct ModuleInfo {
    const char* short_name;   // "signalbook"
    const char* full_name;    // "Duravuze.signalbook"
    const char* source_file;  // "cpp/modules/signalbook.cpp", from src/
    std::vector<const char*> kept_builtins;
    void (*body)(Call&, PyObject* module);
};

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
}  // namespace duravuze
