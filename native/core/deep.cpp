// Texts of values nested deeper than the interpreter's own writers reach.
//
// From 3.12 the interpreter bounds C recursion, and from 3.14 it bounds it by
// the C stack itself, while json decodes values nested far deeper than
// repr() or json.dumps can then write back: their walks take more stack per
// level than the decoder's. The writers here open lists, tuples and dicts
// level by level from a stack kept on the heap; every scalar and every key
// is still written by the interpreter, so the text is the one it would give
// with a stack deep enough.
#include "core/py.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace vcore {
namespace {

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// What is left to write, last step first.
struct Step {
  enum Kind { Piece, Value, Key, Close } kind;
  py::object object;
};

class NestedWriter {
 public:
  virtual ~NestedWriter() = default;

  py::str write(py::handle root) {
    steps_.push_back({Step::Value, borrow(root)});
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      switch (step.kind) {
        case Step::Piece:
          add(step.object);
          break;
        case Step::Value:
          if (!open(step.object)) add(scalar(step.object));
          break;
        case Step::Key:
          write_key(step.object);
          break;
        case Step::Close:
          open_.erase(step.object.ptr());
          break;
      }
    }
    PyObject* text = PyUnicode_Join(py::str("").ptr(), pieces_.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
  }

 protected:
  // Writes the opening of a container and schedules the rest; false for a
  // value written whole by scalar().
  virtual bool open(py::handle value) = 0;
  virtual py::object scalar(py::handle value) = 0;
  // A dict's key; by default written as any value is.
  virtual void write_key(py::handle key) {
    if (!open(key)) add(scalar(key));
  }

  void add(py::handle text) {
    if (PyList_Append(pieces_.ptr(), text.ptr()) < 0) throw py::error_already_set();
  }

  // True when the container is already being written further up: the value
  // holds itself.
  bool reopened(py::handle container) { return !open_.insert(container.ptr()).second; }

  // Schedules `items` between `opener` (written now) and `closer`, separated
  // by `separator`; a dict's items are (key, value) pairs joined by `joiner`.
  void schedule(py::handle container, const py::list& items, const char* opener,
                py::handle separator, const char* closer, py::handle joiner = {}) {
    add(py::str(opener));
    steps_.push_back({Step::Close, borrow(container)});
    steps_.push_back({Step::Piece, py::str(closer)});
    for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()); i-- > 0;) {
      py::handle item = PyList_GET_ITEM(items.ptr(), i);
      if (joiner) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
          raise(PyExc_TypeError, "items must return 2-tuples");
        }
        steps_.push_back({Step::Value, borrow(PyTuple_GET_ITEM(item.ptr(), 1))});
        steps_.push_back({Step::Piece, borrow(joiner)});
        steps_.push_back({Step::Key, borrow(PyTuple_GET_ITEM(item.ptr(), 0))});
      } else {
        steps_.push_back({Step::Value, borrow(item)});
      }
      if (i > 0) steps_.push_back({Step::Piece, borrow(separator)});
    }
  }

 private:
  std::vector<Step> steps_;
  std::unordered_set<PyObject*> open_;  // kept alive by their Close steps
  py::list pieces_;
};

