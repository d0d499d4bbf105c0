// vendra.skills.packaging: which Skill templates a build releases, the release
// manifest and its check, pruning a copied templates tree and the packager's
// data-file list.
//
// File-system work goes through the host's os and pathlib, so that links are
// judged the way the platform judges them: a link is never followed while
// removing or walking below a tree's root, and is removed as a link.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <string>
#include <vector>

namespace {

namespace py = pybind11;

std::string g_module;  // the module's dotted name, set at init

const char* const kFlags[] = {"source", "wheel", "binary", "binary_full"};

py::object self_attr(const char* name) { return vcore::module_attr(g_module.c_str(), name); }

[[noreturn]] void manifest_error(py::handle message, py::handle cause = {}) {
  vcore::raise(self_attr("SkillReleaseManifestError"), message, cause);
}

[[noreturn]] void manifest_error(const char* message) { manifest_error(py::str(message)); }

// Texts joined as Python joins them: a name or path that has no UTF-8 form
// (a file name of undecodable bytes, a lone surrogate) is kept as it is.
py::str joined(std::initializer_list<py::handle> parts) {
  py::object out = py::str("");
  for (py::handle part : parts) {
    PyObject* next = PyUnicode_Concat(out.ptr(), part.ptr());
    if (!next) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(next);
  }
  return py::reinterpret_borrow<py::str>(out);
}

// ---------------------------------------------------------------- host facilities

py::module_ os() { return py::module_::import("os"); }
py::object os_path(const char* name) { return os().attr("path").attr(name); }

bool exists(py::handle path) { return vcore::truthy(os_path("exists")(path)); }
bool is_dir(py::handle path) { return vcore::truthy(os_path("isdir")(path)); }
bool is_file(py::handle path) { return vcore::truthy(os_path("isfile")(path)); }
bool is_link(py::handle path) { return vcore::truthy(os_path("islink")(path)); }

py::object as_path(py::handle value) {
  return py::module_::import("pathlib").attr("Path")(value);
}

py::object join(py::handle base, std::initializer_list<const char*> parts) {
  py::object out = py::reinterpret_borrow<py::object>(base);
  for (const char* part : parts) out = out.attr("joinpath")(part);
  return out;
}

bool on_windows() {
  return vcore::utf8(py::module_::import("sys").attr("platform")) == "win32";
}

// An environment variable, trimmed; unset counts as empty.
py::str env_text(const char* name) {
  return os().attr("environ").attr("get")(name, "").attr("strip")();
}

py::object expanded(py::handle text) { return as_path(text).attr("expanduser")(); }

void require_text(py::handle value, const char* name) {
  if (!vcore::is_str(value)) {
    vcore::raise(PyExc_TypeError, std::string(name) + " must be a str, not " +
                                      Py_TYPE(value.ptr())->tp_name);
  }
}

void require_optional_text(py::handle value, const char* name) {
  if (!value.is_none()) require_text(value, name);
}

bool unrestricted(py::handle profile) {
  return vcore::is_str(profile) && (PyUnicode_CompareWithASCIIString(profile.ptr(), "dev") == 0 ||
                                    PyUnicode_CompareWithASCIIString(profile.ptr(), "internal") == 0);
}

// The given templates root, or the built-in one, resolved now.
py::object root_or_builtin(py::handle templates_dir) {
  if (templates_dir.is_none()) return self_attr("get_builtin_templates_dir")();
  return as_path(templates_dir);
}

// The `profile` argument when it is a non-empty text, else the fallback.
py::object chosen_profile(py::handle profile, py::object fallback) {
  require_optional_text(profile, "profile");
  if (!profile.is_none() && PyUnicode_GET_LENGTH(profile.ptr()) > 0) {
    return py::reinterpret_borrow<py::object>(profile);
  }
  return fallback;
}

// Path order: component by component in code-point order, each component
// in lower case on Windows.
py::list in_path_order(py::list paths) {
  const bool fold = on_windows();
  py::object key = vcore::function(
      "path_order_key", {vcore::positional("path")},
      [fold](py::handle path) {
        py::tuple parts = as_path(path).attr("parts");
        if (!fold) return py::object(parts);
        py::list lowered;
        for (auto part : parts) lowered.append(part.attr("lower")());
        return py::object(py::tuple(lowered));
      },
      g_module.c_str());
  return py::module_::import("builtins").attr("sorted")(paths, py::arg("key") = key);
}

py::list in_text_order(py::handle names) {
  return py::module_::import("builtins").attr("sorted")(names);
}

// ---------------------------------------------------------------- walking

// The entries of one folder, as `with os.scandir(folder) as it: list(it)`.
py::list scan_entries(py::handle folder) {
  py::object listing = os().attr("scandir")(folder);
  py::object scan = listing.attr("__enter__")();
  PyObject* entries = PySequence_List(scan.ptr());
  if (!entries) {
    py::error_already_set failed;
    listing.attr("__exit__")(failed.type(), failed.value(), failed.trace());
    throw failed;
  }
  py::list out = py::reinterpret_steal<py::list>(entries);
  listing.attr("__exit__")(py::none(), py::none(), py::none());
  return out;
}

// The entries of `folder` that the walk lists (all, or with `only` those
// of exactly that name where something exists) go to `out`; its subfolders,
// links to folders excepted, come back in listing order. A folder that
// cannot be read lists nothing.
std::vector<py::object> visit_folder(py::handle folder, const char* only, py::list& out) {
  std::vector<py::object> subfolders;
  py::list entries;
  try {
    entries = scan_entries(folder);
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_OSError)) return subfolders;
    throw;
  }
  for (py::handle entry : entries) {
    py::object path = py::reinterpret_borrow<py::object>(folder).attr("joinpath")(entry.attr("name"));
    if (!only) {
      out.append(path);
    } else if (vcore::utf8(entry.attr("name")) == only && exists(path)) {
      out.append(path);
    }
    bool folder_entry = false;
    try {
      folder_entry = vcore::truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false));
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_OSError)) throw;
    }
    if (folder_entry) subfolders.push_back(path);
  }
  return subfolders;
}

