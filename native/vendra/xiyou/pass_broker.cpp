// vendra.xiyou.pass_broker: the latest shared Xiyou credential from Corvo.
//
// The Xiyou website credential is kept centrally on the Corvo backend; this
// module fetches it with whatever Corvo credentials the caller has (a
// configured service key, a session, a JWT, the MCP request's API key or the
// signed-in local user), reads the reply into the host's XiyouCredential and
// memoises it per caller for a while. A debug switch traces every stage on
// standard error with all credential values masked.
#include "core/args.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using vcore::keyword;
using vcore::keyword_or;
using vcore::positional;
using vcore::positional_or;

constexpr const char* kModule = "vendra.xiyou.pass_broker";
constexpr const char* kSystem = "corvo";
constexpr double kTimeout = 10.0;
constexpr const char* kEnvDebug = "VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST";
constexpr const char* kMissingUrl = "缺少 VENDRA_XIYOU_CREDENTIAL_LATEST_URL";
constexpr const char* kFetchFailed = "获取西柚最新凭据失败：";
constexpr const char* kMcpKeyHeader = "X-MCP-API-Key";
constexpr const char* kSessionCookie = "tavorUserToken";
constexpr const char* kMaskMarker = "[masked] len=";
constexpr Py_ssize_t kPreviewChars = 1000;
constexpr Py_ssize_t kErrorTextChars = 500;

// Lower-case names whose values the debug trace never shows.
constexpr std::string_view kCredentialNames[] = {
    "authorization", "auth", "token", "cookie", "cookie_content", "x-mcp-api-key", "tavorusertoken"};

py::object mod(const char* name) { return vcore::module_attr(kModule, name); }

bool filled(py::handle value) { return value && vcore::truthy(value); }

[[noreturn]] void config_error(py::handle message, py::handle cause = {}) {
  vcore::raise(mod("XiyouConfigError"), message, cause);
}
[[noreturn]] void config_error(const std::string& message, py::handle cause = {}) {
  config_error(py::str(message), cause);
}

// mapping.get(key): a null handle when absent or None. An exact dict is
// read directly (an exact-name lookup); any other mapping, a dict subclass
// included, through its own get().
py::object get_item(py::handle mapping, py::handle key) {
  if (!mapping || mapping.is_none()) return py::object();
  py::object value = vcore::get(mapping, key);
  return value.is_none() ? py::object() : value;
}
py::object get_item(py::handle mapping, const char* key) { return get_item(mapping, py::str(key)); }

// getattr(obj, name, None) that lets every error but AttributeError through.
py::object attr_or_null(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

using vcore::Cursor;

// What `for name, value in mapping.items()` walks.
Cursor items_cursor(py::handle mapping) { return Cursor(mapping.attr("items")()); }

void set_item(py::handle target, py::handle key, py::handle value) {
  if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// str's own methods: a str subclass may override strip() and the like to
// answer with something that is not a text, which the length and slicing
// below must never be handed.
py::object str_method(const char* name) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(name);
}
py::object strip(py::handle text) { return str_method("strip")(text); }
py::object lower(py::handle text) { return str_method("lower")(text); }

py::object text_form(py::handle value) {
  return vcore::is_str(value) ? py::reinterpret_borrow<py::object>(value)
                              : py::object(vcore::str_of(value));
}

py::object head_of(py::handle text, Py_ssize_t end) {
  PyObject* part = PyUnicode_Substring(text.ptr(), 0, end);
  if (!part) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(part);
}

py::object join(std::initializer_list<py::object> parts) {
  py::list list;
  for (const auto& part : parts) list.append(part);
  return py::str("").attr("join")(list);
}

bool is_python_error(const py::error_already_set& e) { return vcore::error_matches(e, PyExc_Exception); }

// ================================================================ reply reader

py::object optional_str(py::handle value) {
  if (!value || value.is_none()) return py::none();
  py::object text = strip(text_form(value));
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
  return text;
}

template <std::size_t N>
py::object first_filled(py::handle record, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    py::object value = get_item(record, key);
    if (filled(value)) return value;
  }
  return py::object();
}

py::object value_or_none(py::object value) { return value ? value : py::none(); }

py::dict parse_cookie_content(py::handle raw, py::handle fallback) {
  py::object decoded;
  try {
    decoded = py::module_::import("json").attr("loads")(raw);
  } catch (py::error_already_set& e) {
    if (!is_python_error(e)) throw;
    config_error("西柚最新凭据里的 cookie_content 不是有效 JSON", e.value());
  }
  if (!PyDict_Check(decoded.ptr())) config_error("西柚最新凭据里的 cookie_content 结构错误");

  py::dict headers;
  py::object krs_ver = optional_str(get_item(decoded, "VENDRA_XIYOU_KRS_VER"));
  if (!krs_ver.is_none()) headers["krs-ver"] = krs_ver;
  py::object web_version = optional_str(get_item(decoded, "VENDRA_XIYOU_WEB_VERSION"));
  if (!web_version.is_none()) headers["web-version"] = web_version;

  py::object extra = PyDict_Check(fallback.ptr()) ? get_item(fallback, "headers") : py::object();
  if (extra && PyDict_Check(extra.ptr())) {
    vcore::for_each_item(extra, [&headers](py::object key, py::object value) {
      if (value.is_none()) return;
      py::object name = strip(text_form(key));
      if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || headers.contains(name)) return;
      set_item(headers, name, text_form(value));
    });
  }
  return vcore::dict_of({{"authorization", value_or_none(get_item(decoded, "VENDRA_XIYOU_AUTHORIZATION"))},
                         {"cookie", value_or_none(get_item(decoded, "VENDRA_XIYOU_COOKIE"))},
                         {"headers", headers}});
}

