// Shared module runtime of the Duravuze extension modules.
//
// Header-only; each extension module compiles its own copy (they never link
// each other).  One header per job, under runtime/:
//   objects.hpp         helpers for the Python object protocol, C++ exceptions back to Python errors
//   module_state.hpp    the module's names and body, the process-wide state of its load
//   traceback.hpp       traceback entries that point into the module's C++ source
//   shutdown.hpp        no C++ stack unwound by threads the interpreter ends at exit
//   call.hpp            the context of a running body; DURAVUZE_STMT, DURAVUZE_DEF_LINE
//   function_def.hpp    the function table as data, checked at compile time
//   binding.hpp         argument binding with the interpreter's TypeError texts
//   function.hpp        the function-object type
//   loading.hpp         multi-phase create and exec, imports, the module body's run
//   fault_injection.hpp test builds whose allocations fail on demand
//   thread_pool.hpp     worker threads for the pure C++ phase of long calls
//                       (included by block/block_evaluation.hpp, which uses it)
//
// A module body is an ordinary C++ function taking a `Call&` and py::handle
// arguments.  Before each statement it records its source line with
// DURAVUZE_STMT(c), so a failure gets a traceback entry at that line.
#pragma once

#include "runtime/binding.hpp"
#include "runtime/call.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/function.hpp"
#include "runtime/function_def.hpp"
#include "runtime/loading.hpp"
#include "runtime/module_state.hpp"
#include "runtime/objects.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/traceback.hpp"

namespace duravuze {
using namespace pybind11::literals;
}