// One folder whose subfolders are being walked, and the next one to enter.
struct Pending {
  std::vector<py::object> subfolders;
  std::size_t next = 0;
};

// Every entry below `start` in walk order: the start folder first (entered
// even through a link), then each folder before its subfolders, depth first;
// links to folders below the start are listed but never entered; a folder
// that cannot be read is skipped with everything below it. With `only`, an
// entry matches when its name is exactly that and something exists there.
// The folders still to walk wait on a stack of their own, so a tree as deep
// as the platform's paths allow is walked on any thread, in the order and
// with the calls a recursive walk makes.
py::list walk_tree(py::handle start, const char* only = nullptr) {
  py::list out;
  std::vector<Pending> stack;
  stack.push_back(Pending{visit_folder(start, only, out)});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    py::object sub = std::move(top.subfolders[top.next++]);
    // `top` is not used past this point: the push may move it.
    stack.push_back(Pending{visit_folder(sub, only, out)});
  }
  return out;
}

// A path's real location lies inside the real root.
bool stays_inside(py::handle path, py::handle real_root) {
  py::object real = os_path("realpath")(path);
  py::object common = os_path("commonpath")(py::make_tuple(real_root, real));
  PyObject* same = PyObject_RichCompare(common.ptr(), real_root.ptr(), Py_EQ);
  if (!same) throw py::error_already_set();
  return vcore::truthy(py::reinterpret_steal<py::object>(same));
}

// ---------------------------------------------------------------- folders

py::object get_central_skills_dir() {
  py::str configured = env_text("VENDRA_CENTRAL_SKILLS_DIR");
  if (vcore::truthy(configured)) return expanded(configured);
  py::object home = py::module_::import("pathlib").attr("Path").attr("home");
  if (on_windows()) {
    py::str local = env_text("LOCALAPPDATA");
    py::object base = vcore::truthy(local) ? as_path(local) : home();
    return join(base, {"vendra", "skills"});
  }
  return join(home(), {".vendra", "skills"});
}

py::object get_builtin_templates_dir() {
  py::str configured = env_text("VENDRA_BUILTIN_TEMPLATES_DIR");
  if (vcore::truthy(configured)) return expanded(configured);
  // A one-file bundle unpacks its data into a folder of its own.
  py::module_ sys = py::module_::import("sys");
  if (vcore::truthy(vcore::getattr_or(sys, "frozen", py::bool_(false)))) {
    py::object unpacked = vcore::getattr_or(sys, "_MEIPASS", py::none());
    if (vcore::truthy(unpacked)) {
      py::object candidate = join(as_path(unpacked), {"vendra", "skills", "templates"});
      if (exists(candidate)) return candidate;
    }
  }
  py::object module = sys.attr("modules")[py::str(g_module)];
  return join(as_path(module.attr("__file__")).attr("resolve")().attr("parent"), {"templates"});
}

