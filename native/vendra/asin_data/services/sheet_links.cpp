// vendra.asin_data.services.sheet_links: the latest report file of an ASIN.
//
// One GET to the Corvo data-metrics service with the signed-in user's Corvo
// credentials (and the MCP request's headers over them). The service's reply
// shape has changed over time, so it is read leniently: a record is chosen
// for the ASIN and site, and the download address is looked for under
// several names and in nested records.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <cstddef>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;
using vcore::keyword;
using vcore::keyword_or;
using vcore::positional;

constexpr const char* kModule = "vendra.asin_data.services.sheet_links";
constexpr const char* kSystem = "corvo";

constexpr const char* kNestedRecordKeys[] = {"record", "report", "file", "latest"};
constexpr const char* kListKeys[] = {"items", "records", "list", "rows", "data"};
constexpr const char* kAsinKeys[] = {"asin", "ASIN"};
constexpr const char* kSiteKeys[] = {"site", "country", "站点", "国家"};
constexpr const char* kAddressKeys[] = {"file_url",   "fileUrl",   "url",        "download_url",
                                        "downloadUrl", "report_url", "reportUrl", "aliyun_url",
                                        "aliyunUrl"};
constexpr const char* kDescentKeys[] = {"file", "report", "data"};

py::object mod(const char* name) { return vcore::module_attr(kModule, name); }

// record.get(key): an exact dict read directly, any other record (a dict
// subclass) through its own get(); None when missing.
py::object get(py::handle record, const char* key) { return vcore::get(record, key); }

bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }

// str's own methods: a str subclass may override strip() and the like to
// answer with something that is not a text, which the length and slicing
// below must never be handed.
py::object str_method(const char* name) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(name);
}

py::object strip(py::handle text) { return str_method("strip")(text); }

py::object normalised(py::handle text) { return str_method("upper")(strip(text)); }

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// ---------------------------------------------------------------- reply reading

py::object base_url(py::handle corvo_url) {
  vcore::require_str(corvo_url, "corvo_url must be a str");
  py::object text = str_method("rstrip")(corvo_url, "/");
  if (vcore::truthy(str_method("endswith")(text, "/api"))) {
    text = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - 4));
    if (!text) throw py::error_already_set();
  }
  return text;
}

// The item's value under the first key that holds a filled value, as an
// upper-cased trimmed text; the empty text when none does.
template <std::size_t N>
py::object item_code(py::handle item, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    py::object value = get(item, key);
    if (vcore::truthy(value)) return normalised(vcore::str_of(value));
  }
  return py::str("");
}

bool matches(py::handle code, py::handle wanted) {
  return PyUnicode_GET_LENGTH(code.ptr()) == 0 || equal(code, wanted);
}

// `items[0] if items else None`: a list subclass answers through its own
// __len__ and __getitem__.
py::object first_or_none(py::handle items) {
  PyObject* list = items.ptr();
  if (PyList_CheckExact(list)) {
    return PyList_GET_SIZE(list) ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, 0))
                                 : py::object(py::none());
  }
  if (!vcore::truthy(items)) return py::none();
  PyObject* first = PyObject_GetItem(list, py::int_(0).ptr());
  if (!first) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(first);
}

py::object select_from_list(py::handle items, py::handle asin, py::handle site) {
  py::object fallback = first_or_none(items);
  // Walked as `for item in items`: a get() of an item, a value's __str__ or
  // a key's __eq__ may change the list meanwhile.
  py::object chosen;
  vcore::for_each(items, [&](py::object item) {
    if (!is_dict(item)) return true;
    if (matches(item_code(item, kAsinKeys), asin) && matches(item_code(item, kSiteKeys), site)) {
      chosen = std::move(item);
      return false;
    }
    return true;
  });
  return chosen ? chosen : fallback;
}

py::object select_record(py::handle data, py::handle asin, py::handle site) {
  if (PyList_Check(data.ptr())) return select_from_list(data, asin, site);
  if (!is_dict(data)) return py::reinterpret_borrow<py::object>(data);
  for (const char* key : kNestedRecordKeys) {
    py::object entry = get(data, key);
    if (is_dict(entry)) return entry;
  }
  for (const char* key : kListKeys) {
    py::object entry = get(data, key);
    if (PyList_Check(entry.ptr())) return select_from_list(entry, asin, site);
  }
  return py::reinterpret_borrow<py::object>(data);
}

