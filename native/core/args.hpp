// Python callables made from C++ functions, binding their arguments the way
// a Python `def` does.
//
// Every function, method, constructor, static and class method of the
// modules is made here. A call is bound by CPython's own rules and refused
// with CPython's own messages ("f() takes 2 positional arguments but 3 were
// given", "f() got an unexpected keyword argument 'x'", ...), which name
// parameters but never show a value: arguments carry passwords, tokens and
// cookies. (pybind11's typed dispatch prints the repr of every argument, so
// no module uses it.)
//
//   vcore::def(m, "parse", {positional("text"), keyword_or("strict", py::bool_(false))},
//              [](py::object text, py::object strict) { ... });
//   vcore::add_method(cls, "get", {positional_or("name", py::none())},
//                     [](py::object self, py::object name) { ... });
//
// The C++ function takes one parameter per Python parameter, in order (for a
// method or class method, `self` / `cls` first). Each is py::object or
// py::handle; a *args parameter may be py::args/py::tuple and a **kwargs
// parameter py::kwargs/py::dict. py::str, py::list, py::dict, py::tuple and
// py::int_ are checked: "f() argument 'x' must be list, not int". Every maker
// below takes an optional docstring last.
#pragma once

#include "core/py.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcore {

enum class ParamKind { PositionalOnly, Positional, KeywordOnly, VarPositional, VarKeyword };

struct Param {
  const char* name;
  ParamKind kind = ParamKind::Positional;
  bool required = true;
  py::object fallback = py::object();  // an optional parameter left out: this, or null
};

inline Param positional(const char* name) { return {name, ParamKind::Positional, true, {}}; }
inline Param keyword(const char* name) { return {name, ParamKind::KeywordOnly, true, {}}; }
inline Param positional_only(const char* name) {
  return {name, ParamKind::PositionalOnly, true, {}};
}
// Optional parameters; without a fallback, a parameter left out binds to a
// null handle (test with `!value`) so the body can tell it from None.
inline Param positional_or(const char* name, py::object fallback = py::object()) {
  return {name, ParamKind::Positional, false, std::move(fallback)};
}
inline Param keyword_or(const char* name, py::object fallback = py::object()) {
  return {name, ParamKind::KeywordOnly, false, std::move(fallback)};
}
inline Param star_args(const char* name = "args") {
  return {name, ParamKind::VarPositional, false, {}};
}
inline Param star_kwargs(const char* name = "kwargs") {
  return {name, ParamKind::VarKeyword, false, {}};
}

// The parameter list of one callable and the binder that applies it.
class Signature {
 public:
  Signature(std::string qualname, std::vector<Param> params);
  ~Signature();
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  // Binds a vectorcall-style call into `out` (one value per parameter, in
  // order). Returns false with a Python error set.
  bool bind(PyObject* const* args, size_t nargs, PyObject* kwnames,
            std::vector<py::object>& out) const;

  const std::string& qualname() const { return qualname_; }
  size_t size() const { return params_.size(); }
  const Param& param(size_t i) const { return params_[i]; }

 private:
  struct Slot;
  long keyword_slot(PyObject* keyword) const;
  bool refuse_keyword(PyObject* keyword, PyObject* kwnames) const;
  bool is_star(size_t i) const {
    return params_[i].kind == ParamKind::VarPositional || params_[i].kind == ParamKind::VarKeyword;
  }

  std::string qualname_;
  std::vector<Param> params_;
  std::vector<PyObject*> names_;  // interned, owned
  size_t positional_ = 0;         // positional-only + positional
  size_t posonly_ = 0;
  long varargs_ = -1, varkw_ = -1;
};

// The C++ side of a callable: its signature and a body over bound values.
struct Callable {
  std::unique_ptr<Signature> signature;
  std::function<py::object(std::vector<py::object>&)> body;
  bool binds_self = false;  // bound to the instance when read through one
  std::string name;
  std::string module;
  std::string doc;  // __doc__ (None when empty)
};

