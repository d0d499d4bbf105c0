// The bound on the levels that user code may have made in a walk kept on a
// heap stack (MadeLevels, py.hpp).
//
// Each walk mirrors a recursive one and ends where that one ends:
//   - a Python function: sys.getrecursionlimit() levels (before 3.12 the
//     interpreter's own count, which Python frames share);
//   - the interpreter's own repr() and json encoder: up to 3.13 they count
//     their levels in the interpreter's own recursion count, and so do the
//     writers here; from 3.14 they are bounded by the C stack alone, so a
//     level costs here what it costs them in stack, measured once from the
//     interpreter's own writers, against what a main thread's stack holds.
#include "core/py.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#if PY_VERSION_HEX >= 0x030E0000
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

namespace vcore {

// What the walks open on one thread share, whichever module runs them.
struct ThreadLevels {
  std::size_t python = 0;  // levels held of the recursion limit (from 3.12)
  std::size_t stack = 0;   // stack bytes the writers' levels hold (from 3.14)
  int open_walks = 0;
  bool ran = false;        // the innermost open walk has run user code
};

namespace {

// The record lives in the thread's state (its dict), where every module
// finds the same one; it goes with the thread state.
constexpr const char* kThreadLevelsName = "vendra.core.ThreadLevels.1";

void drop_thread_levels(PyObject* capsule) {
  delete static_cast<ThreadLevels*>(PyCapsule_GetPointer(capsule, kThreadLevelsName));
}

ThreadLevels& thread_levels() {
  thread_local ThreadLevels unshared;  // where a thread state has no dict
  static PyObject* key = nullptr;      // made once per process, never released
  if (!key && !(key = PyUnicode_InternFromString(kThreadLevelsName))) throw py::error_already_set();
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) return unshared;
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found) {
    if (!PyCapsule_IsValid(found, kThreadLevelsName)) return unshared;
    return *static_cast<ThreadLevels*>(PyCapsule_GetPointer(found, kThreadLevelsName));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  auto* made = new ThreadLevels();
  PyObject* capsule = PyCapsule_New(made, kThreadLevelsName, drop_thread_levels);
  if (!capsule) {
    delete made;
    throw py::error_already_set();
  }
  const int stored = PyDict_SetItem(dict, key, capsule);
  Py_DECREF(capsule);  // the dict keeps it, or it is dropped with the record
  if (stored < 0) throw py::error_already_set();
  return *made;
}

// Whether the interpreter's own recursion count bounds the walk.
constexpr bool counted_by_interpreter(MadeLevels::Mirror mirror) {
#if PY_VERSION_HEX < 0x030C0000
  (void)mirror;
  return true;
#elif PY_VERSION_HEX < 0x030E0000
  return mirror != MadeLevels::Mirror::PythonFunction;
#else
  (void)mirror;
  return false;
#endif
}

#if PY_VERSION_HEX >= 0x030E0000

// The stack the interpreter's own checks leave between a main thread's top
// and its soft limit: the whole stack but the guard and two margins of 2**11
// pointers, as the interpreter sets its limits.
constexpr std::size_t kStackMargins = 2 * (std::size_t{1} << 11) * sizeof(void*);

std::size_t usable(std::size_t size, std::size_t guard) {
  return size > guard + kStackMargins ? size - guard - kStackMargins : 0;
}

// A stack with no limit: its depth is bounded by memory alone.
constexpr std::size_t kUnbounded = SIZE_MAX / 4;

std::size_t from_resource_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return usable(std::size_t{8} << 20, 0);
  if (limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
  return usable(static_cast<std::size_t>(limit.rlim_cur), 0);
}

// The stack the interpreter leaves its writers on a main thread, as it reads
// that thread's bounds, read once: on the main thread itself, or elsewhere
// from the limit the main thread's stack was given.
std::size_t read_main_thread_stack() {
#if defined(__APPLE__)
  return usable(pthread_get_stacksize_np(pthread_main_thread_np()), 0);
#else
#if defined(__GLIBC__) && defined(__linux__)
  if (syscall(SYS_gettid) == getpid()) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0, guard = 0;
      const bool read = pthread_attr_getstack(&attr, &low, &size) == 0 &&
                        pthread_attr_getguardsize(&attr, &guard) == 0;
      pthread_attr_destroy(&attr);
      if (read && size) return usable(size, guard);
    }
  }