// The address of a record: its own address keys first, then each descent in
// turn, depth first ("file" searched through before "report" is read,
// "report" before "data"), as a recursive search goes. The search keeps its
// stack on the heap, so a deeply nested reply cannot exhaust the C stack; a
// record met twice (shared or cyclic in a reply built in Python) is searched
// once. A record that the host's own get() hands over may have been made by
// it: once such a call has run, every level opened after it counts against
// the recursion limit, so a record that keeps handing out fresh ones ends in
// RecursionError, as a recursive search does.
class AddressSearch {
 public:
  py::object run(py::handle root) {
    if (!is_dict(root)) return py::none();
    py::object found = open(root);
    while (!found && !stack_.empty()) {
      Level& level = stack_.back();
      if (level.descent == std::size(kDescentKeys)) {
        levels_.close(level.held);
        stack_.pop_back();
        continue;
      }
      py::object child = read(level.record, kDescentKeys[level.descent++]);
      if (is_dict(child) && !seen_.count(child.ptr())) found = open(child);
    }
    return found ? found : py::none();
  }

 private:
  struct Level {
    py::object record;
    std::size_t held = 0;  // what the level holds of the recursion limit
    std::size_t descent = 0;  // the next descent key to follow
  };

  // record.get(key), noting a record's own get() as Python code run.
  py::object read(py::handle record, const char* key) {
    if (!PyDict_CheckExact(record.ptr())) levels_.ran_user_code();
    return get(record, key);
  }

  // Opens a level for `record` and searches its own address keys: the
  // address found there, or a null object (the level stays open for its
  // descents).
  py::object open(py::handle record) {
    const std::size_t held = levels_.open();
    stack_.push_back({py::reinterpret_borrow<py::object>(record), held});
    searched_.push_back(py::reinterpret_borrow<py::object>(record));
    seen_.insert(record.ptr());
    for (const char* key : kAddressKeys) {
      py::object value = read(record, key);
      if (vcore::is_str(value)) {
        py::object text = strip(value);
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return text;
      }
    }
    return py::object();
  }

  std::vector<Level> stack_;
  std::vector<py::object> searched_;      // keeps the records in seen_ alive
  std::unordered_set<PyObject*> seen_;
  vcore::MadeLevels levels_{" while searching an ASIN report record"};
};

py::object extract_report_url(py::handle root) { return AddressSearch().run(root); }

// ---------------------------------------------------------------- errors

py::object super_of(py::handle cls, py::handle self) {
  return py::module_::import("builtins").attr("super")(cls, self);
}

py::object make_error(const char* name, py::handle base, const char* code, const char* doc) {
  py::dict ns;
  ns["code"] = py::str(code);
  ns["__doc__"] = py::str(doc);
  return vcore::make_class(name, py::make_tuple(base), ns, kModule);
}

py::object status_code_of(py::handle value) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object number = py::module_::import("numbers").attr("Number");
  vcore::require_instance(value, number, "status_code must be a number");
  return py::int_(py::reinterpret_borrow<py::object>(value));
}