// A Python callable object owning `callable`.
py::object make_callable(std::unique_ptr<Callable> callable);

// TypeError "<function>() argument '<argument>' must be <expected>, not <type>".
[[noreturn]] void wrong_kind(const char* function, const char* argument, const char* expected,
                             py::handle got);
[[noreturn]] void wrong_kind(const std::string& function, const char* argument,
                             const char* expected, py::handle got);
void expect_str(const char* function, const char* argument, py::handle value);
void expect_dict(const char* function, const char* argument, py::handle value);
void expect_list(const char* function, const char* argument, py::handle value);

namespace detail {

template <typename T>
struct function_traits : function_traits<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename R, typename... A>
struct function_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct function_traits<R (&)(A...)> : function_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct function_traits<R(A...)> : function_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...) const> : function_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...)> : function_traits<R (*)(A...)> {};

template <typename U>
constexpr const char* kind_name() {
  if constexpr (std::is_same_v<U, py::str>) return "str";
  if constexpr (std::is_same_v<U, py::list>) return "list";
  if constexpr (std::is_base_of_v<py::dict, U>) return "dict";
  if constexpr (std::is_base_of_v<py::tuple, U>) return "tuple";
  return "int";
}

// One bound value as the body's parameter type.
template <typename T>
T as_arg(py::object& value, const Signature& sig, size_t index) {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<U, py::object> || std::is_same_v<U, py::handle>) {
    return value;
  } else {
    static_assert(std::is_same_v<U, py::str> || std::is_same_v<U, py::list> ||
                      std::is_same_v<U, py::dict> || std::is_same_v<U, py::tuple> ||
                      std::is_same_v<U, py::int_> || std::is_same_v<U, py::args> ||
                      std::is_same_v<U, py::kwargs>,
                  "a bound parameter is py::object, py::handle or a checked Python type");
    // Checked even for *args / **kwargs slots, whose values the binder made
    // itself: a body declared with the wrong type must not misread a value.
    if (value && !U::check_(value)) {
      wrong_kind(sig.qualname(), sig.param(index).name, kind_name<U>(), value);
    }
    return py::reinterpret_borrow<U>(value);
  }
}

template <typename R>
py::object as_result(R&& value) {
  using U = std::remove_cv_t<std::remove_reference_t<R>>;
  if constexpr (std::is_base_of_v<py::handle, U>) {
    return py::reinterpret_borrow<py::object>(value);
  } else {
    return py::cast(std::forward<R>(value));
  }
}

template <typename F, typename Tuple, size_t... I>
py::object invoke(F& f, std::vector<py::object>& values, const Signature& sig,
                  std::index_sequence<I...>) {
  using R = decltype(f(as_arg<std::tuple_element_t<I, Tuple>>(values[I], sig, I)...));
  if constexpr (std::is_void_v<R>) {
    f(as_arg<std::tuple_element_t<I, Tuple>>(values[I], sig, I)...);
    return py::none();
  } else {
    return as_result(f(as_arg<std::tuple_element_t<I, Tuple>>(values[I], sig, I)...));
  }
}

// Checks that a body fits its parameter list (a programming error otherwise,
// reported when the module loads).
void check_arity(const Signature& sig, size_t body_arity);

template <typename F>
std::unique_ptr<Callable> callable_of(std::string qualname, std::vector<Param> params, F&& f,
                                      bool binds_self, std::string name, std::string module,
                                      const char* doc) {
  using Fn = std::decay_t<F>;
  using Args = typename function_traits<Fn>::args;
  constexpr size_t arity = std::tuple_size_v<Args>;
  auto c = std::make_unique<Callable>();
  c->signature = std::make_unique<Signature>(std::move(qualname), std::move(params));
  check_arity(*c->signature, arity);
  const Signature* sig = c->signature.get();
  c->body = [fn = Fn(std::forward<F>(f)), sig](std::vector<py::object>& values) mutable {
    return invoke<Fn, Args>(fn, values, *sig, std::make_index_sequence<arity>());
  };
  c->binds_self = binds_self;
  c->name = std::move(name);
  c->module = std::move(module);
  if (doc) c->doc = doc;
  return c;
}