// ---------------------------------------------------------------- manifest

py::object load_release_manifest(py::object templates_dir) {
  py::object root = root_or_builtin(templates_dir);
  py::object path = root.attr("joinpath")(self_attr("MANIFEST_FILENAME"));
  py::str shown = vcore::str_of(path);
  if (!exists(path)) manifest_error(joined({py::str("未找到 Skill 发版清单: "), shown}));
  // Errors of reading the file itself reach the caller as they are.
  py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8");
  py::object json = py::module_::import("json");
  py::object manifest;
  try {
    manifest = json.attr("loads")(text);
  } catch (py::error_already_set& err) {
    if (!err.matches(json.attr("JSONDecodeError"))) throw;
    py::object cause = err.value();
    manifest_error(joined({py::str("Skill 发版清单 JSON 无效: "), shown}), cause);
  }
  if (!PyDict_Check(manifest.ptr())) manifest_error("Skill 发版清单根节点必须是对象");
  py::object skills = manifest.attr("get")("skills");
  if (!PyDict_Check(skills.ptr())) manifest_error("Skill 发版清单必须包含 skills 对象");
  return manifest;
}

py::list list_template_dirs(py::object templates_dir) {
  py::object root = root_or_builtin(templates_dir);
  py::list found;
  if (!exists(root)) return found;
  vcore::for_each(os().attr("listdir")(root), [&](py::object name) {
    py::object path = root.attr("joinpath")(name);
    if (is_dir(path)) found.append(path);
  });
  return in_path_order(found);
}

py::object current_profile(py::object fallback) {
  require_text(fallback, "default");
  py::str configured = env_text(vcore::utf8(self_attr("PROFILE_ENV")).c_str());
  return vcore::truthy(configured) ? py::object(configured) : fallback;
}

py::object profile_key(py::object profile, py::object artifact) {
  require_text(profile, "profile");
  require_text(artifact, "artifact");
  if (unrestricted(profile)) return py::none();
  py::object table = self_attr("_PROFILE_KEYS");
  py::object artifacts = table.attr("get")(profile);
  if (artifacts.is_none()) {
    manifest_error(joined({py::str("未知 Skill 构建 profile: "), profile}));
  }
  py::object flag = artifacts.attr("get")(artifact);
  if (flag.is_none()) {
    manifest_error(joined({py::str("profile "), vcore::repr_of(profile), py::str(" 不支持产物类型 "),
                           vcore::repr_of(artifact)}));
  }
  return flag;
}

// A member of the manifest that must be a record when present.
py::dict record_member(py::handle manifest, const char* key, const char* message) {
  py::object value = manifest.attr("get")(key, py::dict());
  if (!PyDict_Check(value.ptr())) manifest_error(message);
  return py::reinterpret_borrow<py::dict>(value);
}

bool skill_allowed(py::object skill_name, py::object profile, py::object artifact,
                   py::object manifest, py::object templates_dir) {
  require_text(skill_name, "skill_name");
  require_text(profile, "profile");
  require_text(artifact, "artifact");
  if (!manifest.is_none() && !PyDict_Check(manifest.ptr())) {
    vcore::raise(PyExc_TypeError, std::string("manifest must be a dict or None, not ") +
                                      Py_TYPE(manifest.ptr())->tp_name);
  }
  if (unrestricted(profile)) return true;
  if (manifest.is_none() || !vcore::truthy(manifest)) {
    manifest = self_attr("load_release_manifest")(templates_dir);
  }
  py::object flag = self_attr("_profile_key")(profile, artifact);
  if (flag.is_none()) return true;
  py::dict defaults = record_member(manifest, "default", "Skill 发版清单 default 必须是对象");
  py::dict skills = record_member(manifest, "skills", "Skill 发版清单必须包含 skills 对象");
  // An entry that is not a record holds no flags; an entry's own value,
  // null and false included, wins over "default".
  py::object entry = skills.attr("get")(skill_name);
  if (PyDict_Check(entry.ptr()) && vcore::contains(entry, flag)) return vcore::truthy(entry[flag]);
  if (vcore::contains(defaults, flag)) return vcore::truthy(defaults[flag]);
  return false;
}

