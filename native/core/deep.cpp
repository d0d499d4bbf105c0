// str(), repr() and json.dumps texts, written as the interpreter writes
// them, at any depth.
//
// json decodes values nested far deeper than the interpreter's own repr()
// and json.dumps can write back (from 3.12 the interpreter bounds C
// recursion, from 3.14 by the C stack itself, and their walks need more
// stack per level than the decoder's). The writers here follow the
// interpreter's own algorithms step by step, from a stack kept on the heap:
// containers are re-read live after every item (user code may change them),
// user code (__repr__, __str__, default=, a subclass's items() or __iter__)
// is called as often and in the same order, and a container being written is
// entered in the interpreter's own repr-enter list, so that user code
// reaching it again finds it there as it would under list, tuple and dict's
// own repr. Only a value made of exact containers and scalars is walked at
// any depth: once user code has run in a writer, the levels it opens count
// against the interpreter's own writers' bound (MadeLevels), so what they
// write is written here, and a value that user code keeps making deeper
// ends in RecursionError where theirs ends.
#include "core/py.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vcore {
namespace {

[[noreturn]] void fail() { throw py::error_already_set(); }

py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

py::object checked(PyObject* value) {
  if (!value) fail();
  return py::reinterpret_steal<py::object>(value);
}

// The text, gathered piece by piece and joined once.
class Pieces {
 public:
  void add(PyObject* text) {
    if (PyList_Append(pieces_.ptr(), text) < 0) fail();
  }
  void add(const py::handle& text) { add(text.ptr()); }
  py::str join() const {
    py::object empty = checked(PyUnicode_FromStringAndSize("", 0));
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(empty.ptr(), pieces_.ptr())).release());
  }

 private:
  py::list pieces_;
};

py::object text(const char* ascii) { return checked(PyUnicode_InternFromString(ascii)); }

// The error set now, as an exception instance with its traceback (the
// indicator is cleared), and the same set again (the reference is stolen).
PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void put_error(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

// ================================================================ repr()

// The interpreter's list of containers whose repr is being written on this
// thread, the one Py_ReprEnter keeps in the thread state's dict.
//
// The entries found there when a writer starts belong to reprs further out,
// which leave only after this writer ends: they are searched where they lie,
// as Py_ReprEnter searches the whole list at every enter, rather than copied
// (a copy per writer would make writers nested through user code use memory
// for all that every writer further out holds). The writer's own entries are
// known by a set of its own. Every entry owns a reference to its container,
// so a container that has no references besides those the writer knows of
// (its own and the one of the container it was just read from) is in no
// list: the common case, including every level of a value a writer nested
// in another writes, is answered without a search.
//
// Entering through Py_ReprEnter would search the whole list each time
// (quadratic for a deep value); once the list is known, a container known
// not to be in it is appended directly, as Py_ReprEnter itself appends.
class ReprEntries {
 public:
  ReprEntries() {
    if (PyObject* list = thread_list()) {
      list_ = borrowed(list);
      outer_ = PyList_GET_SIZE(list);
    }
  }

  // Whether a repr further out (the interpreter's or this writer's) is
  // writing the container now; `known` of its references are not entries.
  bool entered(PyObject* container, Py_ssize_t known) const {
    if (Py_REFCNT(container) <= known) return false;
    return mine_.count(container) != 0 || held_further_out(container);
  }

  // Each entry is recorded before the interpreter's list gains it, so that
  // whichever way the writer ends (a C++ allocation failure included), it
  // leaves every entry it made and only those.
  void enter(PyObject* container) {
    mine_.insert(container);
    if (direct_) {
      if (PyList_Append(list_.ptr(), container) < 0) {
        mine_.erase(container);
        fail();
      }
      return;
    }
    const int found = Py_ReprEnter(container);
    if (found != 0) {
      // Failed, or entered by someone else after all: theirs to leave.
      mine_.erase(container);
      if (found < 0) fail();
      return;
    }
    // The list is the one found by its key when the container just entered
    // ends it; from then on containers are appended directly.
    if (!list_) {
      if (PyObject* list = thread_list()) list_ = borrowed(list);
    }
    const Py_ssize_t size = list_ ? PyList_GET_SIZE(list_.ptr()) : 0;
    direct_ = size > 0 && PyList_GET_ITEM(list_.ptr(), size - 1) == container;
  }

  void leave(PyObject* container) {
    if (mine_.erase(container)) Py_ReprLeave(container);
  }

 private:
  static PyObject* thread_list() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return nullptr;
    PyObject* list = PyDict_GetItemString(dict, "Py_Repr");
    return list && PyList_CheckExact(list) ? list : nullptr;
  }

  bool held_further_out(PyObject* container) const {
    if (outer_ == 0) return false;
    PyObject* list = list_.ptr();
    // Read again each time: only their owners change these entries, but a
    // list that is not what it was must never be read past its end.
    for (Py_ssize_t i = std::min(outer_, PyList_GET_SIZE(list)); i-- > 0;) {
      if (PyList_GET_ITEM(list, i) == container) return true;
    }
    return false;
  }

  py::object list_;
  Py_ssize_t outer_ = 0;  // the entries that were there when the writer started
  bool direct_ = false;
  std::unordered_set<PyObject*> mine_;
};

