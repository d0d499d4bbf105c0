// vendra.amazon_rufus.services.relay_pass: the credentials of a Rufus backend
// request for one marketplace, assembled from the host's stored browser state.
//
// The copied request ("curl_data") is preferred when it is complete; otherwise
// the record's own URL, headers and payload template are used with the Cookie
// header built from the stored browser storage state. Nothing is written and
// nothing is sent from here.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <initializer_list>
#include <string>

namespace {

namespace py = pybind11;
using vcore::keyword;
using vcore::keyword_or;
using vcore::positional;

std::string g_module;  // the module's dotted name, set at init

constexpr const char* kNoRecord = "未找到可用 Rufus 后端凭证，请先完成 Rufus 授权状态初始化。";
constexpr const char* kNoStorageState =
    "Rufus 后端凭证缺少有效 storage_state，请重新完成授权状态初始化。";
constexpr const char* kNoCookies = "Rufus 后端凭证缺少有效 cookies，请重新完成授权状态初始化。";
constexpr const char* kStreamingPath = "/rufus/cl/streaming";

py::object host(const char* name) { return vcore::module_attr(g_module.c_str(), name); }

[[noreturn]] void not_ready(const char* message) {
  vcore::raise(host("RufusSecretNotReadyError"), std::string(message));
}

bool is_record(py::handle value) { return PyDict_Check(value.ptr()); }

// record.get(key): a missing key reads as None.
py::object get(py::handle record, const char* key) { return record.attr("get")(key); }

// str(value), or the empty text for an empty value.
py::str text_of(py::handle value) {
  return vcore::truthy(value) ? vcore::str_of(value) : py::str("");
}

py::str trimmed_text_of(py::handle value) { return text_of(value).attr("strip")(); }

// A new record of the text forms of a header record's keys and values; any
// other value gives an empty record. Read as `for key, value in
// headers.items()`: a text form that changes the record's size ends the
// walk with RuntimeError, as the record's own iterator does.
py::dict text_map(py::handle headers) {
  py::dict out;
  if (!is_record(headers)) return out;
  vcore::for_each_item(headers, [&out](py::object key, py::object value) {
    py::str key_text = vcore::str_of(key);
    py::str value_text = vcore::str_of(value);
    if (PyDict_SetItem(out.ptr(), key_text.ptr(), value_text.ptr()) < 0) {
      throw py::error_already_set();
    }
  });
  return out;
}

// The first non-empty value, as trimmed text; the empty text when none is.
py::str first_filled(std::initializer_list<py::object> candidates) {
  for (const py::object& value : candidates) {
    if (value && vcore::truthy(value)) return trimmed_text_of(value);
  }
  return py::str("");
}

// ---------------------------------------------------------------- methods

void init_provider(py::object self, py::object store) {
  if (!store || store.is_none()) store = host("RufusBrowserStateStore")();
  self.attr("browser_state_store") = store;
}

py::object normalize_curl_data(py::object /*self*/, py::object value) {
  if (!is_record(value)) return py::none();
  py::str url = trimmed_text_of(get(value, "url"));
  py::object headers = get(value, "headers");
  py::str cookies = trimmed_text_of(get(value, "cookies"));
  py::object payload_template = get(value, "payload_template");
  if (!vcore::truthy(url) || !is_record(headers) || !vcore::truthy(cookies) ||
      !is_record(payload_template)) {
    return py::none();
  }
  return vcore::dict_of({{"url", url},
                         {"headers", text_map(headers)},
                         {"cookies", cookies},
                         {"payload_template", payload_template}});
}

py::object resolve_cookies(py::object self, py::object curl_data, py::object storage_state,
                           py::object marketplace_url) {
  if (!curl_data.is_none()) return trimmed_text_of(get(curl_data, "cookies"));
  if (is_record(storage_state)) {
    // Taken as the store builds it: an empty header is the store's answer.
    return self.attr("browser_state_store").attr("build_cookie_header")(storage_state,
                                                                         marketplace_url);
  }
  not_ready(kNoCookies);
}

py::object safe_json_dump(py::object /*self*/, py::object value) {
  // One line, ", " and ": " separators, non-ASCII kept; NaN and the
  // infinities are not JSON, so they fail like any value JSON cannot hold.
  // A stored template is written at any depth the store's json decoded.
  return vcore::json_dumps(value, py::dict(py::arg("ensure_ascii") = false,
                                           py::arg("allow_nan") = false));
}

py::object load_seed_request(py::object self, py::object record) {
  py::object seed = get(record, "seed_request");
  py::object curl_data = self.attr("_normalize_curl_data")(get(record, "curl_data"));
  const bool copied = !curl_data.is_none();
  py::object payload_template =
      copied ? get(curl_data, "payload_template") : get(record, "payload_template");
  if (!is_record(seed) || !is_record(payload_template)) return py::none();

  py::str request_url =
      first_filled({get(seed, "request_url"), copied ? get(curl_data, "url") : py::object(),
                    get(record, "streaming_url")});
  if (!vcore::contains(request_url, py::str(kStreamingPath))) return py::none();
  py::object headers = copied ? get(curl_data, "headers") : get(record, "headers");

  py::object captured_at = get(seed, "captured_at");
  // int(): a real number is truncated, a text must hold a decimal integer.
  py::object captured = vcore::truthy(captured_at)
                            ? py::module_::import("builtins").attr("int")(captured_at)
                            : py::int_(0);
  return host("SeedRequestRecord")(
      py::arg("request_url") = request_url, py::arg("request_headers") = text_map(headers),
      py::arg("request_body") = self.attr("_safe_json_dump")(payload_template),
      py::arg("page_url") = text_of(get(seed, "page_url")),
      py::arg("tab_id") = text_of(get(seed, "tab_id")),
      py::arg("asin") = trimmed_text_of(get(seed, "asin")).attr("upper")(),
      py::arg("country") = trimmed_text_of(get(seed, "country")).attr("upper")(),
      py::arg("captured_at") = captured);
}

py::object load(py::object self, py::object country) {
  if (!vcore::is_str(country)) {
    vcore::raise(PyExc_TypeError,
                 std::string("country must be a str, not ") + Py_TYPE(country.ptr())->tp_name);
  }
  py::object normalized = country.attr("strip")().attr("upper")();
  // An unknown country fails here, before the store is read.
  py::object marketplace = host("resolve_marketplace")(normalized);
  py::object record = self.attr("browser_state_store").attr("load")(normalized);
  if (!is_record(record)) not_ready(kNoRecord);

  py::object curl_data = self.attr("_normalize_curl_data")(get(record, "curl_data"));
  py::object storage_state = get(record, "storage_state");
  const bool copied = !curl_data.is_none();
  if (!copied && !is_record(storage_state)) not_ready(kNoStorageState);

  py::object cookies = self.attr("_resolve_cookies")(
      py::arg("curl_data") = curl_data, py::arg("storage_state") = storage_state,
      py::arg("marketplace_url") = marketplace.attr("base_url"));
  py::object source = copied ? curl_data : record;
  py::object headers = get(source, "headers");
  py::object payload_template = get(source, "payload_template");
  py::str url = first_filled({copied ? get(curl_data, "url") : py::object(), get(record, "url"),
                              get(record, "streaming_url")});

  return host("RufusSecret")(
      py::arg("url") = url, py::arg("headers") = text_map(headers), py::arg("cookies") = cookies,
      py::arg("payload_template") = is_record(payload_template) ? payload_template : py::none(),
      py::arg("storage_state") = is_record(storage_state) ? storage_state : py::none(),
      py::arg("seed_request") = self.attr("_load_seed_request")(record),
      py::arg("curl_data") = curl_data);
}

py::object make_secret(const char* module) {
  py::module_ typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  py::object optional_dict = typing.attr("Optional")[builtins.attr("dict")];
  py::object any = typing.attr("Any");
  auto field = [](py::dict options) { return vcore::dc_field(py::kwargs(options)); };
  // The session travels in every field but the URL and the payload
  // template: those fields stay out of the repr.
  py::list fields;
  fields.append(py::make_tuple("url", builtins.attr("str"), field(py::dict(py::arg("default") = ""))));
  fields.append(py::make_tuple(
      "headers", builtins.attr("dict"),
      field(py::dict(py::arg("default_factory") = builtins.attr("dict"), py::arg("repr") = false))));
  fields.append(py::make_tuple(
      "cookies", builtins.attr("str"),
      field(py::dict(py::arg("default") = "", py::arg("repr") = false))));
  fields.append(py::make_tuple("payload_template", optional_dict,
                               field(py::dict(py::arg("default") = py::none()))));
  for (const char* name : {"storage_state", "seed_request", "curl_data"}) {
    fields.append(py::make_tuple(
        name, name == std::string("seed_request") ? any : optional_dict,
        field(py::dict(py::arg("default") = py::none(), py::arg("repr") = false))));
  }
  py::dict ns;
  ns["__doc__"] = py::str("Rufus 后端请求凭证。");
  return vcore::make_dataclass("RufusSecret", fields, module, true, ns);
}

}  // namespace

