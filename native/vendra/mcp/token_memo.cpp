// vendra.mcp.token_memo: the MCP server's per-user view of the credential
// record, held in memory.
//
// One memo per user folder, kept in a process-wide registry. A memo reads
// the record once when it is built and again only when told to; requests
// are answered from memory under a short per-memo lock. Lock order: the
// registry lock, then a memo's lock, never the other way round.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <optional>
#include <string>
#include <utility>

namespace {

namespace py = pybind11;
using vcore::positional_or;
using vcore::raise;

constexpr const char* kModule = "vendra.mcp.token_memo";
constexpr const char* kDefaultSystem = "corvo";

py::object attr(const char* name) { return vcore::module_attr(kModule, name); }

// body() with `lock` held, as `with lock:` holds it.
template <typename F>
py::object with_lock(py::handle lock, F body) {
  return vcore::with_lock(lock, std::move(body), kModule);
}

bool names_no_folder(py::handle base_dir) {
  return base_dir.is_none() ||
         (vcore::is_str(base_dir) && PyUnicode_GET_LENGTH(base_dir.ptr()) == 0);
}

// The folder argument's text form, unchanged; None for the default store.
py::object registry_key(py::handle base_dir) {
  if (names_no_folder(base_dir)) return py::none();
  return vcore::str_of(base_dir);
}

// mapping.get(key) (a subclass answers through its own get); None when the
// key is absent.
py::object lookup(py::handle mapping, py::handle key) { return vcore::get(mapping, key); }

py::object lookup(py::handle mapping, const char* key) { return vcore::get(mapping, key); }

py::dict data_of(py::handle self) {
  py::object data = py::reinterpret_borrow<py::object>(self).attr("_data");
  if (!PyDict_Check(data.ptr())) raise(PyExc_TypeError, "memo data must be a dict");
  return py::reinterpret_borrow<py::dict>(data);
}

// ---------------------------------------------------------------- time

py::object now_utc() {
  return attr("datetime").attr("now")(attr("timezone").attr("utc"));
}

// An ISO-8601 date or date-time text as an aware instant (no zone: UTC);
// nothing for any other value. A stored value of another kind than text
// counts as unreadable rather than failing the request.
std::optional<py::object> read_expiry(py::handle value) {
  if (!vcore::is_str(value)) return std::nullopt;
  py::object parsed;
  try {
    parsed = attr("datetime").attr("fromisoformat")(value);
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_ValueError)) return std::nullopt;
    throw;
  }
  if (parsed.attr("utcoffset")().is_none()) {
    parsed = parsed.attr("replace")(py::arg("tzinfo") = attr("timezone").attr("utc"));
  }
  return parsed;
}

// True only while the expiry is strictly later than now.
bool still_valid(py::handle value) {
  auto expiry = read_expiry(value);
  if (!expiry) return false;
  try {
    return *expiry > now_utc();
  } catch (py::error_already_set& err) {
    // Offsets that push an instant past the calendar's ends.
    if (err.matches(PyExc_OverflowError)) return false;
    throw;
  }
}

bool present_text(py::handle value) {
  return vcore::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// ---------------------------------------------------------------- McpTokenMemo

void memo_init(py::object self, py::object base_dir) {
  py::object key_locker = py::module_::import("vendra.auth.storage.key_locker").attr("KeyLocker");
  py::object folder = names_no_folder(base_dir)
                          ? py::none()
                          : py::module_::import("pathlib").attr("Path")(base_dir);
  self.attr("_store") = key_locker(py::arg("base_dir") = folder);
  self.attr("_data") = py::dict();
  self.attr("_lock") = py::module_::import("threading").attr("Lock")();
  self.attr("_load")();
}

void memo_load(py::object self) {
  // The store is read with no lock held, so the memo's getters keep
  // answering from the previous copy during a slow read.
  py::object record = self.attr("_store").attr("load")();
  // dict(record): a record of the memo's own. py::dict(obj) would keep the
  // very object the store handed back when it is already a dict.
  py::dict copy;
  if (!record.is_none() && vcore::truthy(record)) {
    PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), record.ptr());
    if (!made) throw py::error_already_set();
    copy = py::reinterpret_steal<py::dict>(made);
  }
  with_lock(self.attr("_lock"), [self, copy]() { self.attr("_data") = copy; });
}

void memo_invalidate(py::object self) { self.attr("_load")(); }

py::object memo_get(py::object self, const char* key) {
  return with_lock(self.attr("_lock"), [self, key]() { return lookup(data_of(self), key); });
}

py::object get_session_id(py::object self) { return memo_get(self, "session_id"); }
py::object get_email(py::object self) { return memo_get(self, "email"); }