std::string qualified(py::handle scope, const char* name);
std::string module_of(py::handle scope);
std::vector<Param> with_first(const char* first, std::initializer_list<Param> params);

}  // namespace detail

// A callable named `qualname` (its __name__ is the last dotted part), not
// attached anywhere: keys for sorted(), hooks, thread targets.
template <typename F>
py::object function(const char* qualname, std::initializer_list<Param> params, F&& f,
                    const char* module = "", const char* doc = nullptr) {
  std::string q(qualname);
  std::string name = q.substr(q.rfind('.') + 1);
  return make_callable(detail::callable_of(q, std::vector<Param>(params), std::forward<F>(f),
                                           false, name, module, doc));
}

// `with lock: return body()`. The statement is the interpreter's own, so a
// lock is taken and left exactly as `with` does it: __enter__ and __exit__
// looked up as the running interpreter looks them up, an error of leaving
// raised (with the body's error as its context), a true __exit__ result
// suppressing the body's error. A lock's acquire releases the GIL while it
// waits. The body owns what it uses: the callable made of it may outlive
// this call (a traceback keeps the frame that held it).
template <typename F>
py::object with_lock(py::handle lock, F body, const char* module = "") {
  py::object call = function("held.<locals>.body", {}, std::move(body), module);
  return call_holding(lock, call);
}

// A module-level function m.<name>.
template <typename F>
void def(py::module_ m, const char* name, std::initializer_list<Param> params, F&& f,
         const char* doc = nullptr) {
  py::object fn = make_callable(detail::callable_of(name, std::vector<Param>(params),
                                                    std::forward<F>(f), false, name,
                                                    detail::module_of(m), doc));
  py::setattr(m, name, fn);
}

// An instance method: the body's first parameter is `self`.
template <typename F>
void add_method(py::handle cls, const char* name, std::initializer_list<Param> params, F&& f,
                const char* doc = nullptr) {
  py::object fn = make_callable(detail::callable_of(
      detail::qualified(cls, name), detail::with_first("self", params), std::forward<F>(f),
      true, name, detail::module_of(cls), doc));
  py::setattr(cls, name, fn);
}

// A static method: no implicit first parameter.
template <typename F>
void add_staticmethod(py::handle cls, const char* name, std::initializer_list<Param> params,
                      F&& f, const char* doc = nullptr) {
  py::object fn = make_callable(detail::callable_of(detail::qualified(cls, name),
                                                    std::vector<Param>(params),
                                                    std::forward<F>(f), false, name,
                                                    detail::module_of(cls), doc));
  py::object wrapped = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!wrapped) throw py::error_already_set();
  py::setattr(cls, name, wrapped);
}

// A class method: the body's first parameter is `cls` (the callable binds
// like a method; classmethod hands it the class).
template <typename F>
void add_classmethod(py::handle cls, const char* name, std::initializer_list<Param> params,
                     F&& f, const char* doc = nullptr) {
  py::object fn = make_callable(detail::callable_of(
      detail::qualified(cls, name), detail::with_first("cls", params), std::forward<F>(f),
      true, name, detail::module_of(cls), doc));
  py::object wrapped = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
  if (!wrapped) throw py::error_already_set();
  py::setattr(cls, name, wrapped);
}

// A read-only property whose getter takes `self`.
template <typename F>
void add_property(py::handle cls, const char* name, F&& getter) {
  py::object fget = make_callable(detail::callable_of(detail::qualified(cls, name),
                                                      {Param{"self"}}, std::forward<F>(getter),
                                                      true, name, detail::module_of(cls), nullptr));
  py::object property = py::module_::import("builtins").attr("property");
  py::setattr(cls, name, property(fget));
}

}  // namespace vcore