enum class Shape { None, List, Tuple, Dict };

// The containers written here: those whose type writes them with list,
// tuple or dict's own repr (exact ones and subclasses that keep it).
Shape repr_shape(PyObject* value) {
  reprfunc repr = Py_TYPE(value)->tp_repr;
  if (repr == PyList_Type.tp_repr) return Shape::List;
  if (repr == PyTuple_Type.tp_repr) return Shape::Tuple;
  if (repr == PyDict_Type.tp_repr) return Shape::Dict;
  return Shape::None;
}

// Values whose repr() runs no Python code.
bool plain_scalar(PyObject* value) {
  return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
         PyComplex_CheckExact(value);
}

constexpr const char* kReprWhere = " while getting the repr of an object";

class ReprWriter {
 public:
  ReprWriter()
      : comma_(text(", ")), colon_(text(": ")), open_list_(text("[")), close_list_(text("]")),
        open_tuple_(text("(")), close_tuple_(text(")")), close_single_(text(",)")),
        open_dict_(text("{")), close_dict_(text("}")) {}

  ReprWriter(const ReprWriter&) = delete;
  ReprWriter& operator=(const ReprWriter&) = delete;

  ~ReprWriter() {
    // On an error, the containers still open leave the list as the
    // interpreter's reprs leave it while the error passes through them.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) entries_.leave(it->container.ptr());
  }

  py::str write(py::handle root) {
    value(borrowed(root.ptr()), kOwned);
    while (!frames_.empty()) step();
    return out_.join();
  }

 private:
  struct Frame {
    Frame(Shape s, py::object c, std::size_t h) : shape(s), container(std::move(c)), held(h) {}
    Shape shape;
    py::object container;
    std::size_t held;          // what the level holds of the writers' bound
    Py_ssize_t next = 0;       // list/tuple index, or dict position
    Py_ssize_t size = 0;       // a tuple's size
    py::object pending;        // a dict's value, written after its key
  };

  // How many of a value's references the writer knows are not the
  // interpreter's repr entries: its own, and the container's it was read
  // from with no Python code run since.
  static constexpr Py_ssize_t kOwned = 1;
  static constexpr Py_ssize_t kJustRead = 2;

  // One value, as PyObject_Repr writes it.
  void value(py::object item, Py_ssize_t known) {
    PyObject* v = item.ptr();
    const Shape shape = repr_shape(v);
    if (shape == Shape::None) {
      if (!plain_scalar(v)) levels_.ran_user_code();
      out_.add(checked(PyObject_Repr(v)));
      return;
    }
    if (PyErr_CheckSignals() < 0) fail();
    switch (shape) {
      case Shape::List:
        if (PyList_GET_SIZE(v) == 0) return out_.add(text("[]"));
        if (entries_.entered(v, known)) return out_.add(text("[...]"));
        open(shape, std::move(item), open_list_);
        return;
      case Shape::Tuple:
        if (PyTuple_GET_SIZE(v) == 0) return out_.add(text("()"));
        if (entries_.entered(v, known)) return out_.add(text("(...)"));
        open(shape, std::move(item), open_tuple_);
        frames_.back().size = PyTuple_GET_SIZE(v);
        return;
      case Shape::Dict:
        // dict enters itself before it looks at its size.
        if (entries_.entered(v, known)) return out_.add(text("{...}"));
        if (PyDict_GET_SIZE(v) == 0) return out_.add(text("{}"));
        open(shape, std::move(item), open_dict_);
        return;
      case Shape::None:
        break;
    }
  }

