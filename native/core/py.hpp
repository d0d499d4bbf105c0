// Python-semantics helpers shared by every native module.
//
// The modules behave like careful Python code: records stay Python objects,
// truthiness, text forms and errors come from the interpreter itself, and
// host names are bound at load but read back from the module at call time so
// the host and tests can patch them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace vcore {

namespace py = pybind11;

// ---------------------------------------------------------------- errors

// Raise `type(message)`; with `cause`, chain it as `raise ... from cause`.
[[noreturn]] void raise(py::handle type, py::handle message, py::handle cause = {});
[[noreturn]] void raise(py::handle type, const std::string& message, py::handle cause = {});

// The currently raised Python exception as an object (clears the indicator).
py::object fetch_error();

// Inside a catch handler: sets the Python error for the C++ exception in
// flight, as pybind11 would at its boundary (a Python error is restored as
// the same object).
void restore_error_from_current();

// True when `err` holds an exception that is an instance of `type`.
bool error_matches(const py::error_already_set& err, py::handle type);

// ---------------------------------------------------------------- values

bool truthy(py::handle value);           // PyObject_IsTrue, errors propagate
py::str str_of(py::handle value);        // str(value), at any depth (deep.cpp)
py::str repr_of(py::handle value);       // repr(value), at any depth (deep.cpp)
bool is_str(py::handle value);           // isinstance(value, str)
bool is_exact_bool(py::handle value);    // isinstance(value, bool)

// Raise TypeError(message) unless isinstance(value, type).
void require_instance(py::handle value, py::handle type, const char* message);
// Raise TypeError(message) unless value is a str.
void require_str(py::handle value, const char* message);

// getattr(obj, name, fallback) as Python has it: only AttributeError gives
// the fallback; any other error propagates (pybind11's getattr with a
// default swallows every error, interrupts included).
py::object getattr_or(py::handle obj, const char* name, py::object fallback);

// UTF-8 view of a str (for texts that are ASCII or compared by content).
std::string utf8(py::handle text);

// dict.get(key, fallback) for a real dict; the default fallback is a null
// handle (test with `!value`). A key's failing __hash__/__eq__ propagates.
py::object dict_get(py::handle dict, py::handle key, py::object fallback = py::object());
py::object dict_get(py::handle dict, const char* key, py::object fallback = py::object());

// The two items of a tuple or list of exactly two; ValueError(message) for
// anything else.
std::pair<py::object, py::object> pair_items(py::handle value, const char* message);

// A dict built in the given key order.
py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items);

// The levels of a walk kept on a heap stack that user code may have made.
//
// A walk over exact lists, tuples, dicts and scalars goes to any depth: the
// value exists in full before the walk starts. Once user code has run in a
// walk (a subclass's items(), __iter__ or get(), a __repr__, default=, a
// part's __hash__), any level opened after it may have been made by that
// code, and code that keeps making levels would walk without end: every
// such level counts against the bound of the walk being mirrored, so the
// walk ends in RecursionError where the mirrored walk ends. A walk started
// by user code that another walk runs counts its levels from the start.
//
// The bound is the mirrored walk's own, and, as a recursion's, it is the
// thread's: walks nested through user code share it, in every module.
//   - A walk mirroring a Python function: sys.getrecursionlimit() levels.
//   - The text and JSON writers, mirroring the interpreter's own: up to 3.13
//     its own recursion count (the recursion limit on 3.11, the C recursion
//     bound on 3.12 and 3.13); from 3.14, the C stack of a main thread, each
//     level taking what the interpreter's own writer takes for its kind.
//
// ran_user_code() (or note_user_code()) comes before every call that may
// run Python code; open() is asked as each level opens, before any call its
// opening makes, and gives what the level holds of the bound, 0 for a level
// that does not count; close() gives it back.
struct ThreadLevels;

class MadeLevels {
 public:
  // The walk being mirrored.
  enum class Mirror { PythonFunction, Repr, Json };
  // The kind of a level, which the interpreter's writers take stack for.
  enum class Kind { List, Tuple, Dict, Default };

