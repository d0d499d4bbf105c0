// vendra.seller_sprite.api.categories: Seller Sprite category texts to node
// id paths.
//
// A node id path is the decimal ids from the top category down, joined by
// ":"; a label path is the labels joined the same way. Texts that already are
// node id paths pass through; any other text is searched by label path
// through the host's Seller Sprite client and replaced by the one node that
// matches it. The resolver's operations are coroutines on the caller's loop
// and suspend only inside the client's `category_nodes`.
#include "core/args.hpp"
#include "core/coro.hpp"
#include "core/module.hpp"

#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vcore::expect_dict;
using vcore::expect_list;
using vcore::expect_str;
using vcore::keyword;
using vcore::keyword_or;
using vcore::positional;
using vcore::await_py;
using vcore::Coro;
using vcore::Local;

constexpr const char* kModule = "vendra.seller_sprite.api.categories";
// category_key takes the first key present in this order, so nodeIdPaths wins when several are
// set.
constexpr const char* kCategoryKeys[] = {"nodeIdPaths", "nodeIdPath", "node", "category"};
// The scope named in the no-match error raised by _resolve_label.
constexpr const char* kAllScope = "全部类目";
// For this scenario, a "category" key is left as given, and the resolved paths are joined with
// commas rather than returned as a list.
constexpr const char* kNicheSurvey = "niche-survey";
// Caps the candidates listed in the ambiguity error; further matches are left out.
constexpr Py_ssize_t kMaxCandidates = 10;

py::object own(const char* name) { return vcore::module_attr(kModule, name); }

// ---------------------------------------------------------------- texts

// record.get(key): None when missing. A record handed over may be a dict
// subclass whose own get() decides, as it would for Python code.
using vcore::get;

// The first of the keys whose value is present (truthy), else None.
py::object first_present(py::handle record, std::initializer_list<const char*> keys) {
  // Present means truthy: 0, "" and empty containers count as missing, so the next key is tried.
  for (const char* key : keys) {
    py::object value = get(record, key);
    if (vcore::truthy(value)) return value;
  }
  return py::none();
}

// A text as it is, anything else through str().
py::str text_form(py::handle value) {
  // A str subclass is kept as is; trimmed() later turns it into an exact str.
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return vcore::str_of(value);
}