py::object extract_credential_payload(py::handle data) {
  if (!PyDict_Check(data.ptr())) vcore::raise(PyExc_TypeError, "data must be a dict");
  py::object credential = get_item(data, "credential");
  if (!credential || !PyDict_Check(credential.ptr())) {
    credential = py::reinterpret_borrow<py::object>(data);
  }
  py::object cookie_content = get_item(credential, "cookie_content");
  if (cookie_content && vcore::is_str(cookie_content) && filled(strip(cookie_content))) {
    return parse_cookie_content(cookie_content, credential);
  }
  return credential;
}

bool code_accepted(py::handle code) {
  if (!code || code.is_none()) return true;
  PyObject* c = code.ptr();
  if (PyLong_Check(c) || PyFloat_Check(c)) {
    for (int ok : {0, 200}) {
      int r = PyObject_RichCompareBool(c, py::int_(ok).ptr(), Py_EQ);
      if (r < 0) throw py::error_already_set();
      if (r) return true;
    }
    return false;
  }
  if (vcore::is_str(code)) {
    std::string text = vcore::utf8(code);
    return text == "0" || text == "200";
  }
  return false;
}

py::object parse_latest_credential_response(py::handle payload) {
  if (!PyDict_Check(payload.ptr())) config_error("西柚最新凭据响应必须是 JSON 对象");

  py::object success = get_item(payload, "success");
  if (success && success.ptr() == Py_False) {
    py::object error = get_item(payload, "error");
    py::object message =
        error && PyDict_Check(error.ptr()) ? get_item(error, "message") : py::object();
    config_error(join({py::str(kFetchFailed),
                       filled(message) ? text_form(message) : py::object(py::str("success=false"))}));
  }

  py::object code = get_item(payload, "code");
  if (!code_accepted(code)) {
    py::object msg = optional_str(get_item(payload, "msg"));
    config_error(join({py::str(kFetchFailed),
                       msg.is_none() ? join({py::str("code="), text_form(code)}) : msg}));
  }

  py::object data = get_item(payload, "data");
  if (!data || !PyDict_Check(data.ptr())) data = py::reinterpret_borrow<py::object>(payload);
  py::object credential = extract_credential_payload(data);

  static const char* const kAuthKeys[] = {"authorization", "auth", "token"};
  static const char* const kOperatorKeys[] = {"updated_by", "operator", "remark"};

  py::object auth = first_filled(credential, kAuthKeys);
  if (!auth) auth = value_or_none(get_item(credential, "token"));
  py::object authorization = mod("normalize_authorization")(auth);

  py::object cookie_value = get_item(credential, "cookie");
  py::object cookie = filled(cookie_value) ? strip(text_form(cookie_value)) : py::object(py::none());

  py::object operator_value = first_filled(data, kOperatorKeys);
  if (!operator_value) operator_value = get_item(data, "remark");
  py::object operator_ = optional_str(operator_value);
  py::object updated_at = optional_str(get_item(data, "updated_at"));
  py::object expires_at = optional_str(get_item(data, "expires_at"));

  py::object version = get_item(data, "version");
  if (!filled(version)) version = value_or_none(get_item(data, "id"));

  py::dict headers;
  py::object given_headers = get_item(credential, "headers");
  if (given_headers && PyDict_Check(given_headers.ptr())) {
    vcore::for_each_item(given_headers, [&headers](py::object key, py::object value) {
      if (value.is_none()) return;
      py::object name = text_form(key);
      set_item(headers, name, text_form(value));
    });
  }

  return mod("XiyouCredential")(
      py::arg("authorization") = authorization, py::arg("cookie") = cookie,
      py::arg("source") = "pass_broker", py::arg("operator") = operator_,
      py::arg("updated_at") = updated_at, py::arg("expires_at") = expires_at,
      py::arg("version") = version, py::arg("headers") = headers);
}

// ================================================================ debug trace

py::object json_text(py::handle value) {
  return vcore::json_dumps(value, py::dict(py::arg("ensure_ascii") = false,
                                           py::arg("separators") = py::make_tuple(", ", ": "),
                                           py::arg("default") =
                                               py::module_::import("builtins").attr("str")));
}

py::object masked_length(Py_ssize_t length) {
  return py::str(std::string(kMaskMarker) + std::to_string(length));
}

py::object mask_value(py::handle value) {
  if (!value || value.is_none()) return py::none();
  if (vcore::is_str(value)) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    if (length == 0) return py::reinterpret_borrow<py::object>(value);
    if (vcore::truthy(str_method("startswith")(value, "Bearer "))) {
      if (length == 7) return py::reinterpret_borrow<py::object>(value);
      return py::str("Bearer ") + masked_length(length - 7);
    }
    return masked_length(length);
  }
  // Only the length of the JSON text is shown; a value that cannot be
  // encoded (a cycle) is measured by its str() instead.
  py::object text, refused;
  try {
    text = json_text(value);
  } catch (py::error_already_set& e) {
    if (!is_python_error(e)) throw;
    refused = e.value();
  }
  if (refused) {
    // Measured while the refusal is handled: an error of str() chains it.
    vcore::Handling handling(refused);
    text = vcore::str_of(value);
  }
  return masked_length(PyUnicode_GET_LENGTH(text.ptr()));
}

