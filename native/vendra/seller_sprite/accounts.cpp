// vendra.seller_sprite.accounts: which Seller Sprite account to sign in with.
//
// Three sources, in order: the integration accounts that the Corvo backend
// hands out for "seller_sprite" (memoised per provider object and, for a
// time-to-live, per caller across the process), the settings' account pool,
// and the settings' single environment account. Passwords never appear in a
// text form of an account, in a message or in a listing.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vcore::keyword_or;
using vcore::positional;
using vcore::positional_or;

// own() reads names from this module by name; VENDRA_MODULE stores the host bindings, the memo and
// both classes there.
constexpr const char* kModule = "vendra.seller_sprite.accounts";
// The system passed to get_accounts and the first half of each memo key, so memo entries for other
// systems cannot be mistaken for these.
constexpr const char* kSystem = "seller_sprite";
// Compared after lower(), so the header matches in any letter case.
constexpr const char* kMcpApiKeyHeader = "x-mcp-api-key";

py::object own(const char* name) { return vcore::module_attr(kModule, name); }

// Each part goes through str_of, so a non-text part such as an exception or a None name is joined
// as its text; always raises SellerSpriteConfigError.
[[noreturn]] void config_error(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle part : parts) items.append(vcore::str_of(part));
  PyObject* message = PyUnicode_Join(py::str("").ptr(), items.ptr());
  if (!message) throw py::error_already_set();
  vcore::raise(own("SellerSpriteConfigError"), py::reinterpret_steal<py::str>(message));
}

// Keyword arguments, so the result does not depend on the order of the dataclass fields.
py::object make_account(py::handle name, py::handle username, py::handle password) {
  return own("SellerSpriteAccount")("name"_a = name, "username"_a = username,
                                    "password"_a = password);
}

// The three values are read in order, as the keyword arguments of a Python
// call are: which lookup fails first decides the error.
py::object account_from_entry(py::handle entry) {
  py::object e = py::reinterpret_borrow<py::object>(entry);
  py::object name = e["name"];
  py::object username = e["username"];
  py::object password = e["password"];
  return make_account(name, username, password);
}

// Remote bundle items are read by attribute, while pool entries are mappings read by subscript.
py::object account_from_item(py::handle item) {
  py::object name = item.attr("name");
  py::object username = item.attr("username");
  py::object password = item.attr("password");
  return make_account(name, username, password);
}

bool is_none(py::handle value) { return value.is_none(); }

