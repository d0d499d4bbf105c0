// vendra.auth.storage.key_locker: the signed-in user's credential record.
//
// The record is one JSON text kept in the system keychain when one answers,
// else encrypted in credentials.bin beside its key file. A store given a
// folder of its own (the MCP server's per-user folders) never touches the
// keychain. Every operation reads the record anew; nothing is cached.
#include "core/args.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using vcore::positional;
using vcore::positional_or;
using vcore::raise;
using vcore::star_args;

constexpr const char* kModule = "vendra.auth.storage.key_locker";
constexpr const char* kService = "vendra-auth";
constexpr const char* kAccount = "credentials";
constexpr const char* kFileName = "credentials.bin";
constexpr const char* kKeyFileName = ".key";
constexpr int kTimeoutSeconds = 3;

constexpr const char* kReadTimeout = "Keychain 读取超时（%ds），降级到文件存储";
constexpr const char* kWriteTimeout = "Keychain 写入超时（%ds），降级到文件存储";
constexpr const char* kReadFailed = "Keychain 读取失败，降级到文件存储: %s";
constexpr const char* kWriteFailed = "Keychain 写入失败，降级到文件存储: %s";
constexpr const char* kClearFailed = "Keychain 清除失败（可能无存储记录）: %s";

// Module attributes are read at call time so the host and tests can patch
// the keychain library, the logger, the time-out and the clock.
py::object attr(const char* name) { return vcore::module_attr(kModule, name); }

py::module_ os_module() { return py::module_::import("os"); }
py::module_ json_module() { return py::module_::import("json"); }

// ---------------------------------------------------------------- helpers

bool is_empty_text(py::handle value) {
  return vcore::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

bool caught_exception(const py::error_already_set& err) {
  // "Any error" means Exception: cancellation and interrupts pass through.
  return vcore::error_matches(err, PyExc_Exception);
}

bool is_instance_of_attr(const py::error_already_set& err, const char* name) {
  py::object type = attr(name);
  return !type.is_none() && vcore::error_matches(err, type);
}

// The error's text for a log line; an error whose str() fails (with an
// Exception) is named by its type instead, so logging never turns a
// fall-back into a failure. An interrupt raised there goes on. Called while
// `err` is handled (see log_failure).
py::str error_text(const py::error_already_set& err) {
  try {
    return vcore::str_of(err.value());
  } catch (py::error_already_set& failed) {
    if (!caught_exception(failed)) throw;
    return py::str(py::type::of(err.value()).attr("__name__"));
  }
}

void debug(const char* tmpl, py::handle arg) {
  attr("_logger").attr("debug")(py::str(tmpl), arg);
}

void debug_timeout(const char* tmpl) { debug(tmpl, attr("_KEYRING_TIMEOUT")); }

// The debug line of a keychain failure that the store falls back from,
// written as an `except` block writes it: while `err` is the exception being
// handled, so what building its text or logging raises (an interrupt)
// carries it as its context. The no-keychain error is quiet where `quiet`.
void log_failure(const char* tmpl, const py::error_already_set& err, bool quiet) {
  vcore::Handling handling(err.value());
  if (quiet && is_instance_of_attr(err, "NoKeyringError")) return;
  debug(tmpl, error_text(err));
}

// `with handle:` around a body that failed with `err`: the handle is closed
// while the body's error is handled, so an error of closing carries it as
// its context.
void close_after(py::handle handle, const py::error_already_set& err) {
  vcore::Handling handling(err.value());
  handle.attr("close")();
}

// record.get(key): a subclass answers through its own get; None when absent.
py::object get_item(py::handle mapping, const char* key) { return vcore::get(mapping, key); }

// The record load() gives, or a new empty one in its place.
py::dict loaded_or_empty(py::object self) {
  py::object record = self.attr("load")();
  if (record.is_none() || !vcore::truthy(record)) return py::dict();
  if (!is_dict(record)) raise(PyExc_TypeError, "credential record must be a dict");
  return py::reinterpret_borrow<py::dict>(record);
}

// ---------------------------------------------------------------- keychain

// What runs on a keychain call's worker thread, written in Python: a call
// still running when the interpreter shuts down is ended there by the
// interpreter (before 3.14 by unwinding the thread's stack), and must meet
// only Python frames, as the same code written in Python would.
//
// worker(): the thread's target, storing the call's result or error in
// cells of this one call. keychain_operation(): keyring's `operation`, or
// `stores_nothing` when the backend stores nothing (keyring's null backend,
// or any other of negative priority, would swallow every save and answer
// every read with nothing: it counts as no keychain, so the record goes to
// the file). The backend check runs on the worker as well: keyring may load
// and probe its backends when asked for one, and a backend may ask the
// system for its priority, so either can take as long as the keychain call
// itself, and the caller waits for all of it no longer than the time-out.
constexpr const char* kWorkerSource = R"(
import importlib

def worker(fn, args, cells, module):
    def _run():
        try:
            cells[0] = fn(*args)
        except BaseException as error:
            cells[1] = error
    _run.__qualname__ = "_keyring_call.<locals>._run"
    _run.__module__ = module
    return _run

def keychain_operation(module, operation, stores_nothing):
    def checked(*args):
        try:
            backend = importlib.import_module(module).keyring.get_keyring()
            stores = not backend.priority < 0
        except Exception:
            stores = False
        if not stores:
            return stores_nothing
        return getattr(importlib.import_module(module).keyring, operation)(*args)
    checked.__name__ = checked.__qualname__ = operation
    checked.__module__ = module
    return checked
)";