bool is_credential_name(py::handle key) {
  if (!vcore::is_str(key)) return false;
  std::string name = vcore::utf8(lower(key));
  return std::find(std::begin(kCredentialNames), std::end(kCredentialNames), name) !=
         std::end(kCredentialNames);
}

bool is_named(py::handle key, std::string_view name) {
  return vcore::is_str(key) && vcore::utf8(lower(key)) == name;
}

// A key json.dumps accepts: str, numbers, booleans and None as they are,
// anything else as its text.
py::object json_key(py::handle key) {
  PyObject* k = key.ptr();
  if (PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || k == Py_None) {
    return py::reinterpret_borrow<py::object>(key);
  }
  return vcore::str_of(key);
}

// A copy of the decoded reply with the value of every credential-named
// member masked, at any depth. Values of kinds JSON does not have are shown
// masked, since their text could hold anything.
//
// The walk keeps its stack on the heap: the reply may be nested as deeply
// as the interpreter's json decodes, far deeper than the C stack would let
// a recursive walk follow. Each level walks what a Python loop over it
// walks (a list live, a record through its items()), since a member's
// __str__ or a key's __eq__ may change the reply while it is copied. Once
// such code has run (a subclass's items() or __iter__ included), any level
// opened after it may have been made by it: every such level counts against
// the recursion limit, so a reply that keeps growing deeper while it is
// copied ends in RecursionError as a recursive walk does.
class ReplyMasker {
 public:
  py::object mask(py::handle root) {
    py::object result = copy_or_open(root);
    while (!stack_.empty()) {
      py::object item = next_item();
      if (!item) {
        Level done = std::move(stack_.back());
        stack_.pop_back();
        levels_.close(done.held);
        if (done.source) on_path_.erase(done.source.ptr());
        if (stack_.empty()) return done.copy;
        deliver(done.copy);
        continue;
      }
      const Kind kind = stack_.back().kind;
      if (kind == Kind::Sequence) {
        if (py::object value = copy_or_open(item)) deliver(value);
        continue;
      }
      auto [name, member] = vcore::unpack_pair(item);
      stack_.back().name = name;
      py::object value;
      if (kind == Kind::Headers) {
        // A reply's header record (the credential's extra request headers)
        // is shown as the request's headers are: every value masked but
        // "accept".
        value = is_named(name, "accept") ? copy_or_open(member) : masked(member);
      } else if (is_credential_name(name)) {
        value = masked(member);
      } else if (is_named(name, "headers") && PyDict_Check(member.ptr())) {
        open(Kind::Headers, member);
      } else {
        value = copy_or_open(member);
      }
      if (value) deliver(value);
    }
    return result;
  }

 private:
  enum class Kind { Record, Sequence, Headers };

  // A record, list or header record being copied: where its walk stands,
  // and the name whose value is being copied.
  struct Level {
    Kind kind;
    py::object source;  // on the path; none for a header record
    py::object copy;
    std::size_t held = 0;  // what the level holds of the recursion limit
    // Whether reading the next item may run Python code (anything but an
    // exact record, list or tuple).
    bool reads_code = false;
    std::optional<Cursor> items{};  // made once the level is open
    py::object name{};
  };

  // Values handled here without running any Python code.
  static bool inert(py::handle value) {
    PyObject* v = value.ptr();
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
  }

  py::object next_item() {
    Level& level = stack_.back();
    if (level.reads_code) levels_.ran_user_code();
    return level.items->next();
  }

  // A level for a record, list or header record, counted against the
  // recursion limit once Python code has run in the walk.
  void open(Kind kind, py::handle value) {
    PyObject* v = value.ptr();
    const bool tracked = kind != Kind::Headers;
    if (tracked && on_path_.count(v)) vcore::raise(PyExc_ValueError, "Circular reference detected");
    py::object copy = kind == Kind::Sequence ? py::object(py::list()) : py::object(py::dict());
    py::object source = tracked ? py::reinterpret_borrow<py::object>(value) : py::object();
    const std::size_t held = levels_.open();
    stack_.push_back({kind, std::move(source), std::move(copy), held});
    Level& level = stack_.back();
    if (tracked) on_path_.insert(v);
    const bool exact =
        kind == Kind::Sequence ? PyList_CheckExact(v) || PyTuple_CheckExact(v) : PyDict_CheckExact(v);
    level.reads_code = !exact;
    if (!exact) levels_.ran_user_code();
    level.items.emplace(kind == Kind::Sequence ? Cursor(value) : items_cursor(value));
  }

  // The copy of a value that holds nothing to walk; for a record or list, a
  // new level is opened and a null handle returned.
  py::object copy_or_open(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) {
      return py::reinterpret_borrow<py::object>(value);
    }
    const bool is_dict = PyDict_Check(v);
    if (!is_dict && !PyList_Check(v) && !PyTuple_Check(v)) {
      levels_.ran_user_code();
      py::object text = vcore::str_of(value);
      return mask_value(text);
    }
    open(is_dict ? Kind::Record : Kind::Sequence, value);
    return py::object();
  }

  // The value goes to the writers whole (they count what its own code makes
  // themselves); what that code ran may have changed the reply, so the
  // levels opened after it count here.
  py::object masked(py::handle value) {
    py::object shown = mask_value(value);
    if (!inert(value)) levels_.ran_user_code();
    return shown;
  }

  // A finished copy goes to the level below, under the name it was copied
  // for or at the end of the list.
  void deliver(py::handle value) {
    Level& level = stack_.back();
    if (level.kind == Kind::Sequence) {
      if (PyList_Append(level.copy.ptr(), value.ptr()) < 0) throw py::error_already_set();
    } else {
      if (!inert(level.name)) levels_.ran_user_code();
      set_item(level.copy, json_key(level.name), value);
    }
  }

  std::vector<Level> stack_;
  std::unordered_set<PyObject*> on_path_;  // kept alive by their levels
  vcore::MadeLevels levels_{" while masking the Xiyou debug trace"};
};