// `a == b`, as names are compared.
bool same_text(py::handle a, py::handle b) {
  // RichCompareBool returns -1 on error, which is turned into the pending Python exception; an
  // object compared with itself counts as equal without calling __eq__.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Memo ages are wall-clock seconds, so they move whenever the system clock is set.
py::object wall_clock() { return py::module_::import("time").attr("time")(); }

// ---------------------------------------------------------------- identity

py::str sha256_hex(py::handle text) {
  // surrogatepass lets a text holding lone surrogates still be hashed instead of raising
  // UnicodeEncodeError.
  py::object data = text.attr("encode")("utf-8", "surrogatepass");
  return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

// Whose credentials the integration-account client fetches with: the MCP
// request's API key, else the local session. Kept only as a hash. None when
// it cannot be told, and then nothing is shared between provider objects.
py::object caller_identity(py::object self) {
  py::object headers = own("get_mcp_request_headers")();
  // Headers that are None or empty skip the scan and go straight to the session.
  if (vcore::truthy(headers)) {
    py::object found;
    // `for name, value in headers.items()`, as the integration-account
    // client reads its own credential.
    vcore::for_each_item(headers, [&](py::object name, py::object value) {
      // Non-text names or values are skipped rather than treated as errors.
      if (!vcore::is_str(name) || !vcore::is_str(value)) return true;
      if (!same_text(name.attr("lower")(), py::str(kMcpApiKeyHeader))) return true;
      py::object key = value.attr("strip")();
      // A key that is only white space does not count, and the scan goes on to later headers.
      if (!vcore::truthy(key)) return true;
      found = std::move(key);
      return false;
    });
    // The prefixes keep the two sources apart, so the same text arriving as an API key and as a
    // session gives different identities.
    if (found) return py::str("mcp-key:") + sha256_hex(found);
  }
  py::object session;
  try {
    // Called through the module's AuthClient binding on each call, so a replaced binding is used.
    session = own("AuthClient")().attr("get_session")("corvo");
  } catch (py::error_already_set& e) {
    // A local session that cannot be read names nobody: no sharing.
    if (!vcore::error_matches(e, PyExc_Exception)) throw;
    return py::none();
  }
  // A session that is not a str, or is empty, names nobody.
  if (vcore::is_str(session) && PyUnicode_GET_LENGTH(session.ptr()) > 0) {
    return py::str("session:") + sha256_hex(session);
  }
  return py::none();
}

// ---------------------------------------------------------------- remote

py::object load_remote_bundle(py::object self, bool refresh) {
  // The per-object copy is returned with no time-to-live check until refresh=True; after a failed
  // fetch it is None, so the next call fetches again.
  if (!refresh && !is_none(self.attr("_remote_bundle"))) return self.attr("_remote_bundle");

  // Called through the method, so an override on the instance or a subclass decides the identity.
  py::object identity = self.attr("_caller_identity")();
  // No identity means no key, which turns off both reading and writing the process-wide memo.
  py::object key = identity.is_none() ? py::none() : py::object(py::make_tuple(kSystem, identity));
  // refresh=True skips the memo read, but the fresh bundle is still stored below.
  if (!refresh && !key.is_none()) {
    // The memo is whatever mapping the module holds now (the host may put
    // its own there): read with its own get(), as Python code would.
    py::object entry = vcore::get(own("_REMOTE_BUNDLE_CACHE"), key);
    // Only the (fetch time, bundle) pairs this module stores are entries.
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
      py::object fetched_at = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
      py::object cached = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
      // Example: fetched at 1000.0, now 1030.5, ttl 60 gives age 30.5, a hit; at 1061.0 the age is
      // 61, and the bundle is fetched again.
      py::object age = wall_clock() - fetched_at;
      // The TTL is read on each lookup, so a changed setting also applies to entries already
      // stored.
      py::object ttl = self.attr("settings").attr("account_cache_ttl_seconds");
      // A clock set back makes the age negative: the entry counts as stale.
      if (age >= py::int_(0) && age < ttl) {
        self.attr("_remote_bundle") = cached;
        self.attr("_remote_error") = py::none();
        return cached;
      }
    }
  }

  py::object bundle;
  try {
    // Only IntegrationAccountError is caught; any other error propagates and leaves _remote_bundle
    // and _remote_error as they were.
    bundle = self.attr("integration_client").attr("get_accounts")(kSystem);
  } catch (py::error_already_set& e) {
    if (!vcore::error_matches(e, own("IntegrationAccountError"))) throw;
    // Kept for get_default's message; a failed fetch is not memoised, so the next call retries.
    self.attr("_remote_error") = e.value();
    self.attr("_remote_bundle") = py::none();
    return py::none();
  }
  self.attr("_remote_bundle") = bundle;
  self.attr("_remote_error") = py::none();
  if (!key.is_none()) {
    // The fetch time is taken after get_accounts returns.
    py::tuple entry = py::make_tuple(wall_clock(), bundle);
    py::object memo = own("_REMOTE_BUNDLE_CACHE");
    // PyObject_SetItem works on whatever mapping the module holds under this name.
    if (PyObject_SetItem(memo.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
  }
  return self.attr("_remote_bundle");
}

// The name is the bundle's default_account, else the settings' account_name; the first item with
// that name wins. None only when there is no bundle or it lists no accounts.
py::object remote_default(py::object self, bool refresh) {
  py::object bundle = self.attr("_load_remote_bundle")("refresh"_a = refresh);
  if (bundle.is_none()) return py::none();
  py::object accounts = bundle.attr("accounts");
  if (!vcore::truthy(accounts)) return py::none();
  py::object name = bundle.attr("default_account");
  if (!vcore::truthy(name)) name = self.attr("settings").attr("account_name");
  py::object chosen;
  vcore::for_each(accounts, [&](py::object item) {
    if (!same_text(item.attr("name"), name)) return true;
    chosen = account_from_item(item);
    return false;
  });
  if (chosen) return chosen;
  // A remote bundle that has accounts but not the named one raises here; get_default then never
  // reaches the pool or the environment account.
  config_error({py::str("集成账号中不存在默认账号："), name});
}

// No refresh here: the memoised bundle, if any, is listed, and a failed fetch gives an empty list.
py::list remote_accounts(py::object self) {
  py::list out;
  py::object bundle = self.attr("_load_remote_bundle")();
  if (bundle.is_none()) return out;
  py::object accounts = bundle.attr("accounts");
  if (!vcore::truthy(accounts)) return out;
  vcore::for_each(accounts, [&](py::object item) { out.append(account_from_item(item)); });
  return out;
}

// ---------------------------------------------------------------- local

py::object from_pool(py::object self, py::object name) {
  // The type check comes before the pool is read, so it raises even when the pool is empty.
  if (!vcore::is_str(name)) {
    vcore::raise(PyExc_TypeError, "account name must be a str, not " +
                                      vcore::utf8(py::type::of(name).attr("__name__")));
  }
  py::object pool = self.attr("settings").attr("accounts");
  if (!vcore::truthy(pool)) return py::none();
  py::object chosen = py::none();
  vcore::for_each(pool, [&](py::object entry) {
    // An entry without "name" raises KeyError; the first entry whose name matches wins.
    if (!same_text(entry["name"], name)) return true;
    chosen = account_from_entry(entry);
    return false;
  });
  return chosen;
}

// Order: remote default, then pool entry named account_name, then errors, then the environment
// account; refresh only reaches the remote lookup.
py::object get_default(py::object self, bool refresh) {
  py::object account = self.attr("_get_remote_default")("refresh"_a = refresh);
  if (!account.is_none()) return account;
  py::object settings = self.attr("settings");
  account = self.attr("_get_from_pool")(settings.attr("account_name"));
  if (!account.is_none()) return account;
  // A non-empty pool without the named account is an error, and the environment account is not
  // tried.
  if (vcore::truthy(settings.attr("accounts"))) {
    config_error({py::str("账号池中不存在默认账号："), settings.attr("account_name")});
  }
  // A failed remote fetch is reported only when the pool is empty; it comes before the environment
  // checks, so it blocks the environment account even when username and password are set.
  py::object error = self.attr("_remote_error");
  if (!error.is_none()) {
    config_error({py::str("获取卖家精灵集成账号失败："), error,
                  py::str("。请检查 CORVO 授权：MCP 模式需携带有效 X-MCP-API-Key，CLI 模式执行 vendra auth login。")});
  }
  // Username is checked before password, so when both are missing only the username is reported.
  if (!vcore::truthy(settings.attr("username"))) {
    config_error({py::str("缺少 VENDRA_SELLER_SPRITE_USERNAME")});
  }
  if (!vcore::truthy(settings.attr("password"))) {
    config_error({py::str("缺少 VENDRA_SELLER_SPRITE_PASSWORD")});
  }
  py::object name = settings.attr("account_name");
  py::object username = settings.attr("username");
  py::object password = settings.attr("password");
  return make_account(name, username, password);
}

// Only the first non-empty source is listed and sources are never merged; a failed remote fetch
// falls through silently to the pool.
py::list list_public(py::object self) {
  py::list out;
  py::object remote = self.attr("_list_remote_accounts")();
  if (vcore::truthy(remote)) {
    vcore::for_each(remote, [&](py::object account) { out.append(account.attr("to_public_dict")()); });
    return out;
  }
  py::object settings = self.attr("settings");
  py::object pool = settings.attr("accounts");
  if (vcore::truthy(pool)) {
    vcore::for_each(pool, [&](py::object entry) {
      out.append(account_from_entry(entry).attr("to_public_dict")());
    });
    return out;
  }
  // The environment account is listed when a username is set, even without a password, and then
  // has_password is False.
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
  // repr=False keeps the password out of the dataclass repr.
  fields.append(py::make_tuple("password", str_type, vcore::dc_field(py::dict("repr"_a = false))));
  py::dict ns;
  ns["__doc__"] = py::str("服务端本地卖家精灵账号。");
  py::object cls = vcore::make_dataclass("SellerSpriteAccount", fields, module, true, ns);
  // has_password comes from truthiness, so an empty password string gives False.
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

  // Settings and client are built only when None is passed; both remote attributes start as None,
  // so the first lookup fetches.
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
  // The internal steps are methods called through self.attr, so overriding one on a subclass or
  // instance changes the whole chain.
  vcore::add_method(cls, "_caller_identity", {}, &caller_identity);
  return cls;
}

}  // namespace

VENDRA_MODULE(m) {
  // The module's own name is given to both classes, so their __module__ is this module.
  const std::string name = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "The Seller Sprite login account: integration accounts, account pool, environment.";

  vcore::bind_host(m, "vendra.seller_sprite.config", {"load_settings"});
  vcore::bind_host(m, "vendra.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
  vcore::bind_host(m, "vendra.shared.integration_accounts",
                   {"IntegrationAccountClient", "IntegrationAccountError"});
  vcore::bind_host(m, "vendra.auth", {"AuthClient"});
  vcore::bind_host(m, "vendra.mcp.context", {"get_mcp_request_headers"});

  // Starts empty on each module init and is shared by every provider in the process: key (system,
  // identity), value (fetch time, bundle); this code only adds or replaces entries.
  m.attr("_REMOTE_BUNDLE_CACHE") = py::dict();
  m.attr("SellerSpriteAccount") = account_class(name.c_str());
  m.attr("SellerSpriteAccountProvider") = provider_class(name.c_str());
}
