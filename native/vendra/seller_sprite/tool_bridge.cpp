// vendra.seller_sprite.tool_bridge: the command line's Seller Sprite actions
// as calls of the remote Seller Sprite MCP tools.
//
// The bridge is a subclass of the host's RemoteMcpAdapter built at load, so
// the host and tests can subclass it and override `call_tool`; every
// operation goes through `self.call_tool`. Only `run` adds a value of its
// own: the local Corvo session id.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vcore::expect_dict;
using vcore::expect_str;
using vcore::keyword;
using vcore::positional;
using vcore::positional_or;
using vcore::wrong_kind;

constexpr const char* kModule = "vendra.seller_sprite.tool_bridge";

py::object own(const char* name) { return vcore::module_attr(kModule, name); }

void expect_optional_str(const char* function, const char* argument, py::handle value) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
    wrong_kind(function, argument, "str or None", value);
  }
}

// An int stays as it is; any other number goes through int() (a real is
// truncated toward zero). Texts, even of digits, and booleans are refused.
py::object page_size_of(py::handle value) {
  if (PyBool_Check(value.ptr())) wrong_kind("run", "page_size", "a number", value);
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  int is_number =
      PyObject_IsInstance(value.ptr(), py::module_::import("numbers").attr("Number").ptr());
  if (is_number < 0) throw py::error_already_set();
  if (!is_number) wrong_kind("run", "page_size", "a number", value);
  PyObject* converted = PyNumber_Long(value.ptr());
  if (!converted) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(converted);
}

// The tool's result is handed back when it is a record or None.
py::object call(py::object self, const char* tool, py::dict arguments) {
  py::object result = self.attr("call_tool")(tool, arguments);
  if (!result.is_none() && !PyDict_Check(result.ptr())) {
    vcore::raise(PyExc_TypeError, std::string("remote tool ") + tool +
                                      " must return a dict or None, not " +
                                      vcore::utf8(py::type::of(result).attr("__name__")));
  }
  return result;
}

void init_bridge(py::object cls, py::object self, py::object config_client,
          py::object remote_client_factory, py::object auth_client) {
  py::object super = py::module_::import("builtins").attr("super")(cls, self);
  super.attr("__init__")("config_client"_a = config_client,
                         "remote_client_factory"_a = remote_client_factory);

  py::object auth = auth_client;
  if (auth.is_none()) {
    py::object config = vcore::getattr_or(self, "config_client", py::none());
    if (!config.is_none()) auth = vcore::getattr_or(config, "auth_client", py::none());
  }
  if (auth.is_none()) auth = own("AuthClient")();
  self.attr("auth_client") = auth;
}

py::object run(py::object self, py::object scenario, py::object site, py::object period,
               py::object params, py::object page_size, py::object export_format,
               py::object output_dir, py::object job_id) {
  expect_str("run", "scenario", scenario);
  expect_str("run", "site", site);
  expect_str("run", "period", period);
  expect_dict("run", "params", params);
  py::object size = page_size_of(page_size);
  expect_str("run", "export_format", export_format);
  expect_optional_str("run", "output_dir", output_dir);
  expect_optional_str("run", "job_id", job_id);

  py::object session_id = self.attr("auth_client").attr("get_session")("corvo");
  return call(self, "seller_sprite_run",
              vcore::dict_of({{"scenario", scenario},
                              {"site", site},
                              {"period", period},
                              {"params", params},
                              {"page_size", size},
                              {"export_format", export_format},
                              {"output_dir", output_dir},
                              {"job_id", job_id},
                              {"session_id", session_id}}));
}

py::object job_call(py::object self, const char* function, const char* tool, py::object job_id) {
  expect_str(function, "job_id", job_id);
  return call(self, tool, vcore::dict_of({{"job_id", job_id}}));
}

}  // namespace

VENDRA_MODULE(m) {
  const std::string name = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "The command line's Seller Sprite actions as remote MCP tool calls.";

  vcore::bind_host(m, "vendra.shared.remote_mcp_adapter", {"RemoteMcpAdapter"});
  vcore::bind_host(m, "vendra.auth", {"AuthClient"});

  py::dict ns;
  ns["__doc__"] = py::str("将正式 CLI 动作映射到远端卖家精灵 MCP 工具。");
  py::object cls = vcore::make_class("SellerSpriteToolBridge",
                                     py::make_tuple(m.attr("RemoteMcpAdapter")), ns, name.c_str());
  // The class itself, as a method's `__class__` cell holds it: super() must
  // start after this class even in a subclass, or when the module attribute
  // is replaced.
  py::object weak_cls = py::module_::import("weakref").attr("ref")(cls);
  vcore::add_method(cls, "__init__",
                    {positional_or("config_client", py::none()),
                     positional_or("remote_client_factory", py::none()),
                     positional_or("auth_client", py::none())},
                    [weak_cls](py::object self, py::object config_client,
                               py::object remote_client_factory, py::object auth_client) {
                      init_bridge(weak_cls(), self, config_client, remote_client_factory, auth_client);
                    });
  vcore::add_method(cls, "scenarios", {}, [](py::object self) {
    return call(self, "seller_sprite_scenarios", py::dict());
  });
  vcore::add_method(cls, "run",
                    {keyword("scenario"), keyword("site"), keyword("period"), keyword("params"),
                     keyword("page_size"), keyword("export_format"), keyword("output_dir"),
                     keyword("job_id")},
                    &run);
  vcore::add_method(cls, "quota_status", {}, [](py::object self) {
    return call(self, "seller_sprite_quota_status", py::dict());
  });
  vcore::add_method(cls, "job_status", {positional("job_id")}, [](py::object self, py::object job_id) {
    return job_call(self, "job_status", "seller_sprite_job_status", job_id);
  });
  vcore::add_method(cls, "export", {positional("job_id")}, [](py::object self, py::object job_id) {
    return job_call(self, "export", "seller_sprite_export", job_id);
  });
  m.attr("SellerSpriteToolBridge") = cls;
}