  // The frame is on the stack before its container is entered, so that the
  // container is left however the writer ends.
  void open(Shape shape, py::object container, const py::object& opener) {
    const std::size_t held = levels_.open(shape == Shape::List    ? MadeLevels::Kind::List
                                          : shape == Shape::Tuple ? MadeLevels::Kind::Tuple
                                                                  : MadeLevels::Kind::Dict);
    frames_.emplace_back(shape, std::move(container), held);
    entries_.enter(frames_.back().container.ptr());
    out_.add(opener);
  }

  void close(const py::object& closer) {
    out_.add(closer);
    Frame& f = frames_.back();
    entries_.leave(f.container.ptr());
    levels_.close(f.held);
    frames_.pop_back();
  }

  // The next piece of the innermost open container; its items are read
  // again at each step, as the interpreter re-reads them.
  void step() {
    Frame& f = frames_.back();
    PyObject* c = f.container.ptr();
    switch (f.shape) {
      case Shape::List: {
        if (f.next >= PyList_GET_SIZE(c)) return close(close_list_);
        py::object item = borrowed(PyList_GET_ITEM(c, f.next));
        if (f.next++ > 0) out_.add(comma_);
        return value(std::move(item), kJustRead);
      }
      case Shape::Tuple: {
        if (f.next >= f.size) return close(f.size > 1 ? close_tuple_ : close_single_);
        py::object item = borrowed(PyTuple_GET_ITEM(c, f.next));
        if (f.next++ > 0) out_.add(comma_);
        return value(std::move(item), kJustRead);
      }
      case Shape::Dict: {
        if (f.pending) {
          out_.add(colon_);
          // Read before its key's repr, which may have taken it out.
          py::object item = std::move(f.pending);
          f.pending = py::object();
          return value(std::move(item), kOwned);
        }
        const bool first = f.next == 0;
        PyObject *key = nullptr, *item = nullptr;
        if (!PyDict_Next(c, &f.next, &key, &item)) return close(close_dict_);
        py::object owned_key = borrowed(key);
        f.pending = borrowed(item);
        if (!first) out_.add(comma_);
        return value(std::move(owned_key), kJustRead);
      }
      case Shape::None:
        break;
    }
  }

  py::object comma_, colon_, open_list_, close_list_, open_tuple_, close_tuple_, close_single_,
      open_dict_, close_dict_;
  ReprEntries entries_;
  MadeLevels levels_{kReprWhere, MadeLevels::Mirror::Repr};
  std::vector<Frame> frames_;
  Pieces out_;
};

// ================================================================ json.dumps

// How the interpreter's json encoder differs between versions.
#if PY_VERSION_HEX >= 0x030C0000
// An exact dict is walked live; the refusal of NaN shows the value.
constexpr bool kLiveDicts = true;
#define VCORE_NAN_REFUSAL "Out of range float values are not JSON compliant: %R"
#else
constexpr bool kLiveDicts = false;
#define VCORE_NAN_REFUSAL "Out of range float values are not JSON compliant"
#endif
#if PY_VERSION_HEX >= 0x030E0000
// Errors carry notes on where in the value they arose.
constexpr bool kNotes = true;
#else
constexpr bool kNotes = false;
#endif

constexpr const char* kJsonWhere = " while encoding a JSON object";

// The encoder's settings, as JSONEncoder.iterencode hands them to
// c_make_encoder.
struct JsonSettings {
  bool markers = true;  // check_circular
  py::object default_fn;
  py::object encoder;   // encode_basestring(_ascii)
  bool native_encoder = true;  // the encoder is json's own C function
  py::object item_separator;
  py::object key_separator;
  bool allow_nan = true;
  py::object c_encoder;  // the interpreter's own, made for these settings
};