py::object mask_reply(py::handle value) { return ReplyMasker().mask(value); }

py::object mask_map(py::handle map, bool keep_accept) {
  if (!map || map.is_none()) return py::none();
  if (!vcore::has_attr(map, "items")) return mask_value(map);
  py::dict copy;
  vcore::for_each_item(map, [&copy, keep_accept](py::object name, py::object value) {
    bool accept = keep_accept && is_named(name, "accept");
    py::object key = json_key(name);
    set_item(copy, key, accept ? value : mask_value(value));
  });
  return copy;
}

// The reply text with credential values masked: a JSON reply re-encoded from
// its masked form, any other text as it is. A reply nested too deeply for
// the interpreter's json to decode is masked whole rather than shown raw,
// as it may well be JSON.
py::object masked_reply_text(py::handle text) {
  py::object decoded;
  try {
    decoded = py::module_::import("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (vcore::error_matches(e, PyExc_RecursionError)) return mask_value(text);
    if (vcore::error_matches(e, PyExc_ValueError)) return py::reinterpret_borrow<py::object>(text);
    throw;
  }
  return json_text(mask_reply(decoded));
}

py::object mask_payload(py::handle stage, py::handle payload) {
  std::string name = vcore::is_str(stage) ? vcore::utf8(stage) : std::string();
  if (name == "cache_hit") return py::reinterpret_borrow<py::object>(payload);
  if ((name == "request" || name == "response_meta") && PyDict_Check(payload.ptr())) {
    py::dict copy;
    vcore::for_each_item(payload, [&copy, &name](py::object member, py::object value) {
      std::string key = vcore::is_str(member) ? vcore::utf8(member) : std::string();
      if (name == "request" && key == "headers") {
        value = mask_map(value, true);
      } else if (name == "request" && key == "cookies") {
        value = mask_map(value, false);
      } else if (name == "response_meta" && key == "text_preview") {
        py::object text = value.is_none() ? py::object(py::str("")) : text_form(value);
        value = masked_reply_text(text);
        if (PyUnicode_GET_LENGTH(value.ptr()) > kPreviewChars) value = head_of(value, kPreviewChars);
      }
      set_item(copy, json_key(member), value);
    });
    return copy;
  }
  // "response_json", and anything unforeseen: mask credential names anywhere.
  return mask_reply(payload);
}

bool debug_enabled() {
  py::object environ = py::module_::import("os").attr("environ");
  py::object value = environ.attr("get")(kEnvDebug, "");
  std::string flag = vcore::utf8(lower(strip(text_form(value))));
  return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

void emit_debug(py::handle stage, py::handle payload) {
  if (!debug_enabled()) return;
  py::dict record = vcore::dict_of({{"module", py::str("xiyou.pass_broker")},
                                    {"stage", py::reinterpret_borrow<py::object>(stage)},
                                    {"payload", mask_payload(stage, payload)}});
  py::object line = py::str("[xiyou-debug] ") + json_text(record) + py::str("\n");
  py::object stderr_ = py::module_::import("sys").attr("stderr");
  stderr_.attr("write")(line);
  stderr_.attr("flush")();
}

void debug(const char* stage, py::object payload) { mod("_emit_debug")(stage, payload); }

// ================================================================ client

bool has_mcp_api_key(py::handle headers) { return filled(get_item(headers, kMcpKeyHeader)); }

const char* detect_auth_mode(py::handle headers, py::handle cookies) {
  if (has_mcp_api_key(headers)) return "mcp_api_key";
  if (filled(get_item(cookies, kSessionCookie))) return "session_cookie";
  if (filled(get_item(headers, "Authorization")) || filled(get_item(headers, "authorization"))) {
    return "bearer_token";
  }
  return "unknown";
}

// MCP request headers win over the client's own.
void merge_headers(py::handle headers, py::handle mcp_headers) {
  if (mcp_headers.is_none()) return;
  vcore::for_each_item(mcp_headers,
                       [headers](py::object name, py::object value) { set_item(headers, name, value); });
}

py::object bearer(py::handle token) { return py::str("Bearer ") + text_form(token); }

py::tuple get_auth(py::object self, py::object alias) {
  py::object mcp_headers = mod("get_mcp_request_headers")();

  py::object api_key = self.attr("settings").attr("credential_api_key");
  py::object session_id = self.attr("session_id");
  py::object jwt = self.attr("jwt");
  py::object headers;
  py::object cookies = py::dict();
  if (filled(api_key)) {
    headers = vcore::dict_of({{"authorization", bearer(api_key)}});
    merge_headers(headers, mcp_headers);
  } else if (filled(session_id)) {
    py::object token = filled(jwt) ? jwt
                                   : self.attr("auth_client").attr("get_token_by_session")(session_id, alias);
    headers = vcore::dict_of({{"Authorization", bearer(token)}});
    merge_headers(headers, mcp_headers);
    cookies = vcore::dict_of({{kSessionCookie, session_id}});
  } else if (filled(jwt)) {
    headers = vcore::dict_of({{"Authorization", bearer(jwt)}});
    merge_headers(headers, mcp_headers);
  } else if (has_mcp_api_key(mcp_headers)) {
    // The MCP request's own API key authenticates it: its headers are sent
    // as they came (copied, so the host's map is not changed).
    headers = py::module_::import("builtins").attr("dict")(mcp_headers);
  } else {
    auto pair = vcore::unpack_pair(self.attr("auth_client").attr("build_request_auth")(alias));
    headers = pair.first;
    cookies = pair.second;
    merge_headers(headers, mcp_headers);
  }
  return py::make_tuple(headers, cookies);
}

void client_init(py::object self, py::object settings, py::object auth_client, py::object jwt,
                 py::object session_id, py::object http_get) {
  if (!jwt.is_none()) vcore::require_str(jwt, "jwt must be a str or None");
  if (!session_id.is_none()) vcore::require_str(session_id, "session_id must be a str or None");

  self.attr("settings") = settings;
  self.attr("auth_client") = filled(auth_client) ? auth_client : mod("AuthClient")();
  self.attr("jwt") = jwt;
  self.attr("session_id") = session_id;
  self.attr("http_get") = filled(http_get) ? http_get : mod("httpx").attr("get");
}

py::object get_latest(py::object self) {
  py::object url = self.attr("settings").attr("credential_latest_url");
  if (!filled(url)) config_error(kMissingUrl);

  auto [headers, cookies] = vcore::unpack_pair(self.attr("_get_auth")(kSystem));
  py::str accept("accept");
  int has_accept = PySequence_Contains(headers.ptr(), accept.ptr());
  if (has_accept < 0) throw py::error_already_set();
  if (!has_accept && PyObject_SetItem(headers.ptr(), accept.ptr(), py::str("application/json").ptr()) < 0) {
    throw py::error_already_set();
  }

  debug("request", vcore::dict_of({{"url", url},
                                   {"method", py::str("GET")},
                                   {"headers", headers},
                                   {"cookies", cookies},
                                   {"timeout", py::float_(kTimeout)},
                                   {"auth_mode", py::str(detect_auth_mode(headers, cookies))}}));

  py::object response = self.attr("http_get")(url, py::arg("headers") = headers,
                                              py::arg("cookies") = cookies,
                                              py::arg("timeout") = kTimeout);

  py::object status = attr_or_null(response, "status_code");
  if (!status || status.is_none()) status = py::int_(200);
  py::object text = attr_or_null(response, "text");
  text = !text || text.is_none() ? py::object(py::str("")) : text_form(text);

  debug("response_meta", vcore::dict_of({{"status_code", status}, {"text_preview", text}}));

  int failed = PyObject_RichCompareBool(status.ptr(), py::int_(400).ptr(), Py_GE);
  if (failed < 0) throw py::error_already_set();
  if (failed) {
    Py_ssize_t length = std::min(PyUnicode_GET_LENGTH(text.ptr()), kErrorTextChars);
    config_error(join({py::str(kFetchFailed), py::str("status="), py::object(vcore::str_of(status)),
                       py::str(" response="), head_of(text, length)}));
  }

  py::object payload;
  py::object decode_error;
  try {
    payload = response.attr("json")();
  } catch (py::error_already_set& e) {
    if (!is_python_error(e)) throw;
    decode_error = e.value();
  }
  if (decode_error) config_error("获取西柚最新凭据失败：响应不是 JSON", decode_error);

  debug("response_json", payload);
  return mod("parse_latest_credential_response")(payload);
}

void define_client(py::module_ m) {
  py::dict ns;
  ns["__doc__"] = py::str("Fetch the latest shared Xiyou credential from the Corvo backend.");
  py::object cls = vcore::make_class("XiyouPassBrokerClient", py::make_tuple(), ns, kModule);
  vcore::add_method(cls, "__init__",
                    {positional("settings"), keyword_or("auth_client"),
                     keyword_or("jwt", py::none()), keyword_or("session_id", py::none()),
                     keyword_or("http_get")},
                    &client_init);
  vcore::add_method(cls, "get_latest", {}, &get_latest);
  vcore::add_method(cls, "_get_auth", {positional_or("alias", py::str(kSystem))}, &get_auth);
  m.attr("XiyouPassBrokerClient") = cls;
}

// ================================================================ memo

// The caller identity in the memo key: a digest of the parts whose equality
// the encoder knows, followed by the other parts themselves.
//
// Two callers share an entry only when Python's == calls their identities
// equal. So that no key or token is kept in the memo, the parts are written
// as canonical bytes, which are digested; only values whose == the encoder
// knows are written, so that identities equal to Python encode alike and
// unequal ones apart:
// - None; numbers by value, as == compares them across bool, int and float
//   (True, 1 and 1.0 alike);
// - texts by content, bytes and bytearrays by content;
// - lists and tuples, never equal to each other, item by item;
// - dicts and sets (frozensets alike) by the multiset of their entries (a
//   dict's entry is its key's encoding followed by its value's): each entry
//   is digested and the digests sorted, so the order of the entries does not
//   change the encoding;
// each exact or of a subclass that keeps its base's __eq__ and __hash__, and
// read from its storage, as the base's == reads it: a subclass's own items()
// or __iter__, which == never asks, is never asked here either. An
// OrderedDict is written as a dict: == calls it equal to a dict of the same
// entries in any order (though two OrderedDicts of different orders unequal,
// which no key can follow, since that equality is not transitive).
//
// Any other part (a secret wrapper whose == is identity, a mapping that is
// not a dict, a subclass with an __eq__ or __hash__ of its own, a NaN, which
// equals only itself) is not written at all: its place in the bytes is
// marked, and the part itself follows the digest in the key, in the order of
// the marks, so the memo compares it with its own hash and ==. Within a dict
// or set, the parts of its entries follow the order of the sorted entries
// (entries that write alike, in the order they are read: two equal dicts
// read in different orders may then not share, which is safe). A part that
// cannot be hashed (TypeError) keeps the call out of the memo: the encoding
// stops there, and nothing is looked up or stored.
//
// The identity holds the host's request credentials, which may come from a
// record nested as deeply as json decodes: the encoding keeps its stack on
// the heap, and a value that holds itself, through a key or a value, ends in
// RecursionError as a recursive walk would. The only user code it runs is a
// part's __hash__, which could add levels to what is being walked: once one
// has run, every level opened after it counts against the recursion limit.
class IdentityEncoder {
 public:
  IdentityEncoder()
      : blake2b_(py::module_::import("hashlib").attr("blake2b")),
        dict_items_(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))
                        .attr("items")),
        ordered_dict_(py::module_::import("collections").attr("OrderedDict")) {}

  // False when a part cannot be hashed, so the identity cannot key the memo.
  bool encode(py::handle root) {
    write(root, kResult);
    while (!frames_.empty() && hashable_) {
      const int top = static_cast<int>(frames_.size()) - 1;
      Frame& frame = frames_.back();
      if (frame.pending == Pending::Value) {
        frame.pending = Pending::Entry;
        py::object value = std::move(frame.value);
        write(value, top);
        continue;
      }
      if (frame.pending == Pending::Entry) {
        frame.entries.push_back({digest(frame.entry.bytes), std::move(frame.entry.parts)});
        frame.entry = Sink();
        frame.pending = Pending::None;
        continue;
      }
      py::object item = frame.items->next();
      if (!item) {
        close();
        continue;
      }
      switch (frame.kind) {
        case Kind::List:
        case Kind::Tuple:
          write(item, frame.sink);
          break;
        case Kind::Mapping: {
          auto [key, value] = vcore::unpack_pair(item);
          frame.value = std::move(value);
          frame.pending = Pending::Value;
          write(key, top);
          break;
        }
        case Kind::Set:
          frame.pending = Pending::Entry;
          write(item, top);
          break;
      }
    }
    return hashable_;
  }

  const std::string& bytes() const { return result_.bytes; }
  std::vector<py::object>& parts() { return result_.parts; }

 private:
  static constexpr int kResult = -1;

  enum class Kind { List, Tuple, Mapping, Set };
  // Where a mapping or set is within its current entry: a mapping's key is
  // written, its value still to come; or the entry is complete.
  enum class Pending { None, Value, Entry };

  // Bytes written, and the parts that stand for themselves, in the order of
  // their marks in the bytes.
  struct Sink {
    std::string bytes;
    std::vector<py::object> parts;
  };

  struct Entry {
    std::string digest;
    std::vector<py::object> parts;
  };

  // A list or tuple writes its items where it is written itself; a mapping
  // or set writes each entry into its own sink, to be digested.
  struct Frame {
    Kind kind;
    py::object source;  // on the path while its frame is open
    int sink;           // the frame whose entry it is written into, or kResult
    std::size_t held = 0;  // what the frame holds of the recursion limit
    std::optional<Cursor> items{};  // made once the frame is open
    Sink entry{};
    std::vector<Entry> entries{};
    py::object value{};
    Pending pending = Pending::None;
  };

  Sink& sink(int at) { return at == kResult ? result_ : frames_[at].entry; }

  static void tagged(std::string& out, char tag, const std::string& body) {
    out += tag;
    out += std::to_string(body.size());
    out += ':';
    out += body;
  }

  // Whether `v`'s type compares and hashes as `base` does.
  static bool compares_as(PyObject* v, PyTypeObject* base) {
    const PyTypeObject* type = Py_TYPE(v);
    return type->tp_richcompare == base->tp_richcompare && type->tp_hash == base->tp_hash;
  }

  bool is_mapping(PyObject* v) const {
    if (!PyDict_Check(v)) return false;
    if (compares_as(v, &PyDict_Type)) return true;
    auto* ordered = reinterpret_cast<PyTypeObject*>(ordered_dict_.ptr());
    return PyObject_TypeCheck(v, ordered) && compares_as(v, ordered);
  }

  // An integer (bool included) by its value in hexadecimal: no digit limit
  // applies, and the value is read from its storage (a subclass's own
  // __index__, __str__ or __repr__ is not asked).
  static void integer(PyObject* v, std::string& out) {
    PyObject* text = PyNumber_ToBase(v, 16);
    if (!text) throw py::error_already_set();
    tagged(out, 'I', vcore::utf8(py::reinterpret_steal<py::object>(text)));
  }

  // A number that is not a NaN.
  static void real(double d, std::string& out) {
    if (std::isfinite(d) && d == std::floor(d)) {
      PyObject* whole = PyLong_FromDouble(d);
      if (!whole) throw py::error_already_set();
      integer(py::reinterpret_steal<py::object>(whole).ptr(), out);
    } else {
      char* text = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
      if (!text) throw py::error_already_set();
      std::string repr(text);
      PyMem_Free(text);
      tagged(out, 'F', repr);
    }
  }

  // Writes a scalar whole; a container gets a frame of its own; any other
  // part is marked and kept as itself.
  void write(py::handle value, int at) {
    PyObject* v = value.ptr();
    if (v == Py_None) {
      sink(at).bytes += 'N';
    } else if (PyLong_Check(v) && compares_as(v, &PyLong_Type)) {
      integer(v, sink(at).bytes);
    } else if (PyFloat_Check(v) && compares_as(v, &PyFloat_Type) && !std::isnan(PyFloat_AS_DOUBLE(v))) {
      real(PyFloat_AS_DOUBLE(v), sink(at).bytes);
    } else if (PyUnicode_Check(v) && compares_as(v, &PyUnicode_Type)) {
      tagged(sink(at).bytes, 'S', vcore::utf8(value));
    } else if (PyBytes_Check(v) && compares_as(v, &PyBytes_Type)) {
      tagged(sink(at).bytes, 'B',
             std::string(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v))));
    } else if (PyByteArray_Check(v) && compares_as(v, &PyByteArray_Type)) {
      tagged(sink(at).bytes, 'B',
             std::string(PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v))));
    } else if (PyList_Check(v) && compares_as(v, &PyList_Type)) {
      open(Kind::List, value, at);
    } else if (PyTuple_Check(v) && compares_as(v, &PyTuple_Type)) {
      open(Kind::Tuple, value, at);
    } else if (PyAnySet_Check(v) && compares_as(v, PyFrozenSet_Check(v) ? &PyFrozenSet_Type : &PySet_Type)) {
      open(Kind::Set, value, at);
    } else if (is_mapping(v)) {
      open(Kind::Mapping, value, at);
    } else {
      keep(value, at);
    }
  }

  // A part that stands for itself, hashed now as the memo will hash it.
  void keep(py::handle value, int at) {
    // A float's hash is the interpreter's own; any other may be user code.
    if (!PyFloat_CheckExact(value.ptr())) levels_.ran_user_code();
    const Py_hash_t hash = PyObject_Hash(value.ptr());
    if (hash == -1) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      hashable_ = false;
      return;
    }
    Sink& out = sink(at);
    out.parts.push_back(py::reinterpret_borrow<py::object>(value));
    out.bytes += 'O';
  }

  // The storage of a list, tuple, set or dict, read as its base's == reads
  // it, whatever its type's own __iter__ or items() would give.
  Cursor storage(Kind kind, py::handle value) const {
    PyObject* v = value.ptr();
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return Cursor(value);
    PyObject* items = nullptr;
    switch (kind) {
      case Kind::List:
        items = PyList_Type.tp_iter(v);
        break;
      case Kind::Tuple:
        items = PyTuple_Type.tp_iter(v);
        break;
      case Kind::Set:
        items = PySet_Type.tp_iter(v);
        break;
      case Kind::Mapping:
        items = PyObject_CallOneArg(dict_items_.ptr(), v);
        break;
    }
    if (!items) throw py::error_already_set();
    return Cursor(py::reinterpret_steal<py::object>(items));
  }

  void open(Kind kind, py::handle value, int at) {
    if (on_path_.count(value.ptr())) vcore::raise_endless(" while keying the Xiyou credential memo");
    const std::size_t held = levels_.open();
    frames_.push_back({kind, py::reinterpret_borrow<py::object>(value), at, held});
    Frame& frame = frames_.back();
    on_path_.insert(value.ptr());
    frame.items.emplace(storage(kind, value));
    if (kind == Kind::List) sink(at).bytes += '[';
    if (kind == Kind::Tuple) sink(at).bytes += '(';
  }

  void close() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    levels_.close(done.held);
    on_path_.erase(done.source.ptr());
    Sink& out = sink(done.sink);
    if (done.kind == Kind::List) {
      out.bytes += ']';
    } else if (done.kind == Kind::Tuple) {
      out.bytes += ')';
    } else {
      // Entries that digest alike keep the order they were read in.
      std::stable_sort(done.entries.begin(), done.entries.end(),
                       [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
      out.bytes += done.kind == Kind::Mapping ? '{' : '<';
      out.bytes += std::to_string(done.entries.size());
      out.bytes += ':';
      for (Entry& entry : done.entries) {
        out.bytes += entry.digest;
        for (py::object& part : entry.parts) out.parts.push_back(std::move(part));
      }
    }
  }

  std::string digest(const std::string& bytes) {
    py::object hash = blake2b_(py::bytes(bytes));
    return std::string(py::bytes(hash.attr("digest")()));
  }

  py::object blake2b_;
  py::object dict_items_;
  py::object ordered_dict_;
  Sink result_;
  std::vector<Frame> frames_;
  std::unordered_set<PyObject*> on_path_;  // kept alive by their frames
  vcore::MadeLevels levels_{" while keying the Xiyou credential memo"};
  bool hashable_ = true;
};