  explicit MadeLevels(const char* where, Mirror mirror = Mirror::PythonFunction);
  ~MadeLevels();
  MadeLevels(const MadeLevels&) = delete;
  MadeLevels& operator=(const MadeLevels&) = delete;

  void ran_user_code();
  std::size_t open(Kind kind = Kind::List);
  void close(std::size_t held);

 private:
  void give_back(std::size_t held);

  const char* where_;
  Mirror mirror_;
  ThreadLevels* thread_;  // this thread's, shared by the walks open on it
  bool outer_ran_;        // the walk further out had run user code
  std::size_t held_ = 0;  // what the walk's open levels hold
};

// Notes that the innermost walk open on this thread, if any, is about to run
// user code (for readings that walk helpers make on its behalf).
void note_user_code();

// ---------------------------------------------------------------- host objects
//
// What the host hands over may be a subclass with methods of its own, and
// any call into Python (a __str__, an __eq__, items(), a callback) may change
// what is being walked. These are the only ways the modules walk and look up
// host objects; each does what the same Python statement does.

// hasattr(obj, name): only AttributeError means "not there"; every other
// error, KeyboardInterrupt first, propagates.
bool has_attr(py::handle obj, const char* name);

// `item in container` (PySequence_Contains; errors propagate).
bool contains(py::handle container, py::handle item);

// `key, value = pair`, with the interpreter's own unpacking and its errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// `mapping.get(key)` / `mapping.get(key, fallback)`: an exact dict is read
// directly, anything else through its own get(); None when missing and no
// fallback is given.
py::object get(py::handle mapping, py::handle key);
py::object get(py::handle mapping, py::handle key, py::handle fallback);
py::object get(py::handle mapping, const char* key);
py::object get(py::handle mapping, const char* key, py::handle fallback);

// iter(iterable) and next(iterator); next_item gives a null object at the
// end (errors propagate).
py::object iter_of(py::handle iterable);
py::object next_item(py::handle iterator);

// `for item in iterable: body(item)`. An exact list is read by index with
// its size read again at each step, as its own iterator reads it; anything
// else goes through its own iterator. The body owns its item, may run any
// Python code, and returns void, or bool where false means `break`.
template <typename F>
void for_each(py::handle iterable, F&& body) {
  auto run = [&body](py::object item) -> bool {
    if constexpr (std::is_void_v<decltype(body(std::move(item)))>) {
      body(std::move(item));
      return true;
    } else {
      return static_cast<bool>(body(std::move(item)));
    }
  };
  PyObject* v = iterable.ptr();
  if (PyList_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      if (!run(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i)))) return;
    }
    return;
  }
  py::object iterator = iter_of(iterable);
  while (py::object item = next_item(iterator)) {
    if (!run(std::move(item))) return;
  }
}

// `for item in iterable`, a step at a time, for walks that keep their place
// on a stack of their own: an exact list is read by index with its size
// read again at each step, as its own iterator reads it, an exact tuple by
// index, anything else through its own iterator.
class Cursor {
 public:
  explicit Cursor(py::handle iterable);
  // The next item, owned; a null object at the end.
  py::object next() {
    if (!indexed_) return next_item(source_);
    PyObject* v = source_.ptr();
    const bool list = PyList_CheckExact(v);
    if (index_ >= (list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v))) return py::object();
    PyObject* item = list ? PyList_GET_ITEM(v, index_) : PyTuple_GET_ITEM(v, index_);
    ++index_;
    return py::reinterpret_borrow<py::object>(item);
  }

 private:
  py::object source_;
  bool indexed_ = false;
  Py_ssize_t index_ = 0;
};

// `for key, value in mapping.items(): body(key, value)`: items() called as
// Python calls it, walked through its own iterator, each item unpacked as
// `key, value = item`. An exact dict that changes size while it is walked
// raises RuntimeError("dictionary changed size during iteration"), as its
// own iterator does. The body returns void, or bool where false is `break`.
template <typename F>
void for_each_item(py::handle mapping, F&& body) {
  py::object items = mapping.attr("items")();
  for_each(items, [&body](py::object item) {
    auto [key, value] = unpack_pair(item);
    return body(std::move(key), std::move(value));
  });
}