// The text the interpreter's C encoder refuses a list or tuple subclass
// that cannot be iterated with (its wording differs between versions), read
// once from that encoder itself, given such a list of its own.
PyObject* sequence_refusal(const py::object& c_encoder) {
  static PyObject* text = nullptr;  // made once per process, never released
  if (text) return text;
  py::dict body;
  body["__iter__"] = py::none();
  py::object unlistable =
      checked(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                    "Unlistable", &PyList_Type, body.ptr()));
  py::object probe = checked(PyObject_CallNoArgs(unlistable.ptr()));
  py::object written = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(c_encoder.ptr(), "On", probe.ptr(), Py_ssize_t{0}));
  if (written || !PyErr_ExceptionMatches(PyExc_TypeError)) {
    if (written) PyErr_SetString(PyExc_SystemError, "json's encoder wrote a list it cannot read");
    fail();
  }
  py::object refusal = fetch_error();
  text = checked(PyObject_Str(refusal.ptr())).release().ptr();
  return text;
}

// Whether iterating a list or tuple (PySequence_Fast's copy of a subclass)
// may run Python code: only a subclass with an __iter__ of its own.
bool iterates_itself(PyObject* seq) {
  const getiterfunc own = Py_TYPE(seq)->tp_iter;
  return own != (PyList_Check(seq) ? PyList_Type.tp_iter : PyTuple_Type.tp_iter);
}

// The C encoder's walk (c_make_encoder's encoder_listencode_obj and the
// list and dict walks below it) for the settings json.dumps passes on.
class JsonWriter {
 public:
  explicit JsonWriter(JsonSettings settings)
      : s_(std::move(settings)), null_(text("null")), true_(text("true")), false_(text("false")),
        open_list_(text("[")), close_list_(text("]")), open_dict_(text("{")),
        close_dict_(text("}")), empty_list_(text("[]")), empty_dict_(text("{}")) {}

  py::str write(py::handle root) {
    try {
      pending_ = borrowed(root.ptr());
      for (;;) {
        if (pending_) {
          py::object item = std::move(pending_);
          pending_ = py::object();
          encode(std::move(item));
        } else if (frames_.empty()) {
          break;
        } else {
          step();
        }
      }
    } catch (py::error_already_set& error) {
      if (kNotes) {
        error.restore();
        annotate();
        fail();
      }
      throw;
    }
    return out_.join();
  }

 private:
  enum class Kind { Sequence, LiveDict, Items, Default };

  struct Frame {
    Frame(Kind k, py::object c, py::object i, std::size_t h)
        : kind(k), container(std::move(c)), items(std::move(i)), held(h) {}
    Kind kind;
    py::object container;     // the sequence, the dict, or the object default= was given
    py::object items;         // what a sequence is read from, or a dict's items() list
    std::size_t held;         // what the level holds of the writers' bound
    Py_ssize_t next = 0;      // index, or dict position
    Py_ssize_t current = 0;   // the sequence item being written
    py::object key;           // the dict key whose value is being written
    bool in_child = false;    // an item (or default's answer) is being written
    bool first = true;
  };

  void encode(py::object item) {
    PyObject* v = item.ptr();
    if (v == Py_None) return out_.add(null_);
    if (v == Py_True) return out_.add(true_);
    if (v == Py_False) return out_.add(false_);
    if (PyUnicode_Check(v)) return out_.add(encode_string(v));
    if (PyLong_Check(v)) return out_.add(checked(PyLong_Type.tp_repr(v)));
    if (PyFloat_Check(v)) return out_.add(encode_float(v));
    if (PyList_Check(v) || PyTuple_Check(v)) return open_sequence(std::move(item));
    if (PyDict_Check(v)) return open_dict(std::move(item));
    open_default(std::move(item));
  }