// The function `name` of kWorkerSource, compiled once per process into
// `kept` and never released.
py::object worker_helper(PyObject*& kept, const char* name) {
  if (!kept) {
    kept = vcore::defined_in_python(kWorkerSource, name, "<vendra.auth.storage.key_locker>")
               .release()
               .ptr();
  }
  return py::reinterpret_borrow<py::object>(kept);
}

PyObject* g_worker = nullptr;
PyObject* g_keychain_operation = nullptr;

// Runs fn(*args) on a daemon thread and waits at most _KEYRING_TIMEOUT
// seconds. A call still running after that is abandoned, not cancelled:
// keychain libraries offer no way to stop a call, and a hung keychain must
// not hold the caller.
py::tuple keyring_call(py::object fn, py::args call_args) {
  // Cells of this one call: [result, error]. The worker is the only writer.
  py::list cells;
  cells.append(py::none());
  cells.append(py::none());
  py::object run = worker_helper(g_worker, "worker")(fn, call_args, cells, kModule);

  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = run,
                                          py::arg("name") = "vendra-keychain",
                                          py::arg("daemon") = true);
  thread.attr("start")();
  thread.attr("join")(attr("_KEYRING_TIMEOUT"));
  if (vcore::truthy(thread.attr("is_alive")())) return py::make_tuple(py::none(), "timeout");
  py::object error = cells[1];
  if (!error.is_none()) vcore::raise_object(error);
  return py::make_tuple(cells[0], "ok");
}

bool status_is(py::handle outcome, const char* status) {
  py::object value = py::reinterpret_borrow<py::object>(outcome)[py::int_(1)];
  return value.equal(py::str(status));
}

// keyring's `operation` (get_password, set_password) through _keyring_call:
// its (result, status), or nothing when the backend stores nothing.
std::optional<py::object> keychain_call(const char* operation, py::tuple args) {
  // An answer keyring itself can never give.
  py::object stores_nothing = py::module_::import("builtins").attr("object")();
  py::object checked =
      worker_helper(g_keychain_operation, "keychain_operation")(kModule, operation, stores_nothing);
  py::object outcome = attr("_keyring_call")(checked, *args);
  if (py::object(outcome[py::int_(0)]).is(stores_nothing)) return std::nullopt;
  return outcome;
}

// The keychain's answer: a record or None when the keychain has one to give,
// nothing when the file must be read instead.
std::optional<py::object> read_keychain() {
  try {
    auto answer = keychain_call("get_password", py::make_tuple(kService, kAccount));
    if (!answer) return std::nullopt;
    py::object outcome = *answer;
    if (status_is(outcome, "timeout")) {
      debug_timeout(kReadTimeout);
      return std::nullopt;
    }
    py::object text = outcome[py::int_(0)];
    if (text.is_none() || is_empty_text(text)) return std::nullopt;
    py::object parsed = json_module().attr("loads")(text);
    if (parsed.is_none() || is_dict(parsed)) return parsed;
    // Name the kind only: the value may hold the secrets themselves.
    raise(PyExc_TypeError, "keychain record is not a JSON object but " +
                               vcore::utf8(py::type::of(parsed).attr("__name__")));
  } catch (py::error_already_set& err) {
    if (!caught_exception(err)) throw;
    log_failure(kReadFailed, err, true);
    return std::nullopt;
  }
}