// Inside a `catch (...)` handler, before anything else: lets the forced
// unwind that ends a thread (pthread_exit, as the interpreter ends daemon
// threads at shutdown) go on, as it must; it is not an error to report.
void pass_thread_exit();

// A call of one native callable into another, counted as the interpreter
// counts calls of its own C functions: a chain of native calls (a method
// overridden on an instance by another native method, a bridge coroutine
// awaiting another) ends in RecursionError, never in a stack overflow.
class CallDepth {
 public:
  CallDepth();
  ~CallDepth();
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;

 private:
  PyThreadState* thread_;
  int* depth_;  // this thread's count of open native calls
};

// ---------------------------------------------------------------- texts of values
//
// json decodes values nested deeper than the interpreter's own repr() and
// json.dumps can write back (from 3.14 all three are bounded by the C stack,
// the decoder least). str_of, repr_of and json_dumps (deep.cpp) follow the
// interpreter's own algorithms from a stack kept on the heap: same text,
// same errors, user code called as often and in the same order, at any
// depth and in linear time.

// json.dumps(value, **options). Options other than ensure_ascii,
// separators, default, allow_nan and check_circular are left to json.dumps
// itself (and its own recursion bound).
py::str json_dumps(py::handle value, py::dict options = py::dict());

// A walk that keeps its stack on the heap met a value that holds itself:
// it ends as a recursive walk would, with RecursionError("maximum recursion
// depth exceeded" + where).
[[noreturn]] void raise_endless(const char* where);

// ---------------------------------------------------------------- host names

// `from module import name` for each name, bound as attributes of `target`.
void bind_host(py::module_ target, const char* module, std::initializer_list<const char*> names);

// Attribute `name` of module `module` read now (sys.modules lookup), so a
// patched module attribute is honoured at every call.
py::object module_attr(const char* module, const char* name);

// ---------------------------------------------------------------- classes

// A plain Python class `name(*bases)` with `namespace` as its body.
py::object make_class(const char* name, py::tuple bases, py::dict ns, const char* module);

// A dataclass built with dataclasses.make_dataclass. Each field is a tuple
// (name, type) or (name, type, dataclasses.field(...)); `module` becomes its
// __module__.
py::object make_dataclass(const char* name, py::list fields, const char* module,
                          bool frozen, py::dict namespace_ = py::dict());

// dataclasses.field(**kwargs)
py::object dc_field(py::kwargs kwargs);

// ---------------------------------------------------------------- misc

// Whether the interpreter has begun to finalize (safe without the GIL).
bool interpreter_finalizing();

// asyncio.run(coroutine)
py::object run_sync(py::object coroutine);

// exc.__cause__ = cause (also sets __suppress_context__, as `raise ... from`).
void set_cause(py::handle exc, py::handle cause);

// Raise an existing exception instance (the same object reaches the caller).
[[noreturn]] void raise_object(py::handle exc);

// ---------------------------------------------------------------- code written in Python
//
// A few pieces are written in Python because what they must do is what the
// interpreter does for Python code: a `with` statement's exact protocol, or
// code that may still be running on a daemon thread when the interpreter
// shuts down (before 3.14 it ends such a thread by unwinding its stack, and
// a native frame on it would release its references without the GIL while
// the interpreter is torn down; Python frames are simply discarded).

// The function `name` that `source` defines, compiled and run in a fresh
// namespace whose code objects name `filename`. Callers keep the result
// (a process-wide object, never released) rather than compiling it again.
py::object defined_in_python(const char* source, const char* name, const char* filename);

// `with lock: return body()` for a callable body; with_lock (args.hpp) makes
// the body of a C++ function.
py::object call_holding(py::handle lock, py::handle body);

}  // namespace vcore
