// vendra.xiyou.pass_broker: the latest shared Xiyou credential from Corvo.
//
// The Xiyou website credential is kept centrally on the Corvo backend; this
// module fetches it with whatever Corvo credentials the caller has (a
// configured service key, a session, a JWT, the MCP request's API key or the
// signed-in local user), reads the reply into the host's XiyouCredential and
// memoises it per caller for a while. A debug switch traces every stage on
// standard error with all credential values masked.
#include "core/args.hpp"
#include "core/py.hpp"

#include <algorithm>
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

// mapping.get(key): a null handle when absent. Dicts are read directly (an
// exact-name lookup); other mappings through their own get().
py::object get_item(py::handle mapping, py::handle key) {
  if (!mapping || mapping.is_none()) return py::object();
  if (PyDict_Check(mapping.ptr())) return vcore::dict_get(mapping, key);
  py::object value = mapping.attr("get")(key);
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

// Snapshot of mapping.items(), so user code run while walking it cannot
// change what is walked.
// A mapping's items() as (name, value) tuples, which the walks below read
// by index; anything else a mapping's own items() hands back is refused.
py::list items_of(py::handle mapping) {
  py::list pairs;
  for (py::handle item : py::list(mapping.attr("items")())) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      pairs.append(item);
    } else {
      auto [name, value] = vcore::pair_items(item, "items() must give (name, value) pairs");
      pairs.append(py::make_tuple(name, value));
    }
  }
  return pairs;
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

// The (headers, cookies) pair of build_request_auth.
std::pair<py::object, py::object> auth_pair(py::handle result) {
  return vcore::pair_items(result, "expected a (headers, cookies) pair");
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
    for (py::handle item : items_of(extra)) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      if (entry[1].is_none()) continue;
      py::object name = strip(text_form(entry[0]));
      if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || headers.contains(name)) continue;
      headers[name] = text_form(entry[1]);
    }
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
    for (py::handle item : items_of(given_headers)) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      if (entry[1].is_none()) continue;
      headers[text_form(entry[0])] = text_form(entry[1]);
    }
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
  py::object text;
  try {
    text = json_text(value);
  } catch (py::error_already_set& e) {
    if (!is_python_error(e)) throw;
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
// a recursive walk follow.
class ReplyMasker {
 public:
  py::object mask(py::handle root) {
    py::object result = copy_or_open(root);
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == PyList_GET_SIZE(level.items.ptr())) {
        py::object done = std::move(level.copy);
        if (level.source) on_path_.erase(level.source.ptr());
        stack_.pop_back();
        if (stack_.empty()) return done;
        deliver(done);
        continue;
      }
      py::handle item = PyList_GET_ITEM(level.items.ptr(), level.next++);
      if (level.kind == Kind::Sequence) {
        py::object value = copy_or_open(item);
        if (value) deliver(value);
        continue;
      }
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      py::object name = entry[0];
      py::object member = entry[1];
      stack_.back().name = name;
      py::object value;
      if (level.kind == Kind::Headers) {
        // A reply's header record (the credential's extra request headers)
        // is shown as the request's headers are: every value masked but
        // "accept".
        value = is_named(name, "accept") ? copy_or_open(member) : mask_value(member);
      } else if (is_credential_name(name)) {
        value = mask_value(member);
      } else if (is_named(name, "headers") && PyDict_Check(member.ptr())) {
        push(Kind::Headers, py::object(), py::dict(), items_of(member));
      } else {
        value = copy_or_open(member);
      }
      if (value) deliver(value);
    }
    return result;
  }

 private:
  enum class Kind { Record, Sequence, Headers };

  // A record, list or header record being copied: its items (a snapshot,
  // so user code run meanwhile cannot change what is walked), the next one
  // to copy, and the name whose value is being copied.
  struct Level {
    Kind kind;
    py::object source;  // on the path; none for a header record
    py::object copy;
    py::list items;
    Py_ssize_t next = 0;
    py::object name;
  };

  void push(Kind kind, py::object source, py::object copy, py::list items) {
    stack_.push_back({kind, std::move(source), std::move(copy), std::move(items), 0, py::object()});
  }

  // The copy of a value that holds nothing to walk; for a record or list, a
  // new level is opened and a null handle returned.
  py::object copy_or_open(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) {
      return py::reinterpret_borrow<py::object>(value);
    }
    const bool is_dict = PyDict_Check(v);
    if (!is_dict && !PyList_Check(v) && !PyTuple_Check(v)) return mask_value(vcore::str_of(value));
    if (!on_path_.insert(v).second) vcore::raise(PyExc_ValueError, "Circular reference detected");
    py::object source = py::reinterpret_borrow<py::object>(value);
    if (is_dict) {
      push(Kind::Record, source, py::dict(), items_of(value));
    } else {
      push(Kind::Sequence, source, py::list(), py::list(source));
    }
    return py::object();
  }

  // A finished copy goes to the level below, under the name it was copied
  // for or at the end of the list.
  void deliver(py::handle value) {
    Level& level = stack_.back();
    if (level.kind == Kind::Sequence) {
      if (PyList_Append(level.copy.ptr(), value.ptr()) < 0) throw py::error_already_set();
    } else if (PyObject_SetItem(level.copy.ptr(), json_key(level.name).ptr(), value.ptr()) < 0) {
      throw py::error_already_set();
    }
  }

  std::vector<Level> stack_;
  std::unordered_set<PyObject*> on_path_;  // kept alive by their levels
};