py::list items_of(py::handle dict) {
  PyObject* items = PyDict_CheckExact(dict.ptr()) ? PyDict_Items(dict.ptr())
                                                  : PyMapping_Items(dict.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

py::list list_of(py::handle sequence) {
  PyObject* items = PySequence_List(sequence.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

// repr() of exact lists, tuples and dicts, as list, tuple and dict write
// it; a container met again inside itself shows as they show it, "[...]".
// Written here at any depth, in time linear in the size: the interpreter's
// own repr needs stack for every level and, to find a container met again,
// looks through every container still open, which makes a deep one
// quadratic.
class ReprWriter : public NestedWriter {
 protected:
  bool open(py::handle value) override {
    PyObject* v = value.ptr();
    const bool is_list = PyList_CheckExact(v), is_tuple = PyTuple_CheckExact(v),
               is_dict = PyDict_CheckExact(v);
    if (!is_list && !is_tuple && !is_dict) return false;
    const char* opener = is_list ? "[" : is_tuple ? "(" : "{";
    const char* closer = is_list ? "]" : is_tuple ? ")" : "}";
    const Py_ssize_t size = is_dict ? PyDict_GET_SIZE(v) : Py_SIZE(v);
    if (size == 0) {
      add(py::str(std::string(opener) + closer));
      return true;
    }
    if (reopened(value)) {
      add(py::str(std::string(opener) + "..." + closer));
      return true;
    }
    if (is_dict) {
      schedule(value, items_of(value), opener, comma_, closer, py::str(": "));
    } else {
      // A tuple of one is written with its comma: "(1,)".
      schedule(value, list_of(value), opener, comma_, is_tuple && size == 1 ? ",)" : closer);
    }
    return true;
  }

  py::object scalar(py::handle value) override {
    PyObject* text = PyObject_Repr(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }

 private:
  py::str comma_{", "};
};

// json.dumps with the given options; only options this writer follows reach it.
class JsonWriter : public NestedWriter {
 public:
  JsonWriter(py::object dumps, py::dict options)
      : dumps_(std::move(dumps)), options_(std::move(options)) {
    py::object separators = dict_get(options_, "separators", py::none());
    if (separators.is_none()) {
      item_separator_ = py::str(", ");
      key_separator_ = py::str(": ");
    } else {
      auto [item, key] = pair_items(separators, "separators must be a pair of texts");
      item_separator_ = item;
      key_separator_ = key;
    }
    py::object check = dict_get(options_, "check_circular", py::bool_(true));
    check_circular_ = truthy(check);
  }

 protected:
  bool open(py::handle value) override {
    PyObject* v = value.ptr();
    const bool is_sequence = PyList_Check(v) || PyTuple_Check(v);
    if (!is_sequence && !PyDict_Check(v)) return false;
    py::list items = is_sequence ? list_of(value) : items_of(value);
    if (PyList_GET_SIZE(items.ptr()) == 0) {
      add(py::str(is_sequence ? "[]" : "{}"));
      return true;
    }
    if (reopened(value)) {
      // Without the check, json.dumps would recurse until the stack ends.
      if (!check_circular_) raise_endless(" while encoding a JSON object");
      raise(PyExc_ValueError, "Circular reference detected");
    }
    if (is_sequence) {
      schedule(value, items, "[", item_separator_, "]");
    } else {
      schedule(value, items, "{", item_separator_, "}", key_separator_);
    }
    return true;
  }

  py::object scalar(py::handle value) override { return dumps(value); }

  // A key is written as json.dumps writes keys: a text as itself, a number,
  // a boolean or None as its JSON text inside quotes. For any other key,
  // json.dumps itself raises its error.
  void write_key(py::handle key) override {
    PyObject* k = key.ptr();
    if (PyUnicode_Check(k)) {
      add(dumps(key));
      return;
    }
    if (k == Py_None || PyBool_Check(k) || PyLong_Check(k) || PyFloat_Check(k)) {
      add(py::str("\"") + dumps(key) + py::str("\""));
      return;
    }
    py::dict probe;
    probe[key] = py::none();
    dumps(probe);
    raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not " +
                               std::string(Py_TYPE(k)->tp_name));
  }

 private:
  py::object dumps(py::handle value) {
    PyObject* text = PyObject_Call(dumps_.ptr(), py::make_tuple(value).ptr(), options_.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }

  py::object dumps_;
  py::dict options_;
  py::object item_separator_;
  py::object key_separator_;
  bool check_circular_ = true;
};

// Options under which the writer above writes what json.dumps writes.
bool writer_follows(const py::dict& options) {
  static const char* const kFollowed[] = {"ensure_ascii", "separators", "default", "allow_nan",
                                          "check_circular"};
  for (auto item : options) {
    std::string name = utf8(item.first);
    bool followed = false;
    for (const char* known : kFollowed) followed = followed || name == known;
    if (!followed) return false;
  }
  return true;
}

}  // namespace

bool is_plain_container(py::handle value) {
  PyObject* v = value.ptr();
  return PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v);
}

py::str container_repr(py::handle value) { return ReprWriter().write(value); }

py::str json_dumps(py::handle value, py::dict options) {
  py::object dumps = py::module_::import("json").attr("dumps");
  PyObject* text = PyObject_Call(dumps.ptr(), py::make_tuple(value).ptr(), options.ptr());
  if (text) return py::reinterpret_steal<py::str>(text);
  if (!PyErr_ExceptionMatches(PyExc_RecursionError) || !writer_follows(options)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return JsonWriter(dumps, options).write(value);
}

[[noreturn]] void raise_endless(const char* where) {
  raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
}

}  // namespace vcore