#endif
  return from_resource_limit();
#endif
}

std::size_t main_thread_stack() {
  static const std::size_t known = read_main_thread_stack();
  return known;
}

// ---------------------------------------------------------------- the stack a level takes
//
// A probe object at the bottom of values nested one level and 1 + kLevels
// levels deep, written by the interpreter's own repr() and json encoder,
// notes the frame address it is written from; the difference is what
// kLevels levels of one kind take.

constexpr int kLevels = 32;

std::uintptr_t probe_seen = 0;  // the frame address the probe saw last
int probe_defaults = 0;         // default= levels still to make

void note_frame() {
  probe_seen = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

PyObject* probe_repr(PyObject*) {
  note_frame();
  return PyUnicode_FromString("p");
}

PyType_Slot probe_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(probe_repr)}, {0, nullptr}};
PyType_Spec probe_spec = {"vendra.stack_probe", static_cast<int>(sizeof(PyObject)), 0,
                          Py_TPFLAGS_DEFAULT, probe_slots};

// The probe's type: null, with the error set, when it cannot be made.
PyObject* probe_type() {
  static PyObject* type = nullptr;  // made once per process, never released
  if (!type) type = PyType_FromSpec(&probe_spec);
  return type;
}

PyObject* new_probe() {
  PyObject* type = probe_type();
  return type ? PyObject_CallNoArgs(type) : nullptr;
}

// default= for the probe: another probe while default= levels remain.
PyObject* probe_default(PyObject*, PyObject*) {
  note_frame();
  if (probe_defaults > 0) {
    --probe_defaults;
    return new_probe();
  }
  Py_RETURN_NONE;
}

PyMethodDef probe_default_def = {"default", probe_default, METH_O, nullptr};

py::object checked(PyObject* value) {
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The probe inside `depth` levels of `kind`; for Default, the levels are
// the default= answers made while it is written.
py::object probed_value(MadeLevels::Kind kind, int depth) {
  py::object value = checked(new_probe());
  // Set for every kind: a measurement that failed may have left some over.
  probe_defaults = kind == MadeLevels::Kind::Default ? depth - 1 : 0;
  if (kind == MadeLevels::Kind::Default) return value;
  for (int i = 0; i < depth; ++i) {
    py::object inner = std::move(value);
    switch (kind) {
      case MadeLevels::Kind::List:
        value = checked(PyList_New(0));
        if (PyList_Append(value.ptr(), inner.ptr()) < 0) throw py::error_already_set();
        break;
      case MadeLevels::Kind::Tuple:
        value = checked(PyTuple_Pack(1, inner.ptr()));
        break;
      default:
        value = checked(PyDict_New());
        if (PyDict_SetItemString(value.ptr(), "k", inner.ptr()) < 0) throw py::error_already_set();
        break;
    }
  }
  return value;
}

// The stack one level of `kind` takes when `write` writes it.
template <typename Write>
std::size_t level_cost(MadeLevels::Kind kind, Write&& write) {
  std::uintptr_t seen[2] = {0, 0};
  const int depths[2] = {1, 1 + kLevels};
  for (int i = 0; i < 2; ++i) {
    py::object value = probed_value(kind, depths[i]);
    probe_seen = 0;
    write(value);
    probe_defaults = 0;
    seen[i] = probe_seen;
  }
  // The stack grows down on every platform the modules build for; a reading
  // that says otherwise is taken as half the least that a level of the
  // interpreter's own writers has been seen to take (128 bytes).
  if (!seen[0] || seen[1] >= seen[0]) return 64;
  return (seen[0] - seen[1]) / kLevels;
}

// What a level of each kind takes in one of the interpreter's writers.
struct LevelCosts {
  bool known = false;
  std::size_t list = 0, tuple = 0, dict = 0, other = 0;

  std::size_t of(MadeLevels::Kind kind) const {
    switch (kind) {
      case MadeLevels::Kind::List:
        return list;
      case MadeLevels::Kind::Tuple:
        return tuple;
      case MadeLevels::Kind::Dict:
        return dict;
      default:
        return other;
    }
  }
};

const LevelCosts& repr_costs() {
  static LevelCosts costs;  // measured once per process
  if (costs.known) return costs;
  auto write = [](const py::object& value) { checked(PyObject_Repr(value.ptr())); };
  LevelCosts measured;
  measured.list = level_cost(MadeLevels::Kind::List, write);
  measured.tuple = level_cost(MadeLevels::Kind::Tuple, write);
  measured.dict = level_cost(MadeLevels::Kind::Dict, write);
  // Only containers are levels of repr().
  measured.other = measured.list;
  measured.known = true;
  costs = measured;
  return costs;
}

const LevelCosts& json_costs() {
  static LevelCosts costs;  // measured once per process
  if (costs.known) return costs;
  py::module_ encoder_module = py::module_::import("json.encoder");
  py::object make_encoder = encoder_module.attr("c_make_encoder");
  py::object fallback = checked(PyCFunction_New(&probe_default_def, nullptr));
  py::object encoder = make_encoder(py::dict(), fallback, encoder_module.attr("c_encode_basestring_ascii"),
                                    py::none(), py::str(": "), py::str(", "), false, false, true);
  auto write = [&encoder](const py::object& value) {
    checked(PyObject_CallFunction(encoder.ptr(), "On", value.ptr(), Py_ssize_t{0}));
  };
  LevelCosts measured;
  measured.list = level_cost(MadeLevels::Kind::List, write);
  measured.tuple = measured.list;  // one walk for both
  measured.dict = level_cost(MadeLevels::Kind::Dict, write);
  measured.other = level_cost(MadeLevels::Kind::Default, write);
  measured.known = true;
  costs = measured;
  return costs;
}

// The interpreter's own refusal of a value its writer's stack cannot hold.
[[noreturn]] void stack_overflow(const char* where) {
  PyErr_Format(PyExc_RecursionError, "Stack overflow (used %d kB)%s",
               static_cast<int>(std::min<std::size_t>(main_thread_stack() / 1024, INT_MAX)), where);
  throw py::error_already_set();
}

#endif  // PY_VERSION_HEX >= 0x030E0000

}  // namespace