py::object mask_reply(py::handle value) { return ReplyMasker().mask(value); }

py::object mask_map(py::handle map, bool keep_accept) {
  if (!map || map.is_none()) return py::none();
  if (!py::hasattr(map, "items")) return mask_value(map);
  py::dict copy;
  for (py::handle item : items_of(map)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    bool accept = keep_accept && is_named(entry[0], "accept");
    copy[json_key(entry[0])] = accept ? py::object(entry[1]) : mask_value(entry[1]);
  }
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
    for (py::handle item : items_of(payload)) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      std::string key = vcore::is_str(entry[0]) ? vcore::utf8(entry[0]) : std::string();
      py::object value = entry[1];
      if (name == "request" && key == "headers") {
        value = mask_map(value, true);
      } else if (name == "request" && key == "cookies") {
        value = mask_map(value, false);
      } else if (name == "response_meta" && key == "text_preview") {
        py::object text = value.is_none() ? py::object(py::str("")) : text_form(value);
        value = masked_reply_text(text);
        if (PyUnicode_GET_LENGTH(value.ptr()) > kPreviewChars) value = head_of(value, kPreviewChars);
      }
      copy[json_key(entry[0])] = value;
    }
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
  for (py::handle item : items_of(mcp_headers)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    if (PyObject_SetItem(headers.ptr(), entry[0].ptr(), entry[1].ptr()) < 0) {
      throw py::error_already_set();
    }
  }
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
    auto pair = auth_pair(self.attr("auth_client").attr("build_request_auth")(alias));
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

  auto [headers, cookies] = auth_pair(self.attr("_get_auth")(kSystem));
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

