// vendra.seller_sprite.accounts: which Seller Sprite account to sign in with.
//
// Three sources, in order: the integration accounts that the Corvo backend
// hands out for "seller_sprite" (memoised per provider object and, for a
// time-to-live, per caller across the process), the settings' account pool,
// and the settings' single environment account. Passwords never appear in a
// text form of an account, in a message or in a listing.
#include "core/args.hpp"
#include "core/py.hpp"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vcore::keyword_or;
using vcore::positional;
using vcore::positional_or;

constexpr const char* kModule = "vendra.seller_sprite.accounts";
constexpr const char* kSystem = "seller_sprite";
constexpr const char* kMcpApiKeyHeader = "x-mcp-api-key";

py::object own(const char* name) { return vcore::module_attr(kModule, name); }

[[noreturn]] void config_error(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(vcore::str_of(part));
  PyObject* message = PyUnicode_Join(py::str("").ptr(), items.ptr());
  if (!message) throw py::error_already_set();
  vcore::raise(own("SellerSpriteConfigError"), py::reinterpret_steal<py::str>(message));
}

py::object make_account(py::handle name, py::handle username, py::handle password) {
  return own("SellerSpriteAccount")("name"_a = name, "username"_a = username,
                                    "password"_a = password);
}

py::object account_from_entry(py::handle entry) {
  py::object e = py::reinterpret_borrow<py::object>(entry);
  return make_account(e["name"], e["username"], e["password"]);
}

py::object account_from_item(py::handle item) {
  return make_account(item.attr("name"), item.attr("username"), item.attr("password"));
}

bool is_none(py::handle value) { return value.is_none(); }