py::list selected_skill_names(py::object profile, py::object artifact, py::object templates_dir) {
  require_text(artifact, "artifact");
  py::object root = root_or_builtin(templates_dir);
  profile = chosen_profile(profile, py::object());
  if (!profile) profile = self_attr("current_profile")();
  py::object manifest =
      unrestricted(profile) ? py::none() : self_attr("load_release_manifest")(root);
  py::object allowed = self_attr("skill_allowed");
  py::list names;
  vcore::for_each(self_attr("list_template_dirs")(root), [&](py::object folder) {
    py::object name = folder.attr("name");
    if (vcore::truthy(allowed(name, py::arg("profile") = profile, py::arg("artifact") = artifact,
                              py::arg("manifest") = manifest, py::arg("templates_dir") = root))) {
      names.append(name);
    }
  });
  return names;
}

// Absent, or a text of white space only; any other value counts as present.
bool is_blank(py::handle entry, const char* key) {
  if (!vcore::contains(entry, py::str(key))) return true;
  py::object value = entry[key];
  return vcore::is_str(value) && !vcore::truthy(value.attr("strip")());
}

py::list validate_release_manifest(py::object templates_dir) {
  py::object root = root_or_builtin(templates_dir);
  py::object manifest = self_attr("load_release_manifest")(root);
  py::object skills = manifest[py::str("skills")];
  py::set declared(skills.attr("keys")());
  py::set actual;
  vcore::for_each(self_attr("list_template_dirs")(root),
                  [&actual](py::object folder) { actual.add(folder.attr("name")); });

  py::list problems;
  auto add = [&](py::handle first, py::handle second) {
    problems.append(joined({first, second}));
  };
  for (auto name : in_text_order(actual.attr("difference")(declared))) {
    add(py::str("模板目录未在 manifest 声明: "), name);
  }
  for (auto name : in_text_order(declared.attr("difference")(actual))) {
    add(py::str("manifest 声明了不存在的模板目录: "), name);
  }
  for (auto name : in_text_order(actual.attr("intersection")(declared))) {
    py::handle shown = name;
    py::object entry = skills[name];
    if (!PyDict_Check(entry.ptr())) {
      add(shown, py::str(": manifest 条目必须是对象"));
      continue;
    }
    if (is_blank(entry, "reason")) add(shown, py::str(": reason 不能为空"));
    if (is_blank(entry, "tier")) add(shown, py::str(": tier 不能为空"));
    // Flagged by the entry itself; "default" does not count here.
    bool flagged = false;
    for (const char* flag : kFlags) flagged = flagged || vcore::truthy(entry.attr("get")(flag));
    if (!flagged) continue;
    py::object folder = root.attr("joinpath")(name);
    if (!exists(folder.attr("joinpath")("SKILL.md"))) {
      add(shown, py::str(": 发版准入 Skill 必须包含 SKILL.md"));
    }
    if (!exists(join(folder, {"data", "VERSION.json"}))) {
      add(shown, py::str(": 发版准入 Skill 必须包含 data/VERSION.json"));
    }
  }
  return problems;
}

// ---------------------------------------------------------------- pruning

// With `root`, only the components below the tree's root are looked at: a
// tree kept below a folder named __pycache__ is not junk as a whole.
bool is_packable_file(py::object path, py::object root) {
  if (!is_file(path)) return false;
  py::object p = as_path(path);
  if (vcore::utf8(p.attr("name")) == ".DS_Store") return false;
  const std::string suffix = vcore::utf8(p.attr("suffix"));
  if (suffix == ".pyc" || suffix == ".pyo") return false;
  py::object parts = p.attr("parts");
  if (!root.is_none()) {
    try {
      parts = p.attr("relative_to")(root).attr("parts");
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_ValueError)) throw;
    }
  }
  return !vcore::contains(parts, py::str("__pycache__"));
}

// A folder under removal: its entries as listed, the next one to remove.
struct Removing {
  py::object path;
  py::list entries;
  Py_ssize_t next = 0;
};