// An unambiguous byte encoding of the caller identity, hashed for the memo
// key so that no key or token is kept in the memo itself. Scalars carry
// their length; lists and mappings are closed by 'E'. Mapping entries are
// sorted by their key's encoding, so that equal maps encode alike whatever
// their order. The identity holds the host's request credentials, which
// may come from a record nested as deeply as json decodes: the encoding
// keeps its stack on the heap.
class IdentityEncoder {
 public:
  std::string encode(py::handle root) {
    std::string out;
    write(root, out);
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == level.entries.size()) {
        on_path_.erase(level.source.ptr());
        stack_.pop_back();
        out += 'E';
        continue;
      }
      Entry& entry = level.entries[level.next++];
      out += entry.key;
      py::object value = std::move(entry.value);
      write(value, out);
    }
    return out;
  }

 private:
  // A list's items have no key; a mapping's entries carry their key's
  // encoding.
  struct Entry {
    std::string key;
    py::object value;
  };
  struct Level {
    py::object source;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  static void tagged(std::string& out, char tag, const std::string& body) {
    out += tag;
    out += std::to_string(body.size());
    out += ':';
    out += body;
  }

  // Writes a scalar whole; a list or mapping gets its tag here and its
  // entries as a new level.
  void write(py::handle value, std::string& out) {
    PyObject* v = value.ptr();
    if (v == Py_None) {
      out += 'N';
    } else if (PyBool_Check(v)) {
      out += v == Py_True ? 'T' : 'F';
    } else if (PyUnicode_Check(v)) {
      tagged(out, 'S', vcore::utf8(value));
    } else if (PyLong_Check(v)) {
      tagged(out, 'I', vcore::utf8(vcore::str_of(value)));
    } else if (PyFloat_Check(v)) {
      tagged(out, 'F', vcore::utf8(vcore::repr_of(value)));
    } else if (PyBytes_Check(v)) {
      tagged(out, 'B', std::string(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v))));
    } else if (PyTuple_Check(v) || PyList_Check(v)) {
      std::vector<Entry> entries;
      for (py::handle item : py::list(py::reinterpret_borrow<py::object>(value))) {
        entries.push_back({std::string(), py::reinterpret_borrow<py::object>(item)});
      }
      open(value, std::move(entries));
      out += 'L';
    } else if (py::hasattr(value, "items")) {
      std::vector<Entry> entries;
      for (py::handle item : items_of(value)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // A key is encoded on its own; keys are hashable, so a key that is
        // itself a container is a tuple, closed before its value is read.
        entries.push_back({IdentityEncoder().encode(pair[0]), pair[1]});
      }
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return a.key < b.key; });
      open(value, std::move(entries));
      out += 'D';
    } else {
      tagged(out, 'O',
             vcore::utf8(py::str(Py_TYPE(v)->tp_name)) + ":" + vcore::utf8(vcore::repr_of(value)));
    }
  }

  void open(py::handle value, std::vector<Entry> entries) {
    if (!on_path_.insert(value.ptr()).second) {
      vcore::raise_endless(" while keying the Xiyou credential memo");
    }
    stack_.push_back({py::reinterpret_borrow<py::object>(value), std::move(entries), 0});
  }

  std::vector<Level> stack_;
  std::unordered_set<PyObject*> on_path_;  // kept alive by their levels
};

py::object identity_digest(py::handle identity) {
  std::string bytes = IdentityEncoder().encode(identity);
  py::object blake2b = py::module_::import("hashlib").attr("blake2b");
  return blake2b(py::bytes(bytes), py::arg("key") = mod("_MEMO_DIGEST_KEY"),
                 py::arg("digest_size") = 32)
      .attr("hexdigest")();
}

py::object filled_or_none(py::object value) { return filled(value) ? value : py::none(); }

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
  return identity_digest(py::make_tuple(api_key, session_id, jwt, mcp_key, local));
}

// Holds the memo lock for one lookup or one store; the fetch never runs
// under it.
class MemoLock {
 public:
  MemoLock() : lock_(mod("_TOKEN_MEMO_LOCK")) { lock_.attr("acquire")(); }
  ~MemoLock() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
  }
  MemoLock(const MemoLock&) = delete;
  MemoLock& operator=(const MemoLock&) = delete;

 private:
  py::object lock_;
};

py::object now() { return mod("time").attr("time")(); }

py::object get_cached_remote_credential(py::object settings, py::object refresh,
                                        py::object client) {
  py::object url = settings.attr("credential_latest_url");
  if (!filled(url)) config_error(kMissingUrl);

  py::object active =
      client && !client.is_none() ? client : mod("XiyouPassBrokerClient")(settings);
  py::tuple key = py::make_tuple(url, caller_identity(active));

  if (!(refresh && vcore::truthy(refresh))) {
    py::object entry;
    {
      MemoLock held;
      entry = get_item(mod("_TOKEN_MEMO"), key);
    }
    if (entry && PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
      py::object stored_at = py::reinterpret_borrow<py::tuple>(entry)[0];
      py::object ttl = settings.attr("token_memo_ttl_seconds");
      py::object age = now() - stored_at;
      int fresh = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_LT);
      if (fresh < 0) throw py::error_already_set();
      if (fresh) {
        debug("cache_hit",
              vcore::dict_of({{"url", url}, {"ttl_seconds", ttl}, {"cached_at", stored_at}}));
        return py::reinterpret_borrow<py::tuple>(entry)[1];
      }
    }
  }

  py::object credential = active.attr("get_latest")();
  py::object stored_at = now();
  {
    MemoLock held;
    py::object memo = mod("_TOKEN_MEMO");
    if (PyObject_SetItem(memo.ptr(), key.ptr(), py::make_tuple(stored_at, credential).ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return credential;
}

// ================================================================ module

}  // namespace

PYBIND11_MODULE(VENDRA_MODULE_NAME, m) {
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