void define_errors(py::module_ m) {
  py::object remote_error = m.attr("RemoteError");
  py::object base = make_error("AsinReportFileError", remote_error, "ASIN_REPORT_FILE_ERROR",
                               "ASIN report file lookup error.");

  py::object http = make_error("AsinReportFileHttpError", base, "ASIN_REPORT_FILE_HTTP_ERROR",
                               "HTTP error from ASIN report file lookup.");
  vcore::add_method(http, "__init__", {positional("status_code"), positional("message")},
                    [http](py::object self, py::object status_code, py::object message) {
                      vcore::require_str(message, "message must be a str");
                      py::object code = status_code_of(status_code);
                      super_of(http, self).attr("__init__")(message);
                      self.attr("status_code") = code;
                    });
  vcore::add_method(http, "to_dict", {}, [http](py::object self) {
    py::object record = super_of(http, self).attr("to_dict")();
    record["status_code"] = self.attr("status_code");
    return record;
  });

  py::object business =
      make_error("AsinReportFileBusinessError", base, "ASIN_REPORT_FILE_BUSINESS_ERROR",
                 "Business error from ASIN report file lookup.");
  vcore::add_method(business, "__init__", {positional("business_code"), positional("message")},
                    [business](py::object self, py::object business_code, py::object message) {
                      vcore::require_str(message, "message must be a str");
                      super_of(business, self).attr("__init__")(message);
                      self.attr("business_code") = business_code;
                    });
  vcore::add_method(business, "to_dict", {}, [business](py::object self) {
    py::object record = super_of(business, self).attr("to_dict")();
    record["business_code"] = self.attr("business_code");
    return record;
  });

  py::object bad_json = make_error("AsinReportFileBadJsonError", base, "ASIN_REPORT_FILE_BAD_JSON",
                                   "Invalid JSON returned by ASIN report file lookup.");

  py::object not_found =
      make_error("AsinReportFileNotFoundError", base, "ASIN_REPORT_FILE_NOT_FOUND",
                 "Required ASIN report file URL was not returned.");
  vcore::add_method(
      not_found, "__init__", {keyword("asin"), keyword("site"), keyword_or("message")},
      [not_found](py::object self, py::object asin, py::object site, py::object message) {
        vcore::require_str(asin, "asin must be a str");
        vcore::require_str(site, "site must be a str");
        if (message && !message.is_none()) vcore::require_str(message, "message must be a str or None");
        py::object text = message && !message.is_none() && PyUnicode_GET_LENGTH(message.ptr()) > 0
                              ? message
                              : py::str("").attr("join")(py::make_tuple(
                                    "取数服务异常：未找到 ASIN 报告地址（ASIN=", asin, "，站点=",
                                    site, "）"));
        super_of(not_found, self).attr("__init__")(text);
        self.attr("asin") = asin;
        self.attr("site") = site;
      });
  vcore::add_method(not_found, "to_dict", {}, [not_found](py::object self) {
    py::object record = super_of(not_found, self).attr("to_dict")();
    record["asin"] = self.attr("asin");
    record["site"] = self.attr("site");
    return record;
  });

  m.attr("AsinReportFileError") = base;
  m.attr("AsinReportFileHttpError") = http;
  m.attr("AsinReportFileBusinessError") = business;
  m.attr("AsinReportFileBadJsonError") = bad_json;
  m.attr("AsinReportFileNotFoundError") = not_found;
}

// ---------------------------------------------------------------- client

// The (headers, cookies) pair of build_request_auth.
std::pair<py::object, py::object> auth_pair(py::handle result) {
  return vcore::pair_items(result, "build_request_auth must return a (headers, cookies) pair");
}

void client_init(py::object self, py::object auth_client, py::object endpoint,
                 py::object http_get, py::object corvo_url) {
  // The default endpoint is the module constant as it stands at the call.
  if (!endpoint) endpoint = mod("DEFAULT_SHEET_LINKS_ENDPOINT");
  vcore::require_str(endpoint, "endpoint must be a str");
  bool has_corvo_url = corvo_url && !corvo_url.is_none();
  if (has_corvo_url) vcore::require_str(corvo_url, "corvo_url must be a str or None");

  self.attr("auth_client") =
      auth_client && vcore::truthy(auth_client) ? auth_client : mod("AuthClient")();
  self.attr("endpoint") = endpoint;
  self.attr("http_get") =
      http_get && vcore::truthy(http_get) ? http_get : mod("httpx").attr("get");
  bool given = has_corvo_url && PyUnicode_GET_LENGTH(corvo_url.ptr()) > 0;
  self.attr("corvo_url") = base_url(given ? corvo_url : mod("CORVO_URL"));
}

py::object resolve_endpoint(py::object self) {
  py::object endpoint = strip(self.attr("endpoint"));
  if (vcore::truthy(str_method("startswith")(endpoint, py::make_tuple("http://", "https://")))) {
    return endpoint;
  }
  if (!vcore::truthy(str_method("startswith")(endpoint, "/"))) endpoint = py::str("/") + endpoint;
  py::object base = self.attr("corvo_url");
  return base + endpoint;
}