// A link goes as a link (its target is never entered); a folder's entries
// are listed, then removed one by one. Folders being emptied wait on a
// stack of their own, so a tree as deep as the platform's paths allow is
// removed on any thread, in the order and with the calls a recursive
// removal makes: each folder is removed once the last of its entries is.
void remove_tree(py::object path) {
  std::vector<Removing> stack;
  auto enter = [&stack](py::object folder) {
    if (is_link(folder)) {
      os().attr("unlink")(folder);
      return;
    }
    py::list entries = scan_entries(folder);
    stack.push_back(Removing{std::move(folder), std::move(entries)});
  };
  enter(std::move(path));
  while (!stack.empty()) {
    Removing& top = stack.back();
    if (top.next == PyList_GET_SIZE(top.entries.ptr())) {
      os().attr("rmdir")(top.path);
      stack.pop_back();
      continue;
    }
    py::object entry =
        py::reinterpret_borrow<py::object>(PyList_GET_ITEM(top.entries.ptr(), top.next++));
    // `top` is not used past this point: entering a folder may move it.
    py::object child = entry.attr("path");
    if (vcore::truthy(entry.attr("is_symlink")())) {
      os().attr("unlink")(child);
    } else if (vcore::truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
      enter(std::move(child));
    } else {
      os().attr("unlink")(child);
    }
  }
}

void remove_packaging_junk(py::object root) {
  py::object tree = as_path(root);
  py::object remove = self_attr("_remove_tree");
  // Collected first: a folder removed early takes later matches with it.
  for (auto match : walk_tree(tree, "__pycache__")) {
    if (is_dir(match)) remove(match);
  }
  py::object packable = self_attr("_is_packable_file");
  for (auto entry : walk_tree(tree)) {
    if (is_file(entry) && !vcore::truthy(packable(entry, py::arg("root") = tree))) {
      os().attr("unlink")(entry);  // a link goes, never its target
    }
  }
}

py::list prune_templates_dir(py::object target_templates_dir, py::object profile,
                             py::object artifact, py::object manifest_templates_dir) {
  require_text(artifact, "artifact");
  require_optional_text(profile, "profile");
  py::object target = as_path(target_templates_dir);
  if (!exists(target)) return py::list();
  self_attr("_remove_packaging_junk")(target);
  profile = chosen_profile(profile, py::object());
  if (!profile) profile = self_attr("current_profile")();
  if (unrestricted(profile)) {
    py::list names;
    vcore::for_each(self_attr("list_template_dirs")(target),
                    [&names](py::object folder) { names.append(folder.attr("name")); });
    return names;
  }
  py::object source = root_or_builtin(manifest_templates_dir);
  // set(...): a set of the module's own, whatever the selection hands back.
  PyObject* made = PySet_New(self_attr("selected_skill_names")(
                                 py::arg("profile") = profile, py::arg("artifact") = artifact,
                                 py::arg("templates_dir") = source)
                                 .ptr());
  if (!made) throw py::error_already_set();
  py::set admitted = py::reinterpret_steal<py::set>(made);
  py::object remove = self_attr("_remove_tree");
  vcore::for_each(os().attr("listdir")(target), [&](py::object name) {
    py::object path = target.attr("joinpath")(name);
    if (is_dir(path) && !vcore::contains(admitted, name)) remove(path);
  });
  py::list remaining;
  vcore::for_each(admitted, [&](py::object name) {
    if (exists(target.attr("joinpath")(name))) remaining.append(name);
  });
  return in_text_order(remaining);
}

py::list collect_skill_datas(py::object profile, py::object templates_dir) {
  py::object root = root_or_builtin(templates_dir);
  profile = chosen_profile(profile, py::str("binary-minimal"));
  py::object names = self_attr("selected_skill_names")(
      py::arg("profile") = profile, py::arg("artifact") = "binary", py::arg("templates_dir") = root);
  // Only files whose real location is inside the templates tree ship: a
  // link out of the tree would put arbitrary local files into the build.
  py::object real_root = os_path("realpath")(root);
  py::object destination_base = join(as_path(py::str("vendra")), {"skills", "templates"});
  py::object packable = self_attr("_is_packable_file");
  py::list pairs;
  // `for name in names`: the host's list, read as its own loop reads it
  // while host code (a name's __fspath__, the packability test) runs.
  vcore::for_each(names, [&](py::object name) {
    py::list files;
    for (py::handle entry : walk_tree(root.attr("joinpath")(name))) {
      if (vcore::truthy(packable(entry, py::arg("root") = root)) &&
          stays_inside(entry, real_root)) {
        files.append(entry);
      }
    }
    for (py::handle file : in_path_order(files)) {
      py::object relative_parent = file.attr("parent").attr("relative_to")(root);
      pairs.append(py::make_tuple(vcore::str_of(file),
                                  vcore::str_of(destination_base.attr("joinpath")(relative_parent))));
    }
  });
  py::object manifest = root.attr("joinpath")(self_attr("MANIFEST_FILENAME"));
  if (exists(manifest) && stays_inside(manifest, real_root)) {
    pairs.append(py::make_tuple(vcore::str_of(manifest), vcore::str_of(destination_base)));
  }
  return pairs;
}