// The caller identity as the memo key holds it: the keyed digest of its
// encoding, then the parts that stand for themselves; a null object when a
// part cannot be hashed.
py::object identity_key(py::handle identity) {
  IdentityEncoder encoder;
  if (!encoder.encode(identity)) return py::object();
  py::object blake2b = py::module_::import("hashlib").attr("blake2b");
  py::object digest = blake2b(py::bytes(encoder.bytes()), py::arg("key") = mod("_MEMO_DIGEST_KEY"),
                              py::arg("digest_size") = 32)
                          .attr("hexdigest")();
  std::vector<py::object>& parts = encoder.parts();
  py::tuple key(1 + parts.size());
  PyTuple_SET_ITEM(key.ptr(), 0, digest.release().ptr());
  for (size_t i = 0; i < parts.size(); ++i) {
    PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i + 1), parts[i].release().ptr());
  }
  return key;
}

py::object filled_or_none(py::object value) { return filled(value) ? value : py::none(); }

// The caller identity as the memo key holds it (identity_key); a null
// object when it cannot key the memo.
py::object caller_identity(py::handle client) {
  py::object api_key = filled_or_none(client.attr("settings").attr("credential_api_key"));
  py::object session_id = filled_or_none(client.attr("session_id"));
  py::object jwt = filled_or_none(client.attr("jwt"));
  py::object mcp_headers = mod("get_mcp_request_headers")();
  py::object mcp_key = filled_or_none(get_item(mcp_headers, kMcpKeyHeader));
  py::object local = py::none();
  if (api_key.is_none() && session_id.is_none() && jwt.is_none() && mcp_key.is_none()) {
    local = client.attr("auth_client").attr("build_request_auth")(kSystem);
  }
  return identity_key(py::make_tuple(api_key, session_id, jwt, mcp_key, local));
}