  // Marks a container or a default= object as being written: met again
  // inside itself, it is a circular reference (or, unchecked, a recursion
  // without end).
  void enter_marker(PyObject* v) {
    if (!open_.insert(v).second) {
      if (!s_.markers) raise_endless(kJsonWhere);
      PyErr_SetString(PyExc_ValueError, "Circular reference detected");
      fail();
    }
  }

  // Read as PySequence_Fast reads it: an exact list or tuple live from
  // itself, anything else once, through its own iteration; the marker and
  // the notes are the original's.
  void open_sequence(py::object seq) {
    PyObject* v = seq.ptr();
    const std::size_t held = levels_.open(MadeLevels::Kind::List);
    if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v) && iterates_itself(v)) {
      levels_.ran_user_code();
    }
    py::object items = fast_sequence(v);
    if (size_of(items.ptr()) == 0) {
      levels_.close(held);
      return out_.add(empty_list_);
    }
    enter_marker(v);
    out_.add(open_list_);
    frames_.emplace_back(Kind::Sequence, std::move(seq), std::move(items), held);
  }

  // PySequence_Fast(seq, <the encoder's refusal>): only a sequence that
  // gives no iterator is refused in the encoder's words; whatever its
  // iteration raises passes as it was raised.
  py::object fast_sequence(PyObject* v) {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return borrowed(v);
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
    if (!iterator) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_TypeError, sequence_refusal(s_.c_encoder));
      }
      fail();
    }
    return checked(PySequence_List(iterator.ptr()));
  }

  void open_dict(py::object dct) {
    PyObject* v = dct.ptr();
    const std::size_t held = levels_.open(MadeLevels::Kind::Dict);
    // The size of the dict itself, whatever a subclass's items() gives.
    if (PyDict_GET_SIZE(v) == 0) {
      levels_.close(held);
      return out_.add(empty_dict_);
    }
    enter_marker(v);
    out_.add(open_dict_);
    if (kLiveDicts && PyDict_CheckExact(v)) {
      frames_.emplace_back(Kind::LiveDict, std::move(dct), py::object(), held);
      return;
    }
    if (!PyDict_CheckExact(v)) levels_.ran_user_code();
    py::object items = checked(PyMapping_Items(v));
    frames_.emplace_back(Kind::Items, std::move(dct), std::move(items), held);
  }

  void open_default(py::object obj) {
    PyObject* v = obj.ptr();
    enter_marker(v);
    levels_.ran_user_code();
    py::object answer = checked(PyObject_CallOneArg(s_.default_fn.ptr(), v));
    // Counted after the call, where the encoder checks its own depth: a
    // default= that never settles on a JSON value ends at the bound.
    const std::size_t held = levels_.open(MadeLevels::Kind::Default);
    frames_.emplace_back(Kind::Default, std::move(obj), py::object(), held);
    frames_.back().in_child = true;
    pending_ = std::move(answer);
  }

  // The size of what a sequence is read from: an exact list or tuple.
  static Py_ssize_t size_of(PyObject* items) {
    return PyList_CheckExact(items) ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items);
  }

  // Ends the innermost frame; a container's closer is written, a default=
  // object has none.
  void close(const py::object* closer = nullptr) {
    Frame& f = frames_.back();
    open_.erase(f.container.ptr());
    levels_.close(f.held);
    if (closer) out_.add(*closer);
    frames_.pop_back();
  }

  void step() {
    Frame& f = frames_.back();
    f.in_child = false;
    PyObject* c = f.container.ptr();
    switch (f.kind) {
      case Kind::Default:
        return close();
      case Kind::Sequence: {
        PyObject* items = f.items.ptr();
        if (f.next >= size_of(items)) return close(&close_list_);
        PyObject* item = PyList_CheckExact(items) ? PyList_GET_ITEM(items, f.next)
                                                  : PyTuple_GET_ITEM(items, f.next);
        if (f.next > 0) out_.add(s_.item_separator);
        f.current = f.next++;
        f.in_child = true;
        pending_ = borrowed(item);
        return;
      }
      case Kind::LiveDict: {
        PyObject *key = nullptr, *value = nullptr;
        if (!PyDict_Next(c, &f.next, &key, &value)) return close(&close_dict_);
        return key_value(f, borrowed(key), borrowed(value));
      }
      case Kind::Items: {
        PyObject* items = f.items.ptr();
        if (!PyList_Check(items) || f.next >= PyList_GET_SIZE(items)) return close(&close_dict_);
        py::object item = borrowed(PyList_GET_ITEM(items, f.next++));
        PyObject* pair = item.ptr();
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
          fail();
        }
        return key_value(f, borrowed(PyTuple_GET_ITEM(pair, 0)),
                         borrowed(PyTuple_GET_ITEM(pair, 1)));
      }
    }
  }

  // One member of a dict: its key as a JSON text, then its value.
  void key_value(Frame& f, py::object key, py::object value) {
    PyObject* k = key.ptr();
    py::object keystr;
    if (PyUnicode_Check(k)) {
      keystr = key;
    } else if (PyFloat_Check(k)) {
      keystr = encode_float(k);
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      keystr = k == Py_True ? true_ : k == Py_False ? false_ : null_;
    } else if (PyLong_Check(k)) {
      keystr = checked(PyLong_Type.tp_repr(k));
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                   Py_TYPE(k)->tp_name);
      fail();
    }
    if (!f.first) out_.add(s_.item_separator);
    f.first = false;
    out_.add(encode_string(keystr.ptr()));
    out_.add(s_.key_separator);
    f.key = std::move(key);
    f.in_child = true;
    pending_ = std::move(value);
  }

  py::object encode_string(PyObject* value) {
    if (!s_.native_encoder) levels_.ran_user_code();
    py::object encoded = checked(PyObject_CallOneArg(s_.encoder.ptr(), value));
    if (!PyUnicode_Check(encoded.ptr())) {
      PyErr_Format(PyExc_TypeError, "encoder() must return a string, not %.80s",
                   Py_TYPE(encoded.ptr())->tp_name);
      fail();
    }
    return encoded;
  }

  py::object encode_float(PyObject* value) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (Py_IS_FINITE(d)) return checked(PyFloat_Type.tp_repr(value));
    if (!s_.allow_nan) {
      PyErr_Format(PyExc_ValueError, VCORE_NAN_REFUSAL, value);
      fail();
    }
    return text(d > 0 ? "Infinity" : d < 0 ? "-Infinity" : "NaN");
  }

  // The notes the encoder adds as an error passes out through the items
  // being written, innermost first. A note that cannot be made (a key's
  // repr() fails) replaces the error with its own, the first as its
  // context, and the notes further out go to that one.
  void annotate() {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!it->in_child) continue;
      PyObject* exc = take_error();
      PyObject* c = it->container.ptr();
      PyObject* note = nullptr;
      switch (it->kind) {
        case Kind::Sequence:
          note = PyUnicode_FromFormat("when serializing %T item %zd", c, it->current);
          break;
        case Kind::LiveDict:
        case Kind::Items:
          note = PyUnicode_FromFormat("when serializing %T item %R", c, it->key.ptr());
          break;
        case Kind::Default:
          note = PyUnicode_FromFormat("when serializing %T object", c);
          break;
      }
      PyObject* added = nullptr;
      if (note) {
        if (PyObject* add = PyObject_GetAttrString(PyExc_BaseException, "add_note")) {
          added = PyObject_CallFunctionObjArgs(add, exc, note, nullptr);
          Py_DECREF(add);
        }
        Py_DECREF(note);
      }
      if (added) {
        Py_DECREF(added);
        put_error(exc);
      } else {
        PyObject* replacing = take_error();
        PyException_SetContext(replacing, exc);
        put_error(replacing);
      }
    }
  }

  JsonSettings s_;
  py::object null_, true_, false_, open_list_, close_list_, open_dict_, close_dict_,
      empty_list_, empty_dict_;
  std::vector<Frame> frames_;
  std::unordered_set<PyObject*> open_;  // kept alive by their frames
  py::object pending_;                  // the value to write next
  MadeLevels levels_{kJsonWhere, MadeLevels::Mirror::Json};
  Pieces out_;
};