// `a == b`, as names are compared.
bool same_text(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object wall_clock() { return py::module_::import("time").attr("time")(); }

// ---------------------------------------------------------------- identity

py::str sha256_hex(py::handle text) {
  py::object data = text.attr("encode")("utf-8", "surrogatepass");
  return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

// Whose credentials the integration-account client fetches with: the MCP
// request's API key, else the local session. Kept only as a hash. None when
// it cannot be told, and then nothing is shared between provider objects.
py::object caller_identity(py::object self) {
  py::object headers = own("get_mcp_request_headers")();
  if (vcore::truthy(headers)) {
    py::object items = py::list(headers.attr("items")());
    for (py::handle pair : items) {
      if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) continue;
      py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
      if (!vcore::is_str(kv[0]) || !vcore::is_str(kv[1])) continue;
      if (vcore::utf8(kv[0].attr("lower")()) != kMcpApiKeyHeader) continue;
      py::str key = kv[1].attr("strip")();
      if (PyUnicode_GET_LENGTH(key.ptr()) > 0) return py::str("mcp-key:") + sha256_hex(key);
    }
  }
  py::object session;
  try {
    session = own("AuthClient")().attr("get_session")("corvo");
  } catch (py::error_already_set& e) {
    // A local session that cannot be read names nobody: no sharing.
    if (!vcore::error_matches(e, PyExc_Exception)) throw;
    return py::none();
  }
  if (vcore::is_str(session) && PyUnicode_GET_LENGTH(session.ptr()) > 0) {
    return py::str("session:") + sha256_hex(session);
  }
  return py::none();
}

// ---------------------------------------------------------------- remote

py::object load_remote_bundle(py::object self, bool refresh) {
  if (!refresh && !is_none(self.attr("_remote_bundle"))) return self.attr("_remote_bundle");

  py::object identity = self.attr("_caller_identity")();
  py::object key = identity.is_none() ? py::none() : py::object(py::make_tuple(kSystem, identity));
  py::object memo = own("_REMOTE_BUNDLE_CACHE");
  if (!refresh && !key.is_none()) {
    PyObject* entry = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
      py::object age = wall_clock() - pair[0];
      py::object ttl = self.attr("settings").attr("account_cache_ttl_seconds");
      // A clock set back makes the age negative: the entry counts as stale.
      if (age >= py::int_(0) && age < ttl) {
        self.attr("_remote_bundle") = pair[1];
        self.attr("_remote_error") = py::none();
        return pair[1];
      }
    }
  }

  py::object bundle;
  try {
    bundle = self.attr("integration_client").attr("get_accounts")(kSystem);
  } catch (py::error_already_set& e) {
    if (!vcore::error_matches(e, own("IntegrationAccountError"))) throw;
    self.attr("_remote_error") = e.value();
    self.attr("_remote_bundle") = py::none();
    return py::none();
  }
  self.attr("_remote_bundle") = bundle;
  self.attr("_remote_error") = py::none();
  if (!key.is_none()) {
    if (PyObject_SetItem(memo.ptr(), key.ptr(), py::make_tuple(wall_clock(), bundle).ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return self.attr("_remote_bundle");
}

py::object remote_default(py::object self, bool refresh) {
  py::object bundle = self.attr("_load_remote_bundle")("refresh"_a = refresh);
  if (bundle.is_none()) return py::none();
  py::object accounts = bundle.attr("accounts");
  if (!vcore::truthy(accounts)) return py::none();
  py::object name = bundle.attr("default_account");
  if (!vcore::truthy(name)) name = self.attr("settings").attr("account_name");
  for (py::handle item : accounts) {
    if (same_text(item.attr("name"), name)) return account_from_item(item);
  }
  config_error({py::str("集成账号中不存在默认账号："), name});
}

py::list remote_accounts(py::object self) {
  py::list out;
  py::object bundle = self.attr("_load_remote_bundle")();
  if (bundle.is_none()) return out;
  py::object accounts = bundle.attr("accounts");
  if (!vcore::truthy(accounts)) return out;
  for (py::handle item : accounts) out.append(account_from_item(item));
  return out;
}

// ---------------------------------------------------------------- local

py::object from_pool(py::object self, py::object name) {
  if (!vcore::is_str(name)) {
    vcore::raise(PyExc_TypeError, "account name must be a str, not " +
                                      vcore::utf8(py::type::of(name).attr("__name__")));
  }
  py::object pool = self.attr("settings").attr("accounts");
  if (!vcore::truthy(pool)) return py::none();
  for (py::handle entry : pool) {
    if (same_text(py::reinterpret_borrow<py::object>(entry)["name"], name)) {
      return account_from_entry(entry);
    }
  }
  return py::none();
}

py::object get_default(py::object self, bool refresh) {
  py::object account = self.attr("_get_remote_default")("refresh"_a = refresh);
  if (!account.is_none()) return account;
  py::object settings = self.attr("settings");
  account = self.attr("_get_from_pool")(settings.attr("account_name"));
  if (!account.is_none()) return account;
  if (vcore::truthy(settings.attr("accounts"))) {
    config_error({py::str("账号池中不存在默认账号："), settings.attr("account_name")});
  }
  py::object error = self.attr("_remote_error");
  if (!error.is_none()) {
    config_error({py::str("获取卖家精灵集成账号失败："), error,
                  py::str("。请检查 CORVO 授权：MCP 模式需携带有效 X-MCP-API-Key，CLI 模式执行 vendra auth login。")});
  }
  if (!vcore::truthy(settings.attr("username"))) {
    config_error({py::str("缺少 VENDRA_SELLER_SPRITE_USERNAME")});
  }
  if (!vcore::truthy(settings.attr("password"))) {
    config_error({py::str("缺少 VENDRA_SELLER_SPRITE_PASSWORD")});
  }
  return make_account(settings.attr("account_name"), settings.attr("username"),
                      settings.attr("password"));
}

py::list list_public(py::object self) {
  py::list out;
  py::object remote = self.attr("_list_remote_accounts")();
  if (vcore::truthy(remote)) {
    for (py::handle account : remote) out.append(account.attr("to_public_dict")());
    return out;
  }
  py::object settings = self.attr("settings");
  py::object pool = settings.attr("accounts");
  if (vcore::truthy(pool)) {
    for (py::handle entry : pool) out.append(account_from_entry(entry).attr("to_public_dict")());
    return out;
  }
  if (!vcore::truthy(settings.attr("username"))) return out;
  out.append(vcore::dict_of({{"name", settings.attr("account_name")},
                             {"username", settings.attr("username")},
                             {"has_password", py::bool_(vcore::truthy(settings.attr("password")))}}));
  return out;
}

// ---------------------------------------------------------------- classes

py::object account_class(const char* module) {
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::list fields;
  fields.append(py::make_tuple("name", str_type));
  fields.append(py::make_tuple("username", str_type));
  fields.append(py::make_tuple("password", str_type, vcore::dc_field(py::dict("repr"_a = false))));
  py::dict ns;
  ns["__doc__"] = py::str("服务端本地卖家精灵账号。");
  py::object cls = vcore::make_dataclass("SellerSpriteAccount", fields, module, true, ns);
  vcore::add_method(cls, "to_public_dict", {}, [](py::object self) {
    return vcore::dict_of(
        {{"name", self.attr("name")},
         {"username", self.attr("username")},
         {"has_password", py::bool_(vcore::truthy(self.attr("password")))}});
  });
  return cls;
}

py::object provider_class(const char* module) {
  py::dict ns;
  ns["__doc__"] = py::str("读取卖家精灵账号。");
  py::object cls = vcore::make_class("SellerSpriteAccountProvider", py::tuple(), ns, module);

  vcore::add_method(cls, "__init__",
                    {positional_or("settings", py::none()),
                     positional_or("integration_client", py::none())},
                    [](py::object self, py::object settings, py::object integration_client) {
                      self.attr("settings") =
                          settings.is_none() ? own("load_settings")() : settings;
                      self.attr("integration_client") = integration_client.is_none()
                                                            ? own("IntegrationAccountClient")()
                                                            : integration_client;
                      self.attr("_remote_bundle") = py::none();
                      self.attr("_remote_error") = py::none();
                    });
  vcore::add_method(cls, "get_default", {keyword_or("refresh", py::bool_(false))},
                    [](py::object self, py::object refresh) {
    return get_default(self, vcore::truthy(refresh));
  });
  vcore::add_method(cls, "list_public", {}, &list_public);
  vcore::add_method(cls, "_get_from_pool", {positional("name")}, &from_pool);
  vcore::add_method(cls, "_get_remote_default", {keyword_or("refresh", py::bool_(false))},
                    [](py::object self, py::object refresh) {
    return remote_default(self, vcore::truthy(refresh));
  });
  vcore::add_method(cls, "_list_remote_accounts", {}, &remote_accounts);
  vcore::add_method(cls, "_load_remote_bundle", {keyword_or("refresh", py::bool_(false))},
                    [](py::object self, py::object refresh) {
    return load_remote_bundle(self, vcore::truthy(refresh));
  });
  vcore::add_method(cls, "_caller_identity", {}, &caller_identity);
  return cls;
}

}  // namespace

PYBIND11_MODULE(VENDRA_MODULE_NAME, m) {
  const std::string name = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "The Seller Sprite login account: integration accounts, account pool, environment.";

  vcore::bind_host(m, "vendra.seller_sprite.config", {"load_settings"});
  vcore::bind_host(m, "vendra.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
  vcore::bind_host(m, "vendra.shared.integration_accounts",
                   {"IntegrationAccountClient", "IntegrationAccountError"});
  vcore::bind_host(m, "vendra.auth", {"AuthClient"});
  vcore::bind_host(m, "vendra.mcp.context", {"get_mcp_request_headers"});

  m.attr("_REMOTE_BUNDLE_CACHE") = py::dict();
  m.attr("SellerSpriteAccount") = account_class(name.c_str());
  m.attr("SellerSpriteAccountProvider") = provider_class(name.c_str());
}