py::object get_jwt(py::object self, py::object system) {
  if (!vcore::is_str(system)) {
    raise(PyExc_TypeError, "system must be a str, not " +
                               vcore::utf8(py::type::of(system).attr("__name__")));
  }
  return with_lock(self.attr("_lock"), [self, system]() -> py::object {
    py::object tokens = lookup(data_of(self), "tokens");
    if (!PyDict_Check(tokens.ptr())) return py::none();
    py::object entry = lookup(tokens, system);
    if (!PyDict_Check(entry.ptr())) return py::none();
    py::object jwt = lookup(entry, "jwt");
    if (!present_text(jwt)) return py::none();
    if (still_valid(lookup(entry, "expires_at"))) return jwt;
    // Expired or unreadable: forgotten until the next reload brings it back.
    if (PyObject_DelItem(tokens.ptr(), system.ptr()) < 0) throw py::error_already_set();
    return py::none();
  });
}

py::list list_tokens(py::object self) {
  return with_lock(self.attr("_lock"), [self]() -> py::object {
    py::object tokens = lookup(data_of(self), "tokens");
    if (!PyDict_Check(tokens.ptr())) return py::list();
    // list(tokens): its keys, as its own iterator gives them.
    PyObject* keys = PySequence_List(tokens.ptr());
    if (!keys) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(keys);
  });
}

bool is_authenticated(py::object self) {
  return vcore::truthy(with_lock(self.attr("_lock"), [self]() {
    py::dict data = data_of(self);
    return py::bool_(present_text(lookup(data, "session_id")) &&
                     still_valid(lookup(data, "session_expires_at")));
  }));
}

// ---------------------------------------------------------------- registry

// The registry as the module holds it now (tests replace it).
py::dict registry() {
  py::object memos = attr("_mcp_token_memos");
  if (!PyDict_Check(memos.ptr())) raise(PyExc_TypeError, "memo registry must be a dict");
  return py::reinterpret_borrow<py::dict>(memos);
}

// memos.get(key), or a null object when the folder has no memo.
py::object registered(py::handle key) {
  py::object missing = py::module_::import("builtins").attr("object")();
  py::object memo = vcore::get(registry(), key, missing);
  return memo.is(missing) ? py::object() : memo;
}

py::object get_token_memo(py::object base_dir) {
  py::object key = registry_key(base_dir);
  // A registered memo is found without the registry lock: a dict read is
  // atomic under the GIL, and entries are never removed or replaced.
  if (py::object memo = registered(key)) return memo;
  with_lock(attr("_mcp_cache_lock"), [key, base_dir]() {
    if (!registered(key)) {
      py::object built = attr("McpTokenMemo")(py::arg("base_dir") = base_dir);
      if (PyObject_SetItem(registry().ptr(), key.ptr(), built.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
  });
  py::object memo = registered(key);
  if (!memo) raise(PyExc_RuntimeError, "memo registry was replaced while a memo was built");
  return memo;
}

void invalidate_token_memo(py::object base_dir) {
  py::object key = registry_key(base_dir);
  with_lock(attr("_mcp_cache_lock"), [key]() {
    if (py::object memo = registered(key)) memo.attr("invalidate")();
  });
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "The MCP server's per-user in-memory view of the credential record.";
  const std::string module_name = py::str(m.attr("__name__"));

  vcore::bind_host(m, "datetime", {"datetime", "timezone"});
  m.attr("_mcp_token_memos") = py::dict();
  m.attr("_mcp_cache_lock") = py::module_::import("threading").attr("Lock")();

  py::object cls = vcore::make_class("McpTokenMemo", py::make_tuple(), py::dict(),
                                     module_name.c_str());
  cls.attr("__doc__") = "One user's credential record, read once and answered from memory.";
  vcore::add_method(cls, "__init__", {positional_or("base_dir", py::none())}, &memo_init);
  vcore::add_method(cls, "_load", {}, &memo_load);
  vcore::add_method(cls, "invalidate", {}, &memo_invalidate);
  vcore::add_method(cls, "get_session_id", {}, &get_session_id);
  vcore::add_method(cls, "get_email", {}, &get_email);
  vcore::add_method(cls, "get_jwt", {positional_or("system", py::str(kDefaultSystem))}, &get_jwt);
  vcore::add_method(cls, "list_tokens", {}, &list_tokens);
  vcore::add_method(cls, "is_authenticated", {}, &is_authenticated);
  m.attr("McpTokenMemo") = cls;

  vcore::def(m, "get_token_memo", {positional_or("base_dir", py::none())}, &get_token_memo,
             "The memo registered for a user folder (None: the default store), built first when new.");
  vcore::def(m, "invalidate_token_memo", {positional_or("base_dir", py::none())},
             &invalidate_token_memo,
             "Reload the memo registered for a user folder, when there is one.");
}
