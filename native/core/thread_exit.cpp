// Daemon threads at interpreter exit.
//
// Before 3.14 the interpreter ends a daemon thread that asks for the GIL
// after finalization began by unwinding its stack (pthread_exit). C frames
// are simply passed over, but every C++ frame of ours on that stack would run
// its clean-up: releasing Python references, restoring interpreter state,
// all without the GIL while the main thread tears the interpreter down.
//
// The modules are linked with their C++ personality routine wrapped (see
// native/CMakeLists.txt): when that unwind reaches the first frame of ours,
// the thread stops there for good, before any clean-up of ours runs, as 3.14
// itself parks such threads. The process then exits as it would have.
#include "core/py.hpp"

#include <unistd.h>
#include <unwind.h>

#if defined(__GLIBC__)

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                 _Unwind_Exception*, _Unwind_Context*);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  // Only a forced unwind asks about the interpreter: every other exception
  // goes straight to the real routine.
  if ((actions & _UA_FORCE_UNWIND) && vcore::interpreter_finalizing()) {
    for (;;) sleep(1000000);
  }
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"

#endif