// One lookup or one store on the memo, held as `with _TOKEN_MEMO_LOCK:`
// holds it; the fetch never runs under it.
template <typename Step>
py::object with_memo_lock(Step step) {
  return vcore::with_lock(mod("_TOKEN_MEMO_LOCK"), std::move(step), kModule);
}

py::object now() { return mod("time").attr("time")(); }

py::object get_cached_remote_credential(py::object settings, py::object refresh,
                                        py::object client) {
  py::object url = settings.attr("credential_latest_url");
  if (!filled(url)) config_error(kMissingUrl);

  py::object active =
      client && !client.is_none() ? client : mod("XiyouPassBrokerClient")(settings);
  py::object identity = caller_identity(active);
  // An identity that cannot be hashed cannot be told apart from others: the
  // call neither reuses nor leaves an entry.
  if (!identity) return active.attr("get_latest")();
  py::tuple key = py::make_tuple(url, identity);

  if (!(refresh && vcore::truthy(refresh))) {
    py::object entry = with_memo_lock([key]() -> py::object {
      py::object found = get_item(mod("_TOKEN_MEMO"), key);
      return found ? found : py::none();
    });
    if (!entry.is_none()) {
      auto [stored_at, credential] = vcore::unpack_pair(entry);
      py::object ttl = settings.attr("token_memo_ttl_seconds");
      py::object age = now() - stored_at;
      int fresh = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_LT);
      if (fresh < 0) throw py::error_already_set();
      if (fresh) {
        debug("cache_hit",
              vcore::dict_of({{"url", url}, {"ttl_seconds", ttl}, {"cached_at", stored_at}}));
        return credential;
      }
    }
  }

  py::object credential = active.attr("get_latest")();
  py::object stored_at = now();
  with_memo_lock([key, credential, stored_at] {
    set_item(mod("_TOKEN_MEMO"), key, py::make_tuple(stored_at, credential));
  });
  return credential;
}