// Options this writer follows; json.dumps writes any other itself.
bool writer_follows(const py::dict& options) {
  static const char* const kFollowed[] = {"ensure_ascii", "separators", "default", "allow_nan",
                                          "check_circular"};
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(options.ptr(), &pos, &key, &value)) {
    bool followed = false;
    for (const char* known : kFollowed) {
      followed = followed || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, known) == 0);
    }
    if (!followed) return false;
  }
  return true;
}

// Whether json.dumps would use its ready-made encoder for these options.
bool default_options(const py::dict& options) {
  auto given = [&options](const char* name) -> PyObject* {
    return PyDict_GetItemString(options.ptr(), name);
  };
  for (const char* flag : {"ensure_ascii", "check_circular", "allow_nan"}) {
    if (PyObject* value = given(flag)) {
      if (!truthy(value)) return false;
    }
  }
  for (const char* setting : {"separators", "default"}) {
    if (PyObject* value = given(setting)) {
      if (value != Py_None) return false;
    }
  }
  return true;
}

}  // namespace

py::str str_of(py::handle value) {
  PyObject* v = value.ptr();
  // str() of a container whose type keeps object's __str__ is its repr.
  if (repr_shape(v) != Shape::None && Py_TYPE(v)->tp_str == PyBaseObject_Type.tp_str) {
    return ReprWriter().write(value);
  }
  return py::reinterpret_steal<py::str>(checked(PyObject_Str(v)).release());
}