MadeLevels::MadeLevels(const char* where, Mirror mirror)
    : where_(where), mirror_(mirror), thread_(&thread_levels()), outer_ran_(thread_->ran) {
  thread_->ran = thread_->open_walks > 0 && outer_ran_;
  ++thread_->open_walks;
}

MadeLevels::~MadeLevels() {
  // A thread ended at interpreter exit is not unwound through here; without
  // the GIL nothing of the interpreter's may be touched.
  if (held_ && PyGILState_Check()) give_back(held_);
  --thread_->open_walks;
  thread_->ran = outer_ran_;
}

void MadeLevels::ran_user_code() { thread_->ran = true; }

void note_user_code() {
  ThreadLevels& levels = thread_levels();
  if (levels.open_walks > 0) levels.ran = true;
}

std::size_t MadeLevels::open(Kind kind) {
  if (!thread_->ran) return 0;
  std::size_t cost = 1;
  if (counted_by_interpreter(mirror_)) {
    if (Py_EnterRecursiveCall(where_)) throw py::error_already_set();
  } else if (mirror_ == Mirror::PythonFunction) {
    if (thread_->python >= static_cast<std::size_t>(Py_GetRecursionLimit())) raise_endless(where_);
    ++thread_->python;
  } else {
#if PY_VERSION_HEX >= 0x030E0000
    const LevelCosts& costs = mirror_ == Mirror::Repr ? repr_costs() : json_costs();
    cost = costs.of(kind);
    if (thread_->stack + cost > main_thread_stack()) stack_overflow(where_);
    thread_->stack += cost;
#else
    (void)kind;
#endif
  }
  held_ += cost;
  return cost;
}

void MadeLevels::close(std::size_t held) {
  if (!held) return;
  held_ -= held;
  give_back(held);
}

void MadeLevels::give_back(std::size_t held) {
  if (counted_by_interpreter(mirror_)) {
    for (std::size_t i = 0; i < held; ++i) Py_LeaveRecursiveCall();
  } else if (mirror_ == Mirror::PythonFunction) {
    thread_->python -= held;
  } else {
    thread_->stack -= held;
  }
}

}  // namespace vcore