// ================================================================ module

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "The latest shared Xiyou credential from the Corvo backend, memoised per caller.";
  m.attr("httpx") = py::module_::import("httpx");
  m.attr("time") = py::module_::import("time");
  vcore::bind_host(m, "vendra.auth", {"AuthClient"});
  vcore::bind_host(m, "vendra.mcp.context", {"get_mcp_request_headers"});
  vcore::bind_host(m, "vendra.xiyou.config", {"XiyouSettings"});
  vcore::bind_host(m, "vendra.xiyou.credentials", {"XiyouCredential", "normalize_authorization"});
  vcore::bind_host(m, "vendra.xiyou.domain.exceptions", {"XiyouConfigError"});

  m.attr("ENV_DEBUG_CREDENTIAL_REQUEST") = py::str(kEnvDebug);
  m.attr("_TOKEN_MEMO") = py::dict();
  m.attr("_TOKEN_MEMO_LOCK") = py::module_::import("threading").attr("Lock")();
  // Keys the identity digests, so a digest in the memo cannot be matched
  // against guessed keys outside this process.
  m.attr("_MEMO_DIGEST_KEY") = py::module_::import("os").attr("urandom")(32);

  define_client(m);

  vcore::def(m, "get_cached_remote_credential",
             {positional("settings"), keyword_or("refresh"), keyword_or("client")},
             &get_cached_remote_credential,
             "The caller's Xiyou credential from the memo while fresh, else fetched and memoised.");
  vcore::def(m, "parse_latest_credential_response", {positional("payload")},
             &parse_latest_credential_response,
             "The decoded latest-credential reply as a XiyouCredential.");
  vcore::def(m, "_extract_credential_payload", {positional("data")}, &extract_credential_payload);
  vcore::def(m, "_parse_cookie_content", {positional("raw"), keyword("fallback")},
             &parse_cookie_content);
  vcore::def(m, "_optional_str", {positional("value")}, &optional_str);
  vcore::def(m, "_has_mcp_api_key", {positional("headers")}, &has_mcp_api_key);
  vcore::def(m, "_detect_auth_mode", {positional("headers"), positional("cookies")},
             &detect_auth_mode);
  vcore::def(m, "_debug_enabled", {}, &debug_enabled);
  vcore::def(m, "_emit_debug", {positional("stage"), positional("payload")}, &emit_debug);
}