py::str repr_of(py::handle value) {
  PyObject* v = value.ptr();
  if (repr_shape(v) != Shape::None) return ReprWriter().write(value);
  return py::reinterpret_steal<py::str>(checked(PyObject_Repr(v)).release());
}

py::str json_dumps(py::handle value, py::dict options) {
  py::module_ json = py::module_::import("json");
  py::module_ encoder_module = py::module_::import("json.encoder");
  py::object make_encoder = encoder_module.attr("c_make_encoder");
  if (!writer_follows(options) || make_encoder.is_none()) {
    return py::reinterpret_steal<py::str>(
        checked(PyObject_Call(json.attr("dumps").ptr(), py::make_tuple(value).ptr(), options.ptr()))
            .release());
  }
  // What json.dumps does: the ready-made encoder or one made for the
  // options, then its encode(): a str on its own is encoded whole,
  // anything else by the C encoder's walk.
  py::object encoder = default_options(options)
                           ? json.attr("_default_encoder")
                           : checked(PyObject_Call(json.attr("JSONEncoder").ptr(),
                                                   py::tuple().ptr(), options.ptr()));
  const int is_text = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  if (is_text < 0) fail();
  const bool ascii = truthy(encoder.attr("ensure_ascii"));
  py::object encode_text =
      encoder_module.attr(ascii ? "encode_basestring_ascii" : "encode_basestring");
  if (is_text) {
    return py::reinterpret_steal<py::str>(
        checked(PyObject_CallOneArg(encode_text.ptr(), value.ptr())).release());
  }

  JsonSettings settings;
  settings.markers = truthy(encoder.attr("check_circular"));
  settings.default_fn = encoder.attr("default");
  settings.encoder = encode_text;
  // The encoder's own C function, unless json.encoder's was replaced (then
  // each string it encodes runs Python code).
  settings.native_encoder =
      encode_text.is(encoder_module.attr(ascii ? "c_encode_basestring_ascii" : "c_encode_basestring"));
  settings.key_separator = encoder.attr("key_separator");
  settings.item_separator = encoder.attr("item_separator");
  // The interpreter's own encoder is made for the same settings, so that
  // settings it refuses are refused with its errors.
  py::object markers = settings.markers ? py::object(py::dict()) : py::object(py::none());
  settings.c_encoder =
      make_encoder(markers, settings.default_fn, encode_text, encoder.attr("indent"),
                   settings.key_separator, settings.item_separator, encoder.attr("sort_keys"),
                   encoder.attr("skipkeys"), encoder.attr("allow_nan"));
  settings.allow_nan = truthy(encoder.attr("allow_nan"));
  return JsonWriter(std::move(settings)).write(value);
}

[[noreturn]] void raise_endless(const char* where) {
  raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
}

}  // namespace vcore