// True when the keychain took the record.
bool write_keychain(py::handle text) {
  try {
    auto outcome = keychain_call("set_password", py::make_tuple(kService, kAccount, text));
    if (!outcome) return false;
    if (status_is(*outcome, "ok")) return true;
    debug_timeout(kWriteTimeout);
    return false;
  } catch (py::error_already_set& err) {
    if (!caught_exception(err)) throw;
    log_failure(kWriteFailed, err, true);
    return false;
  }
}

// ---------------------------------------------------------------- the file

// Identity of the file as read, so an unreadable file is deleted only while
// it is still the same file: a good one that a concurrent save renamed into
// place in the meantime stays.
py::object file_identity(py::handle st) {
  return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                        st.attr("st_mtime_ns"));
}

void remove_if_present(py::handle path) {
  try {
    os_module().attr("unlink")(path);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_FileNotFoundError)) throw;
  }
}

void discard_unreadable(py::handle path, py::handle identity) {
  py::object current;
  try {
    current = file_identity(os_module().attr("stat")(path));
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_FileNotFoundError)) return;
    throw;
  }
  if (!current.equal(identity)) return;
  remove_if_present(path);
}

py::object read_file(py::object self) {
  py::object path = self.attr("_path");
  py::object data;
  py::object identity;
  try {
    py::object handle = py::module_::import("builtins").attr("open")(path, "rb");
    try {
      data = handle.attr("read")();
      identity = file_identity(os_module().attr("fstat")(handle.attr("fileno")()));
    } catch (py::error_already_set& failed) {
      close_after(handle, failed);
      throw;
    }
    handle.attr("close")();
  } catch (py::error_already_set& err) {
    // No file, or a passing failure to read it (a busy or locked disk): no
    // record this time, and the file stays for the next read.
    if (err.matches(PyExc_OSError)) return py::none();
    throw;
  }

  py::object parsed;
  try {
    py::object text = self.attr("_crypto").attr("decrypt")(data);
    parsed = json_module().attr("loads")(text);
  } catch (py::error_already_set& err) {
    if (!caught_exception(err)) throw;
    // The key file failing to open is the same passing kind of failure as
    // the credential file failing to open; the content may still be good.
    if (err.matches(PyExc_OSError) && !is_instance_of_attr(err, "InvalidTag")) {
      return py::none();
    }
    vcore::Handling handling(err.value());
    discard_unreadable(path, identity);
    return py::none();
  }
  if (parsed.is_none() || is_dict(parsed)) return parsed;
  discard_unreadable(path, identity);
  return py::none();
}

// Writes the file whole: a temporary file, owner-only from its creation,
// renamed over the credential file, so a concurrent reader sees the old or
// the new record and never a partial one.
void write_file(py::object self, py::handle text) {
  py::object blob = self.attr("_crypto").attr("encrypt")(text);
  py::module_ os = os_module();
  py::object tmp_info = py::module_::import("tempfile")
                            .attr("mkstemp")(py::arg("prefix") = ".credentials.",
                                             py::arg("suffix") = ".tmp",
                                             py::arg("dir") = self.attr("_dir"));
  py::object fd = tmp_info[py::int_(0)];
  py::object tmp = tmp_info[py::int_(1)];
  try {
    py::object handle = os.attr("fdopen")(fd, "wb");
    try {
      os.attr("fchmod")(handle.attr("fileno")(), 0600);
      handle.attr("write")(blob);
      handle.attr("flush")();
      os.attr("fsync")(handle.attr("fileno")());
    } catch (py::error_already_set& failed) {
      close_after(handle, failed);
      throw;
    }
    handle.attr("close")();
    os.attr("replace")(tmp, self.attr("_path"));
  } catch (py::error_already_set& failed) {
    // The temporary file goes while the save's error is handled. The save's
    // own error is the one to report, so a failure to remove the file (it
    // may be gone already) is dropped; anything else, an interrupt first,
    // goes on in its place with the save's error as its context.
    vcore::Handling handling(failed.value());
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set& cleanup) {
      if (!cleanup.matches(PyExc_OSError)) throw;
    }
    throw;
  }
}

