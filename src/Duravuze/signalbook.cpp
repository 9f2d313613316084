#include "runtime.hpp"
namespace duravuze::signalbook {
static void module_body(Call& c, PyObject* m) {
    STMT load_builtins(m);
}
static const ModuleInfo info = {"signalbook", "Duravuze.signalbook", "Duravuze/signalbook.cpp", {"range", "print"}, module_body};
}
PyMODINIT_FUNC PyInit_signalbook(void) { return duravuze::module_init(duravuze::signalbook::info); }