py::object fetch(py::object self, py::object asin_arg, py::object site_arg) {
  vcore::require_str(asin_arg, "asin must be a str");
  vcore::require_str(site_arg, "site must be a str");
  py::object asin = normalised(asin_arg);
  py::object site = normalised(site_arg);

  auto auth = auth_pair(self.attr("auth_client").attr("build_request_auth")(kSystem));
  py::object headers = std::move(auth.first), cookies = std::move(auth.second);
  py::object mcp_headers = mod("get_mcp_request_headers")();
  if (!mcp_headers.is_none()) {
    vcore::for_each_item(mcp_headers, [&headers](py::object name, py::object value) {
      if (PyObject_SetItem(headers.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    });
  }

  py::object url = self.attr("_resolve_endpoint")();
  py::object response = self.attr("http_get")(
      url, py::arg("params") = vcore::dict_of({{"asin", asin}, {"site", site}}),
      py::arg("headers") = headers, py::arg("cookies") = cookies,
      py::arg("timeout") = mod("DEFAULT_TIMEOUT"));
  py::object reply = mod("parse_remote_response")(
      response, py::arg("http_error_cls") = mod("AsinReportFileHttpError"),
      py::arg("business_error_cls") = mod("AsinReportFileBusinessError"),
      py::arg("bad_json_error_cls") = mod("AsinReportFileBadJsonError"));

  py::object data = is_dict(reply) ? get(reply, "data") : py::object();
  py::object start = data && !data.is_none() ? data : reply;
  py::object record = select_record(start, asin, site);
  py::object address = extract_report_url(record);
  return mod("AsinReportFile")(py::arg("asin") = asin, py::arg("site") = site,
                               py::arg("url") = address,
                               py::arg("record") = is_dict(record) ? record : py::none(),
                               py::arg("raw") = reply);
}

void define_client(py::module_ m) {
  py::dict ns;
  ns["__doc__"] = py::str("Fetch latest ASIN report file URL from the corvo data-metrics service.");
  py::object cls = vcore::make_class("AsinReportFileClient", py::make_tuple(), ns, kModule);
  vcore::add_method(cls, "__init__",
                    {keyword_or("auth_client"), keyword_or("endpoint"), keyword_or("http_get"),
                     keyword_or("corvo_url")},
                    &client_init);
  vcore::add_method(cls, "fetch", {keyword("asin"), keyword("site")}, &fetch);
  vcore::add_method(cls, "_resolve_endpoint", {}, &resolve_endpoint);
  m.attr("AsinReportFileClient") = cls;
}

void define_result(py::module_ m) {
  py::object optional = py::module_::import("typing").attr("Optional");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::list fields;
  fields.append(py::make_tuple("asin", str_type));
  fields.append(py::make_tuple("site", str_type));
  fields.append(py::make_tuple("url", optional[str_type]));
  fields.append(py::make_tuple("record", optional[dict_type]));
  fields.append(py::make_tuple("raw", dict_type));
  py::dict ns;
  ns["__doc__"] = py::str("Latest report file of one ASIN on one marketplace.");
  m.attr("AsinReportFile") = vcore::make_dataclass("AsinReportFile", fields, kModule, true, ns);
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "Latest ASIN report-file address from the Corvo data-metrics service.";
  m.attr("httpx") = py::module_::import("httpx");
  vcore::bind_host(m, "vendra.auth", {"AuthClient", "CORVO_URL"});
  vcore::bind_host(m, "vendra.mcp.context", {"get_mcp_request_headers"});
  vcore::bind_host(m, "vendra.shared.exceptions", {"RemoteError"});
  vcore::bind_host(m, "vendra.shared.http", {"parse_remote_response"});

  m.attr("DEFAULT_SHEET_LINKS_ENDPOINT") = py::str("/dataMetrics/v1/asin-sheet-links");
  m.attr("DEFAULT_TIMEOUT") = py::int_(20);

  define_result(m);
  define_errors(m);
  define_client(m);

  vcore::def(m, "_sheet_links_base_url", {positional("corvo_url")}, &base_url);
  vcore::def(m, "_select_record", {positional("data"), keyword("asin"), keyword("site")},
             [](py::object data, py::object asin, py::object site) {
               vcore::require_str(asin, "asin must be a str");
               vcore::require_str(site, "site must be a str");
               return select_record(data, asin, site);
             });
  vcore::def(m, "_extract_report_url", {positional("record")}, &extract_report_url);
}