// ---------------------------------------------------------------- KeyLocker

void init_locker(py::object self, py::object base_dir) {
  // An empty text names no folder: the default store, not the current one.
  const bool own_folder = !base_dir.is_none() && !is_empty_text(base_dir);

  self.attr("_use_keyring") = py::bool_(vcore::truthy(attr("_KEYRING_AVAILABLE")) && !own_folder);
  py::object config_dir = vcore::module_attr("vendra.config", "CONFIG_DIR");
  py::object path_cls = py::module_::import("pathlib").attr("Path");
  py::object folder = path_cls(own_folder ? base_dir : config_dir);

  if (vcore::truthy(folder.attr("exists")()) && !vcore::truthy(folder.attr("is_dir")())) {
    std::string shown = vcore::utf8(vcore::str_of(folder));
    raise(PyExc_FileExistsError, "配置文件路径被非目录文件占用: " + shown +
                                     "\n请手动删除该文件后重试: rm \"" + shown + "\"");
  }
  folder.attr("mkdir")(py::arg("mode") = own_folder ? 0700 : 0777, py::arg("parents") = true,
                       py::arg("exist_ok") = true);
  // A folder of its own holds one user's credentials and key: owner-only.
  // The configuration folder is the host's and keeps its mode.
  if (own_folder) os_module().attr("chmod")(folder, 0700);

  self.attr("_dir") = folder;
  self.attr("_path") = folder.attr("joinpath")(kFileName);
  self.attr("_crypto") = attr("Crypto")(folder.attr("joinpath")(kKeyFileName));
}

py::object base_dir(py::object self) { return self.attr("_dir"); }

py::object load(py::object self) {
  if (vcore::truthy(self.attr("_use_keyring"))) {
    if (auto record = read_keychain()) return *record;
  }
  return read_file(self);
}

void save(py::object self, py::object data) {
  // A record read back from the store may be nested as deeply as the
  // interpreter's json decodes, deeper than its encoder reaches; the text is
  // the same either way.
  py::object text = vcore::json_dumps(data, py::dict(py::arg("ensure_ascii") = true));
  if (vcore::truthy(self.attr("_use_keyring")) && write_keychain(text)) {
    // The keychain now holds the newest record; a file left by an earlier
    // fall-back would be read whenever the keychain fails to answer and
    // bring back an older record (or another user's). The save itself has
    // succeeded, so a file that cannot be removed is left for that reason.
    try {
      remove_if_present(self.attr("_path"));
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_OSError)) throw;
    }
    return;
  }
  write_file(self, text);
}

// A stored value that is absent or empty never counts as a change.
bool identity_changed(const py::dict& record, const char* key, py::handle given) {
  py::object stored = get_item(record, key);
  if (!vcore::truthy(stored)) return false;
  return stored.not_equal(given);
}

void save_session(py::object self, py::object session_id, py::object email,
                  py::object expires_at, py::object device_code) {
  py::dict record = loaded_or_empty(self);
  const bool changed = identity_changed(record, "session_id", session_id) ||
                       identity_changed(record, "email", email);
  py::object tokens = get_item(record, "tokens");
  record["session_id"] = session_id;
  record["email"] = email;
  record["session_expires_at"] = expires_at;
  record["tokens"] = (changed || tokens.is_none()) ? py::object(py::dict()) : tokens;
  if (!device_code.is_none()) record["device_code"] = device_code;
  self.attr("_save")(record);
}

// The expiry text of a token saved at `now`: UTC, microseconds only when
// not zero, "+00:00". The host's datetime raises OverflowError outside the
// years 1 to 9999.
py::object expiry_text(py::handle now, py::handle expires_in) {
  py::module_ dt = py::module_::import("datetime");
  py::object delta = dt.attr("timedelta")(py::arg("seconds") = expires_in);
  py::object expires = py::reinterpret_borrow<py::object>(now) + delta;
  return expires.attr("isoformat")();
}