VENDRA_MODULE(m) {
  g_module = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "Credentials of Amazon Rufus backend requests from the stored browser state.";
  vcore::bind_host(m, "vendra.amazon_rufus.domain.exceptions", {"RufusSecretNotReadyError"});
  vcore::bind_host(m, "vendra.amazon_rufus.domain.models", {"SeedRequestRecord"});
  vcore::bind_host(m, "vendra.amazon_rufus.runtime.country_map", {"resolve_marketplace"});
  vcore::bind_host(m, "vendra.amazon_rufus.services.browser_state_store",
                   {"RufusBrowserStateStore"});

  m.attr("RufusSecret") = make_secret(g_module.c_str());

  py::dict ns;
  ns["__doc__"] = py::str("读取 Rufus 后端请求凭证。");
  py::object cls =
      vcore::make_class("RufusRelayPassProvider", py::make_tuple(), ns, g_module.c_str());
  vcore::add_method(cls, "__init__", {keyword_or("browser_state_store")}, &init_provider);
  vcore::add_method(cls, "load", {keyword("country")}, &load);
  vcore::add_method(cls, "_normalize_curl_data", {positional("value")}, &normalize_curl_data);
  vcore::add_method(cls, "_resolve_cookies",
                    {keyword("curl_data"), keyword("storage_state"), keyword("marketplace_url")},
                    &resolve_cookies);
  vcore::add_method(cls, "_load_seed_request", {positional("record")}, &load_seed_request);
  vcore::add_method(cls, "_safe_json_dump", {positional("value")}, &safe_json_dump);
  m.attr("RufusRelayPassProvider") = cls;
}