// str.strip() with no argument: Unicode white space at both ends.
py::str trimmed(py::handle text) {
  PyObject* s = text.ptr();
  Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
  while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  // Only an untrimmed exact str is returned as is; otherwise Substring makes a new exact str, so
  // callers always get a plain str.
  if (start == 0 && end == PyUnicode_GET_LENGTH(s) && PyUnicode_CheckExact(s)) {
    return py::reinterpret_borrow<py::str>(text);
  }
  PyObject* r = PyUnicode_Substring(s, start, end);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// The trimmed text form of an optional value (an empty one gives "").
py::str trimmed_text(py::handle value) {
  // Any falsy value, including 0 and False, gives "" rather than "0", so a node id of 0 reads as
  // missing.
  if (!vcore::truthy(value)) return py::str("");
  return trimmed(text_form(value));
}

py::str join(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(part);
  // Every part must be a str; PyUnicode_Join raises TypeError otherwise.
  PyObject* r = PyUnicode_Join(py::str("").ptr(), items.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

bool text_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// None for the empty text: the client takes "not asked for" as None.
py::object or_none(py::handle text) {
  return text_empty(text) ? py::none() : py::reinterpret_borrow<py::object>(text);
}

bool texts_equal(py::handle a, py::handle b) {
  // PyUnicode_Compare also returns -1 for "less than", so only a pending exception marks an error.
  int r = PyUnicode_Compare(a.ptr(), b.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

// ---------------------------------------------------------------- nodes

bool has_children(py::handle item) {
  // Any one of three signals counts; hasChildren must be exactly True and leaf exactly False, so
  // {"leaf": 0} or {"hasChildren": 1} gives False.
  if (vcore::truthy(get(item, "children"))) return true;
  if (get(item, "hasChildren").ptr() == Py_True) return true;
  return get(item, "leaf").ptr() == Py_False;
}

py::str label_of(py::handle item) {
  // The first key whose trimmed text is non-empty gives the label; with none, the label is "".
  for (const char* key : {"label", "nodeLabelLocale", "nodeLabel", "alias"}) {
    py::str text = trimmed_text(get(item, key));
    if (!text_empty(text)) return text;
  }
  return py::str("");
}

py::object parse_node(py::handle node_class, py::handle item, py::handle parent_path) {
  py::str id = trimmed_text(first_present(item, {"id", "nodeId"}));
  py::str path = trimmed_text(first_present(item, {"nodeIdPath", "nodeIdPaths"}));
  if (text_empty(path)) {
    // Example: parent "100:200", id "300" gives "100:200:300"; no parent gives "300"; with no id
    // the path is "" even under a parent.
    path = (!text_empty(parent_path) && !text_empty(id)) ? join({parent_path, py::str(":"), id}) : id;
  }
  py::str label = label_of(item);
  py::str label_path =
      trimmed_text(first_present(item, {"label", "nodeLabelPathLocale", "nodeLabelPath"}));
  if (text_empty(label_path)) label_path = label;
  // Passed by position, so the order must follow node_class's field order: id, node_id_path,
  // label, label_path, has_children.
  return py::reinterpret_borrow<py::object>(node_class)(id, path, label, label_path,
                                                         py::bool_(has_children(item)));
}

py::list parse_nodes(py::handle payload, py::handle parent_path) {
  // "data" is tried only when "items" is missing or None; an "items" value that is not a list
  // gives no nodes, without that fallback.
  py::object items = get(payload, "items");
  if (items.is_none()) {
    py::object data = get(payload, "data");
    items = PyDict_Check(data.ptr()) ? get(data, "items") : py::none();
  }
  py::list nodes;
  if (!PyList_Check(items.ptr())) return nodes;
  py::object node_class = own("CategoryNode");
  // str() of an odd value, or a subclass's own methods, may change the list
  // while it is walked: it is read as `for item in items` reads it.
  vcore::for_each(items, [&](py::object item) {
    // Items that are not dicts are skipped silently.
    if (PyDict_Check(item.ptr())) nodes.append(parse_node(node_class, item, parent_path));
  });
  return nodes;
}

// ---------------------------------------------------------------- matching

// Trim, fold full-width colons, drop blanks around ":", squeeze other runs
// of blanks to one " ", then case-fold (casefold, not lower).
py::str normalize(py::handle value) {
  // Example: "  Home ：  Kitchen   Tools " becomes "Home:Kitchen Tools", then casefolds to
  // "home:kitchen tools".
  py::str text = trimmed(value);
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  auto at = [&](Py_ssize_t i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    return c == 0xFF1A ? Py_UCS4(':') : c;
  };
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<size_t>(n));
  Py_ssize_t i = 0;
  while (i < n) {
    Py_UCS4 c = at(i);
    if (Py_UNICODE_ISSPACE(c)) {
      Py_ssize_t j = i;
      while (j < n && Py_UNICODE_ISSPACE(at(j))) ++j;
      // Blanks before a colon are dropped; the j == n case cannot arise after trimming, but it
      // keeps the scan inside the text.
      if (j == n || at(j) != ':') out.push_back(' ');
      i = j;
    } else if (c == ':') {
      out.push_back(':');
      ++i;
      while (i < n && Py_UNICODE_ISSPACE(at(i))) ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // Built as 4-byte data because out holds Py_UCS4 code points.
  PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                          static_cast<Py_ssize_t>(out.size()));
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r).attr("casefold")();
}

py::str normalize_checked(py::handle value, const char* what) {
  // Node fields that are not str raise TypeError naming the field, rather than failing inside
  // normalize.
  if (!PyUnicode_Check(value.ptr())) {
    vcore::raise(PyExc_TypeError, std::string(what) + " must be a str, not " +
                                      vcore::utf8(py::type::of(value).attr("__name__")));
  }
  return normalize(value);
}

py::list exact_matches(py::handle value, py::handle matches) {
  py::list kept;
  py::str wanted = normalize(value);
  // A value that is blank after normalising matches nothing, so resolve_label falls through to its
  // count check.
  if (text_empty(wanted)) return kept;
  vcore::for_each(matches, [&](py::object node) {
    py::str label_path = normalize_checked(node.attr("label_path"), "CategoryNode.label_path");
    py::str label = normalize_checked(node.attr("label"), "CategoryNode.label");
    // A node whose label and label_path both match is added only once.
    if (texts_equal(wanted, label_path) || texts_equal(wanted, label)) kept.append(node);
  });
  return kept;
}

[[noreturn]] void raise_match_error(py::handle value, py::handle matches, py::handle scope) {
  py::object error_class = own("SellerSpriteConfigError");
  // An empty match list gives the not-found error naming the scope.
  if (!vcore::truthy(matches)) {
    vcore::raise(error_class,
                 join({py::str("未匹配到卖家精灵类目："), value, py::str("（范围："), scope, py::str("）")}));
  }
  py::list candidates;
  vcore::for_each(matches, [&](py::object node) {
    candidates.append(vcore::dict_of(
        {{"nodeIdPath", node.attr("node_id_path")}, {"labelPath", node.attr("label_path")}}));
    // Returning false stops the walk once ten are held; for example, 12 matches list 10.
    return PyList_GET_SIZE(candidates.ptr()) < kMaxCandidates;
  });
  vcore::raise(error_class,
               join({py::str("卖家精灵类目存在多个匹配："), value,
                     py::str("。请补充完整类目路径或 nodeIdPath。候选："), vcore::repr_of(candidates)}));
}

py::object category_key(py::handle params) {
  for (const char* key : kCategoryKeys) {
    // Truthiness again, so a key holding "" or an empty list is passed over.
    if (vcore::truthy(get(params, key))) return py::str(key);
  }
  return py::none();
}

bool is_node_id_path(py::handle text) {
  // Example: "123:456" matches; "123:", ":456" and "123 : 456" do not.
  return !own("NODE_PATH_RE").attr("fullmatch")(text).is_none();
}

// ---------------------------------------------------------------- resolver
//
// A dropped task that waits in the client forever is in a cycle with the
// client (which keeps its pending future) and the resolver: every Python
// value a body holds across its await is a Local, so the collector sees the
// whole cycle and can free it.

Coro nodes_of(py::object self, py::object market, py::object table, py::object node_id_path,
              py::object node_label_path) {
  expect_str("_nodes", "table", table);
  expect_str("_nodes", "node_id_path", node_id_path);
  expect_str("_nodes", "node_label_path", node_label_path);
  // Example: market 1, table "t", no node id, label "Home" gives the key "1:t::Home".
  Local<py::str> key = join({text_form(market), py::str(":"), table, py::str(":"), node_id_path,
                             py::str(":"), node_label_path});
  Local<> cache = self.attr("_cache");
  // A hit returns the stored object itself, with no client call.
  int cached = PySequence_Contains(cache.ptr(), key.ptr());
  if (cached < 0) throw py::error_already_set();
  if (cached) co_return py::object(cache[key]);

  Local<> query = self.attr("client").attr("category_nodes");
  // Empty paths go to the client as None.
  Local<> call = query("market_id"_a = market, "table"_a = table,
                       "node_id_path"_a = or_none(node_id_path),
                       "node_label_path"_a = or_none(node_label_path));
  // The only suspension point; exceptions raised before the store leave nothing cached, so a
  // failed search is retried next time.
  Local<> payload = co_await await_py(call);
  if (!PyDict_Check(payload.ptr())) {
    vcore::raise(PyExc_TypeError, "category_nodes() must return a dict, not " +
                                      vcore::utf8(py::type::of(payload).attr("__name__")));
  }
  // node_id_path is the parent used to build child paths; a label search passes "", so nodes
  // without their own path get just their id.
  Local<py::list> nodes = parse_nodes(payload, node_id_path);
  // Re-read: a concurrent search of the same key may have stored meanwhile;
  // the later store wins, both lists being complete answers.
  Local<> store = self.attr("_cache");
  if (PyObject_SetItem(store.ptr(), key.ptr(), nodes.ptr()) < 0) throw py::error_already_set();
  co_return nodes;
}

Coro resolve_label(py::object self, py::object value, py::object market, py::object table) {
  expect_str("_resolve_label", "value", value);
  expect_str("_resolve_label", "table", table);
  // Called through self._nodes so an override applies; only the label path is sent.
  Local<> call =
      self.attr("_nodes")("market"_a = market, "table"_a = table, "node_label_path"_a = value);
  Local<> nodes = co_await await_py(call);
  expect_list("_resolve_label", "nodes", nodes);
  Local<py::list> exact = exact_matches(value, nodes);
  // One exact match wins even among many results; for example, "Kitchen" against nodes labelled
  // "Kitchen" and "Kitchen:Knives" picks the first.
  if (PyList_GET_SIZE(exact.ptr()) == 1) co_return exact[0].attr("node_id_path");
  // len(nodes) and nodes[0]: a list subclass answers through its own methods.
  const Py_ssize_t count = PyObject_Length(nodes.ptr());
  if (count < 0) throw py::error_already_set();
  // With no single exact match, a sole result is still taken, even when its labels differ from the
  // value.
  if (count == 1) {
    PyObject* only = PySequence_GetItem(nodes.ptr(), 0);
    if (!only) throw py::error_already_set();
    co_return py::object(py::reinterpret_steal<py::object>(only).attr("node_id_path"));
  }
  // Zero results, or several without one exact match, raise with the whole-catalogue scope.
  raise_match_error(value, nodes, py::str(kAllScope));
}

Coro resolve_one(py::object self, py::object value, py::object market, py::object table) {
  expect_str("resolve", "value", value);
  expect_str("resolve", "table", table);
  // Example: "  123:456 " returns "123:456" with no client call; blank text returns "" rather than
  // raising.
  Local<py::str> text = trimmed(value);
  if (text_empty(text) || is_node_id_path(text)) co_return text;
  // The trimmed text, not the original value, is what gets searched.
  Local<> call = self.attr("_resolve_label")(text, "market"_a = market, "table"_a = table);
  Local<> path = co_await await_py(call);
  co_return path;
}

Coro resolve_params(py::object self, py::object params, py::object scenario, py::object site,
                    py::object period) {
  expect_dict("resolve_params", "params", params);
  expect_str("resolve_params", "scenario", scenario);
  expect_str("resolve_params", "site", site);
  expect_str("resolve_params", "period", period);
  const bool niche_survey = texts_equal(scenario, py::str(kNicheSurvey));
  Local<> key = category_key(params);
  // With no category key, the very params object is returned, not a copy.
  if (key.is_none()) co_return params;
  if (niche_survey && texts_equal(key, py::str("category"))) co_return params;

  // An empty csv result also returns params unchanged.
  Local<> values = own("csv")(get(params, key));
  if (!vcore::truthy(values)) co_return params;
  Local<> month = get(params, "month");
  // The table comes from params["month"] when present, else from the period argument.
  Local<> table = own("month_name")(vcore::truthy(month) ? month : period);
  Local<> market = get(params, "market");
  // Market falls back from params["market"] to params["site"] to the site argument.
  if (!vcore::truthy(market)) market = get(params, "site");
  if (!vcore::truthy(market)) market = site;
  Local<> market_id = own("market_id")(market);

  // `for value in values`: csv's result walked through its own iterator,
  // which each awaited resolve may see changed.
  Local<py::list> resolved = py::list();
  Local<> iterator = vcore::iter_of(values);
  while (true) {
    Local<> value = vcore::next_item(iterator);
    if (!value) break;
    // Each value is awaited in turn, so the client sees one search at a time and results keep
    // input order.
    Local<> call = self.attr("resolve")(value, "market"_a = market_id, "table"_a = table);
    Local<> path = co_await await_py(call);
    resolved.append(path);
  }

  // dict(params): a subclass with its own iteration is copied through its
  // keys() and __getitem__, as dict() copies it.
  PyObject* copy = PyDict_CheckExact(params.ptr())
                       ? PyDict_Copy(params.ptr())
                       : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), params.ptr());
  if (!copy) throw py::error_already_set();
  Local<py::dict> result = py::reinterpret_steal<py::dict>(copy);
  // Example: ["1:2", "3"] gives "1:2,3" for niche-survey, and the list itself otherwise.
  if (niche_survey) {
    PyObject* joined = PyUnicode_Join(py::str(",").ptr(), resolved.ptr());
    if (!joined) throw py::error_already_set();
    result[key] = py::reinterpret_steal<py::str>(joined);
  } else {
    // Only this key is replaced in the copy; the caller's params are never changed.
    result[key] = resolved;
  }
  co_return result;
}

// ---------------------------------------------------------------- bindings

py::object node_class(const char* module) {
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
  py::list fields;
  for (const char* field : {"id", "node_id_path", "label", "label_path"}) {
    fields.append(py::make_tuple(field, str_type));
  }
  fields.append(py::make_tuple("has_children", bool_type));
  py::dict ns;
  ns["__doc__"] = py::str("卖家精灵类目节点。");
  // Field order must match parse_node's positional construction.
  return vcore::make_dataclass("CategoryNode", fields, module, true, ns);
}

void register_resolver(py::module_& m, const char* module) {
  py::dict ns;
  ns["__doc__"] = py::str("通过卖家精灵类目接口解析类目文本。");
  py::object cls = vcore::make_class("SellerSpriteCategoryResolver", py::tuple(), ns, module);

  vcore::add_method(cls, "__init__", {positional("client")}, [](py::object self, py::object client) {
    self.attr("client") = client;
    // One cache per resolver; entries are only added or replaced, never evicted.
    self.attr("_cache") = py::dict();
  });
  vcore::add_method(cls, "resolve_params",
                    {keyword("params"), keyword("scenario"), keyword("site"), keyword("period")},
                    [](py::object self, py::object params, py::object scenario, py::object site,
                       py::object period) {
                      return vcore::to_python(resolve_params(self, params, scenario, site, period),
                                              "SellerSpriteCategoryResolver.resolve_params");
                    });
  vcore::add_method(cls, "resolve", {positional("value"), keyword("market"), keyword("table")},
                    [](py::object self, py::object value, py::object market, py::object table) {
                      return vcore::to_python(resolve_one(self, value, market, table),
                                              "SellerSpriteCategoryResolver.resolve");
                    });
  vcore::add_method(cls, "_resolve_label",
                    {positional("value"), keyword("market"), keyword("table")},
                    [](py::object self, py::object value, py::object market, py::object table) {
                      return vcore::to_python(resolve_label(self, value, market, table),
                                              "SellerSpriteCategoryResolver._resolve_label");
                    });
  // The "" defaults mean "not asked for" and reach the client as None.
  vcore::add_method(cls, "_nodes",
                    {keyword("market"), keyword("table"), keyword_or("node_id_path", py::str("")),
                     keyword_or("node_label_path", py::str(""))},
                    [](py::object self, py::object market, py::object table,
                       py::object node_id_path, py::object node_label_path) {
                      return vcore::to_python(
                          nodes_of(self, market, table, node_id_path, node_label_path),
                          "SellerSpriteCategoryResolver._nodes");
                    });
  m.attr("SellerSpriteCategoryResolver") = cls;
}

}  // namespace

VENDRA_MODULE(m) {
  vcore::init_coro(m);
  const std::string name = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "Seller Sprite category texts resolved to node id paths.";

  vcore::bind_host(m, "vendra.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
  vcore::bind_host(m, "vendra.seller_sprite.api.payloads", {"csv", "month_name", "market_id"});

  // One or more decimal groups joined by single colons, with nothing else around them.
  m.attr("NODE_PATH_RE") = py::module_::import("re").attr("compile")(R"(^\d+(?::\d+)*$)");
  py::list keys;
  for (const char* key : kCategoryKeys) keys.append(py::str(key));
  // Same keys and order as kCategoryKeys.
  m.attr("CATEGORY_KEYS") = py::tuple(keys);
  m.attr("CategoryNode") = node_class(name.c_str());

  // The module-level helpers check their argument types, then call the same functions the resolver
  // uses.
  vcore::def(m, "_parse_nodes", {positional("payload"), keyword("parent_path")},
             [](py::object payload, py::object parent_path) {
               expect_dict("_parse_nodes", "payload", payload);
               expect_str("_parse_nodes", "parent_path", parent_path);
               return parse_nodes(payload, parent_path);
             });
  vcore::def(m, "_parse_node", {positional("item"), keyword("parent_path")},
             [](py::object item, py::object parent_path) {
               expect_dict("_parse_node", "item", item);
               expect_str("_parse_node", "parent_path", parent_path);
               return parse_node(own("CategoryNode"), item, parent_path);
             });
  vcore::def(m, "_label", {positional("item")}, [](py::object item) {
    expect_dict("_label", "item", item);
    return label_of(item);
  });
  vcore::def(m, "_normalize_category_text", {positional("value")}, [](py::object value) {
    expect_str("_normalize_category_text", "value", value);
    return normalize(value);
  });
  vcore::def(m, "_exact_matches", {positional("value"), positional("matches")},
             [](py::object value, py::object matches) {
               expect_str("_exact_matches", "value", value);
               expect_list("_exact_matches", "matches", matches);
               return exact_matches(value, matches);
             });
  vcore::def(m, "_raise_match_error", {positional("value"), positional("matches"), keyword("scope")},
             [](py::object value, py::object matches, py::object scope) {
               expect_str("_raise_match_error", "value", value);
               expect_list("_raise_match_error", "matches", matches);
               expect_str("_raise_match_error", "scope", scope);
               raise_match_error(value, matches, scope);
             });
  vcore::def(m, "_category_key", {positional("params")}, [](py::object params) {
    expect_dict("_category_key", "params", params);
    return category_key(params);
  });
  register_resolver(m, name.c_str());
}
