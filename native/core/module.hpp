// The entry point of every native module:
//
//   VENDRA_MODULE(m) {
//     ...   // as the body of PYBIND11_MODULE
//   }
//
// The modules keep process-wide state (types made once, compiled helpers,
// the binder's thread counts) and pybind11's own GIL handling assumes one
// interpreter, so a module loads in the main interpreter only. In any other
// the import fails at once with ImportError, as the interpreter refuses
// modules that do not support subinterpreters, before anything takes the
// GIL the way the main interpreter's threads do (on 3.11 that waits for ever).
#pragma once

#include <pybind11/pybind11.h>

namespace vcore {
// Refuses a load outside the main interpreter: ImportError set and false.
bool loads_in_this_interpreter(const char* dotted_name);
// The same refusal as a C++ exception, which pybind11 reports as ImportError
// with its text.
void refuse_outside_main_interpreter(const char* dotted_name);
}  // namespace vcore

#define VENDRA_MODULE_ENTRY_(leaf) PyInit_##leaf
#define VENDRA_MODULE_ENTRY(leaf) VENDRA_MODULE_ENTRY_(leaf)

// The check runs twice: in the entry point, which 3.11 and 3.12 call in the
// importing interpreter, and where the module is filled in, since from 3.13
// the entry point runs in the main interpreter whoever imports.
#define VENDRA_MODULE(variable)                                                  \
  static void vendra_module_fill(pybind11::module_&);                            \
  extern "C" PyObject* PyInit_vendra_module_body();                              \
  extern "C" PYBIND11_EXPORT PyObject* VENDRA_MODULE_ENTRY(VENDRA_MODULE_NAME)(); \
  extern "C" PYBIND11_EXPORT PyObject* VENDRA_MODULE_ENTRY(VENDRA_MODULE_NAME)() { \
    if (!vcore::loads_in_this_interpreter(VENDRA_MODULE_DOTTED)) return nullptr; \
    return PyInit_vendra_module_body();                                          \
  }                                                                              \
  PYBIND11_MODULE(vendra_module_body, module) {                                  \
    vcore::refuse_outside_main_interpreter(VENDRA_MODULE_DOTTED);                \
    vendra_module_fill(module);                                                  \
  }                                                                              \
  static void vendra_module_fill(pybind11::module_& variable)