py::dict profile_keys() {
  py::dict table;
  table["python-release"] = vcore::dict_of({{"sdist", py::str("source")}, {"wheel", py::str("wheel")}});
  table["binary-minimal"] = vcore::dict_of({{"binary", py::str("binary")}});
  table["binary-full"] = vcore::dict_of({{"binary", py::str("binary_full")}});
  return table;
}

}  // namespace

VENDRA_MODULE(m) {
  g_module = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "Release admission, pruning and packaging of Skill templates.";
  m.attr("MANIFEST_FILENAME") = "manifest.json";
  m.attr("PROFILE_ENV") = "VENDRA_SKILL_PROFILE";
  m.attr("DEFAULT_PROFILE") = "dev";
  m.attr("RELEASE_PROFILE") = "python-release";
  m.attr("_PROFILE_KEYS") = profile_keys();

  py::dict ns;
  ns["__doc__"] = py::str("Skill 发版清单错误。");
  m.attr("SkillReleaseManifestError") = vcore::make_class(
      "SkillReleaseManifestError", py::make_tuple(py::handle(PyExc_ValueError)), ns,
      g_module.c_str());

  using vcore::def;
  using vcore::keyword;
  using vcore::keyword_or;
  using vcore::positional;
  using vcore::positional_or;
  py::object none = py::none();
  def(m, "get_central_skills_dir", {}, &get_central_skills_dir,
      "The per-user central Skills folder.");
  def(m, "get_builtin_templates_dir", {}, &get_builtin_templates_dir,
      "The built-in Skill templates root.");
  def(m, "load_release_manifest", {positional_or("templates_dir", none)}, &load_release_manifest,
      "The release manifest of a templates root, checked for its overall shape.");
  def(m, "list_template_dirs", {positional_or("templates_dir", none)}, &list_template_dirs,
      "The template folders of a templates root, in path order.");
  def(m, "current_profile", {positional_or("default", py::str("dev"))}, &current_profile,
      "The build profile named by VENDRA_SKILL_PROFILE, else `default`.");
  def(m, "_profile_key", {positional("profile"), positional("artifact")}, &profile_key);
  def(m, "skill_allowed",
      {positional("skill_name"), keyword("profile"), keyword("artifact"),
       keyword_or("manifest", none), keyword_or("templates_dir", none)},
      [](py::object skill_name, py::object profile, py::object artifact, py::object manifest,
         py::object templates_dir) {
        return py::bool_(skill_allowed(skill_name, profile, artifact, manifest, templates_dir));
      },
      "Whether a build profile and artifact release the Skill.");
  def(m, "selected_skill_names",
      {keyword_or("profile", none), keyword("artifact"), keyword_or("templates_dir", none)},
      &selected_skill_names,
      "The names of the template folders that a profile and artifact release.");
  def(m, "validate_release_manifest", {positional_or("templates_dir", none)},
      &validate_release_manifest,
      "Disagreements between the release manifest and the template folders.");
  def(m, "prune_templates_dir",
      {positional("target_templates_dir"), keyword_or("profile", none), keyword("artifact"),
       keyword_or("manifest_templates_dir", none)},
      &prune_templates_dir,
      "Remove packaging junk and unreleased Skills from a copied templates tree.");
  def(m, "collect_skill_datas",
      {keyword_or("profile", none), keyword_or("templates_dir", none)}, &collect_skill_datas,
      "(source, destination) pairs of the template files a stand-alone build carries.");
  def(m, "_is_packable_file", {positional("path"), keyword_or("root", none)},
      [](py::object path, py::object root) { return py::bool_(is_packable_file(path, root)); });
  def(m, "_remove_packaging_junk", {positional("root")}, &remove_packaging_junk);
  def(m, "_remove_tree", {positional("path")}, &remove_tree);
}