void save_token(py::object self, py::object system_key, py::object jwt,
                py::object expires_in) {
  py::dict record = loaded_or_empty(self);
  py::object tokens = get_item(record, "tokens");
  if (tokens.is_none()) {
    tokens = py::dict();
  } else if (!is_dict(tokens)) {
    raise(PyExc_TypeError, "stored tokens must be a dict, not " +
                               vcore::utf8(py::type::of(tokens).attr("__name__")));
  }

  py::object utc = attr("timezone").attr("utc");
  py::object now = attr("datetime").attr("now")(utc);
  py::object expires_at = expiry_text(now, expires_in);
  py::object epoch = py::module_::import("datetime").attr("datetime")(1970, 1, 1,
                                                                      py::arg("tzinfo") = utc);
  // Whole seconds, the fraction dropped, computed exactly (no float).
  py::object saved_at =
      (now - epoch).attr("__floordiv__")(py::module_::import("datetime").attr("timedelta")(
          py::arg("seconds") = 1));

  record["tokens"] = tokens;
  tokens[system_key] = vcore::dict_of({{"jwt", jwt}, {"expires_at", expires_at},
                                     {"saved_at", saved_at}});
  self.attr("_save")(record);
}

bool remove_token(py::object self, py::object system_key) {
  py::dict record = loaded_or_empty(self);
  py::object tokens = get_item(record, "tokens");
  if (!is_dict(tokens)) return false;
  if (!vcore::contains(tokens, system_key)) return false;
  if (PyObject_DelItem(tokens.ptr(), system_key.ptr()) < 0) throw py::error_already_set();
  self.attr("_save")(record);
  return true;
}

void clear(py::object self) {
  if (vcore::truthy(self.attr("_use_keyring"))) {
    // Deleting runs directly: there is nothing to fall back to.
    try {
      attr("keyring").attr("delete_password")(kService, kAccount);
    } catch (py::error_already_set& err) {
      if (!caught_exception(err)) throw;
      log_failure(kClearFailed, err, false);
    }
  }
  remove_if_present(self.attr("_path"));
}

// The keychain library is optional: without it the record lives in the file.
void bind_keyring(py::module_& m) {
  m.attr("keyring") = py::none();
  m.attr("NoKeyringError") = py::none();
  try {
    py::object keyring = py::module_::import("keyring");
    py::object no_keyring = py::module_::import("keyring.errors").attr("NoKeyringError");
    m.attr("keyring") = keyring;
    m.attr("NoKeyringError") = no_keyring;
    m.attr("_KEYRING_AVAILABLE") = true;
  } catch (py::error_already_set& err) {
    if (!caught_exception(err)) throw;
    m.attr("keyring") = py::none();
    m.attr("NoKeyringError") = py::none();
    m.attr("_KEYRING_AVAILABLE") = false;
  }
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "The signed-in user's credential record in the keychain or an encrypted file.";
  const std::string module_name = py::str(m.attr("__name__"));

  m.attr("_KEYRING_TIMEOUT") = kTimeoutSeconds;
  m.attr("_KEYRING_SERVICE") = kService;
  m.attr("_KEYRING_ACCOUNT") = kAccount;
  bind_keyring(m);
  vcore::bind_host(m, "cryptography.exceptions", {"InvalidTag"});
  vcore::bind_host(m, "vendra.auth.storage.crypto", {"Crypto"});
  vcore::bind_host(m, "datetime", {"datetime", "timezone"});
  m.attr("_logger") = py::module_::import("logging").attr("getLogger")("vendra.auth.storage");

  vcore::def(m, "_keyring_call", {positional("fn"), star_args("args")}, &keyring_call,
             "Run fn(*args) on a daemon thread; (result, 'ok') or (None, 'timeout').");

  py::object cls = vcore::make_class("KeyLocker", py::make_tuple(), py::dict(),
                                     module_name.c_str());
  cls.attr("__doc__") = "The credential record in the keychain or the encrypted file.";
  vcore::add_method(cls, "__init__", {positional_or("base_dir", py::none())}, &init_locker);
  vcore::add_property(cls, "base_dir", &base_dir);
  vcore::add_method(cls, "load", {}, &load);
  vcore::add_method(cls, "save_session",
                    {positional("session_id"), positional("email"), positional("expires_at"),
                     positional_or("device_code", py::none())},
                    &save_session);
  vcore::add_method(cls, "save_token",
                    {positional("system_key"), positional("jwt"), positional("expires_in")},
                    &save_token);
  vcore::add_method(cls, "remove_token", {positional("system_key")}, &remove_token);
  vcore::add_method(cls, "clear", {}, &clear);
  vcore::add_method(cls, "_save", {positional("data")}, &save);
  m.attr("KeyLocker") = cls;
}
