// quorel_ts_libs.deps.tarvin_core.beta.catalog.model_shelf - `ArtifactCatalog`:
// one catalog over several model repositories.  It turns each repository's
// versions into per-name version histories (oldest first, by parent links),
// filters them, resolves a name or a version UUID, loads, saves, caches and
// deletes versions, and prints the whole catalog as a coloured tree.
//
// Design notes:
// - Histories and the printed tree follow parent links.  Walked literally (each
//   step scanning what is left) both are quadratic in the length of a chain; the
//   walks here index the versions once and take the same steps in the same order.
//   Input that is not a set of simple chains with distinct UUIDs (forks, cycles,
//   repeated UUIDs) takes the literal walk, so its errors are exactly the literal
//   ones.  The tree's indexed walk takes the node `_create_node` made as the last
//   child of its parent: it runs only while `_create_node`, `_uuids_in_tree`,
//   `Node` and `findall` are the ones the class and module were made with.
// - `load` extracts a version's ZIP archive into a temporary directory that is
//   removed before it returns, on every path; an archive member that would land
//   outside that directory (an absolute name or a drive, a ".." that climbs out,
//   '/' and '\' both separating; or no name at all) is refused before anything
//   is extracted, and so is an archive path that reading could block on or never
//   finish (a named pipe, a socket, a character device such as /dev/zero).
// - Module names (os, tempfile, zipfile, UUID, Node, RenderTree, findall,
//   tarvin_core, ArtifactCatalog, print) are read from the module dict at each call.
#include "catalog.hpp"
#include "pykit/files.hpp"

namespace py = pybind11;

#include <string>
#include <vector>

namespace model_shelf {
namespace {

using pykit::is_instance;
using pykit::truthy;


const char *DOC_CLASS = "ArtifactCatalog of all available saved models";
const char *DOC_REPOSITORIES = "Returns the underlying repositories, which expose a lower-level API";
const char *DOC_EXISTS = "Check for the existence of a model, either by name or ID";
const char *DOC_MODELS =
    "Returns all cataloged models that meet the optional filtering criteria.\n\n"
    "        The dictionary is indexed by model name; each entry is the entire history of\n"
    "        the model, oldest version first.\n        ";
const char *DOC_LOAD =
    "Loads a catalogued model, by name (its latest version) or by version UUID.\n\n"
    "        Loading reads the saved model with the toolkit's loader, which may run code\n"
    "        from the archive: load only repositories that come from a trusted source.\n        ";

using pykit::check_str;
bool nonempty_text(py::handle s) { return !s.is_none() && PyUnicode_GET_LENGTH(s.ptr()) > 0; }

[[noreturn]] void no_repository(py::handle model) {
    pykit::raise(PyExc_ValueError, "no repository of the catalog holds the model " + std::string(py::repr(model)));
}

// ---- version histories -------------------------------------------------------------
// The literal walk: take the one version that is nobody's parent, from the end.
py::list history_literal(const Refs &r, py::list model_history) {
    py::set parent_uuids;
    for (py::handle v : model_history) parent_uuids.add(v.attr(r.parent_uuid));
    py::list reverse_ordered;
    while (py::len(model_history) > 0) {
        py::list last_model;
        for (py::handle v : model_history)
            if (!parent_uuids.contains(v.attr(r.uuid))) last_model.append(v);
        PYKIT_ASSERT_BARE(py::len(last_model) == 1);
        py::object last = last_model[0];  // IndexError when nothing is left to take
        reverse_ordered.append(last);
        model_history.attr("remove")(last);
        parent_uuids.attr("remove")(last.attr(r.parent_uuid));
    }
    reverse_ordered.attr("reverse")();
    return reverse_ordered;
}

// One chain with distinct UUIDs and distinct parents: the literal walk takes its
// versions from the one that is nobody's parent back along the parent links.
py::object history_chain(const Refs &r, const py::list &model_history) {
    const size_t n = py::len(model_history);
    py::dict by_uuid;
    py::set parents;
    for (py::handle v : model_history) {
        by_uuid[v.attr(r.uuid)] = v;
        parents.add(v.attr(r.parent_uuid));
    }
    if (py::len(by_uuid) != n || py::len(parents) != n) return py::none();
    py::object head;
    for (py::handle v : model_history) {
        if (parents.contains(v.attr(r.uuid))) continue;
        if (head) return py::none();
        head = py::reinterpret_borrow<py::object>(v);
    }
    if (!head) return py::none();
    std::vector<py::object> chain;
    for (py::object v = head; chain.size() < n;) {
        chain.push_back(v);
        py::object up = v.attr(r.parent_uuid);
        if (chain.size() == n) break;
        if (!by_uuid.contains(up)) return py::none();
        v = by_uuid[up];
    }
    py::list out(n);
    for (size_t i = 0; i < n; ++i) out[i] = chain[n - 1 - i];
    return std::move(out);
}

py::dict build_model_histories(const Refs &r, py::object model_uuid_map) {
    py::dict ordered, by_name;
    py::set all_names;
    for (py::handle v : model_uuid_map.attr("values")()) {
        py::object name = v.attr(r.name_);
        all_names.add(name);
        if (!by_name.contains(name)) by_name[name] = py::list();
        by_name[name].cast<py::list>().append(v);
    }
    for (py::handle name : all_names) {
        py::list model_history = by_name[name];
        if (py::len(model_history) == 1) {
            ordered[name] = model_history;
            continue;
        }
        py::object chain = history_chain(r, model_history);
        ordered[name] = chain.is_none() ? history_literal(r, model_history) : chain;
    }
    return ordered;
}

// ---- listing and look-ups ------------------------------------------------------------
py::dict filter_models(const Refs &r, py::object models, py::object kind, py::object feature, py::object algorithm,
                       py::object language, py::object show_deleted) {
    check_str(kind, "kind");
    check_str(feature, "feature");
    check_str(algorithm, "algorithm");
    check_str(language, "language");
    py::dict current = py::reinterpret_borrow<py::object>(models);
    auto keep = [&](auto &&test) {
        py::dict kept;
        for (auto item : current)
            if (test(py::reinterpret_borrow<py::object>(item.second)[py::int_(0)])) kept[item.first] = item.second;
        current = kept;
    };
    for (auto [value, attr] : {std::make_pair(kind, r.kind), std::make_pair(feature, r.feature),
                               std::make_pair(algorithm, r.algorithm)})
        if (nonempty_text(value)) keep([&](py::handle first) { return py::object(first.attr(attr)).equal(value); });
    if (nonempty_text(language))
        keep([&](py::handle first) { return pykit::contains(first.attr(r.languages), language); });
    if (!truthy(show_deleted)) {
        py::dict alive;
        for (auto item : current) {
            py::list versions;
            for (py::handle v : item.second)
                if (!truthy(v.attr(r.deleted))) versions.append(v);
            alive[item.first] = versions;
        }
        current = alive;
    }
    return current;
}

py::dict models(const Refs &r, py::object self, py::object kind, py::object feature, py::object algorithm,
                py::object language, py::object latest_only, py::object show_deleted) {
    check_str(kind, "kind");
    check_str(feature, "feature");
    check_str(algorithm, "algorithm");
    check_str(language, "language");
    py::dict listing;
    self.attr("_update_all_repos")();
    py::object catalog = r.Catalog.get();
    for (py::handle repo : repos(r, self))
        listing.attr("update")(catalog.attr("_build_model_histories")(repo.attr(r.commits)));
    py::object filtered = catalog.attr("_filter_models")(listing, kind, feature, algorithm, language, show_deleted);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(filtered))
        if (truthy(item.second)) out[item.first] = item.second;
    return out;
}

py::tuple find_by_name(const Refs &r, py::object self, py::object name) {
    check_str(name, "name");
    py::dict all_models = self.attr("models")(py::arg("show_deleted") = true);
    if (!all_models.contains(name)) return py::make_tuple(py::list(), py::none());
    py::object history = all_models[name];
    py::object first = history[py::int_(0)].attr(r.uuid);
    for (py::handle repo : repos(r, self))
        if (pykit::contains(repo.attr(r.commits), first)) return py::make_tuple(history, repo);
    return py::make_tuple(history, py::none());
}

py::tuple find_by_uuid(const Refs &r, py::object self, py::object uuid) {
    for (py::handle repo : repos(r, self)) {
        py::object commits = repo.attr(r.commits);
        if (pykit::contains(commits, uuid)) return py::make_tuple(commits[uuid], repo);
    }
    return py::make_tuple(py::none(), py::none());
}

py::object default_repo(const Refs &r, py::object self) {
    py::list defaults;
    for (py::handle repo : repos(r, self))
        if (truthy(repo.attr(r.default_repository))) defaults.append(repo);
    return defaults[0];  // IndexError: the flags changed after construction
}

void update_all_repos(const Refs &r, py::object self) {
    for (py::handle repo : repos(r, self)) repo.attr(r.fetch)();
}

bool exists(const Refs &r, py::object self, py::object model) {
    if (PyUnicode_Check(model.ptr())) {
        auto [history, repo] = pykit::unpack2(self.attr("_find_by_name")(model));
        for (py::handle v : history)
            if (!truthy(v.attr(r.deleted))) return true;
        return false;
    }
    auto [version, repo] = pykit::unpack2(self.attr("_find_by_uuid")(model));
    return !version.is_none() && !truthy(version.attr(r.deleted));
}

void init(const Refs &r, py::object self, py::object repositories) {
    self.attr("_repositories") = repositories;
    size_t defaults = 0;
    for (py::handle repo : self.attr("_repositories"))
        if (truthy(repo.attr(r.default_repository))) ++defaults;
    if (defaults != 1) pykit::raise(PyExc_ValueError, "No default repo");
}

// ---- load, save, cached, cache, delete ----------------------------------------------
// (version, owning repository) of a reference: by name the latest version.
std::pair<py::object, py::object> resolve(py::handle self, py::handle model, bool latest) {
    if (PyUnicode_Check(model.ptr())) {
        auto [history, repo] = pykit::unpack2(self.attr("_find_by_name")(model));
        if (repo.is_none()) no_repository(model);
        return {history[py::int_(latest ? -1 : 0)], repo};
    }
    auto [version, repo] = pykit::unpack2(self.attr("_find_by_uuid")(model));
    if (repo.is_none()) no_repository(model);
    return {version, repo};
}

// Every member must name something below the extraction directory.
void check_members(py::handle archive, py::handle zip_path) {
    for (py::handle info : archive.attr("infolist")()) {
        py::str name(info.attr("filename"));
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || pykit::confinement(name) != pykit::Confinement::inside)
            pykit::raise(PyExc_ValueError, "refusing to extract " + std::string(py::repr(zip_path)) +
                                               ": its member " + std::string(py::repr(name)) +
                                               " would land outside the extraction directory");
    }
}

py::object load(const Refs &r, py::object self, py::object model) {
    if (!truthy(self.attr("exists")(model))) pykit::raise(PyExc_ValueError, "Model does not exist");
    auto [model_metadata, repo] = resolve(self, model, true);
    self.attr("cache")(model);
    py::object zip_path = r.os.get().attr("path").attr("join")(repo.attr(r.root), model_metadata.attr(r.repo_path));
    pykit::refuse_unending_file(r.os.get(), zip_path);
    py::object loaded_model;
    pykit::with_(r.tempfile.get().attr("TemporaryDirectory")(), [&](py::object tempdir) {
        pykit::with_(r.zipfile.get().attr("ZipFile")(zip_path, "r"), [&](py::object archive) {
            check_members(archive, zip_path);
            archive.attr("extractall")(tempdir);
        });
        loaded_model = r.tarvin_core.get().attr("load")(tempdir);
    });
    return loaded_model;
}

py::object save(const Refs &r, py::object self, py::object model, py::object languages_supported,
                py::object parent, py::object model_name) {
    check_str(model_name, "model_name");
    if (!truthy(parent) && !nonempty_text(model_name))
        pykit::raise(PyExc_ValueError, "Either model name or parent is required to catalog a model");
    py::object target = self.attr("_default_repo")();
    for (py::handle repo : repos(r, self)) repo.attr(r.fetch)();
    if (!nonempty_text(model_name)) {
        model_name = parent.attr(r.name_);
        if (!model_name.is_none() && !PyUnicode_CheckExact(model_name.ptr()))
            pykit::raise(PyExc_TypeError, "Expected unicode, got " + std::string(Py_TYPE(model_name.ptr())->tp_name));
    }
    if (!truthy(parent)) {
        auto [history, owner] = pykit::unpack2(self.attr("_find_by_name")(model_name));
        if (truthy(history)) {
            parent = history[py::int_(-1)];
            target = owner;
        }
    }
    return target.attr("commit")(py::arg("loaded_model") = model, py::arg("languages_supported") = languages_supported,
                                 py::arg("model_name") = model_name, py::arg("parent") = parent);
}

bool cached(const Refs &r, py::object self, py::object model) {
    auto [version, repo] = resolve(self, model, false);  // by name: the first version
    py::object path = r.os.get().attr("path");
    return truthy(path.attr("exists")(path.attr("join")(repo.attr(r.root), version.attr(r.repo_path))));
}

void cache(const Refs &r, py::object self, py::object model) {
    auto [version, repo] = resolve(self, model, true);
    repo.attr("pull")(version);
}

void delete_(const Refs &r, py::object self, py::object model) {
    if (is_instance(model, r.UUID.get())) {
        auto [version, repo] = resolve(self, model, true);
        repo.attr("delete")(version);
    } else if (PyUnicode_Check(model.ptr())) {
        auto [history, repo] = pykit::unpack2(self.attr("_find_by_name")(model));
        for (py::handle version : history) repo.attr("delete")(version);
    }
}

void register_catalog(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "ArtifactCatalog", py::make_tuple(pykit::builtin("object")), DOC_CLASS);
    c.def("__init__", pykit::bind(r, init), py::arg("repositories"));
    c.def_property_readonly("repositories", [](py::object self) { return self.attr("_repositories"); },
                            py::doc(DOC_REPOSITORIES));
    c.def("load", pykit::bind(r, load), py::arg("model"), py::doc(DOC_LOAD));
    c.def("save", pykit::bind(r, save), py::arg("model"), py::arg("languages_supported"),
          py::arg("parent") = py::none(), py::arg("model_name") = py::none());
    c.def("models", pykit::bind(r, models), py::arg("kind") = py::none(), py::arg("feature") = py::none(),
          py::arg("algorithm") = py::none(), py::arg("language") = py::none(), py::arg("latest_only") = false,
          py::arg("show_deleted") = false, py::doc(DOC_MODELS));
    c.def("cached", pykit::bind(r, cached), py::arg("model"));
    c.def("cache", pykit::bind(r, cache), py::arg("model"));
    c.def("delete", pykit::bind(r, delete_), py::arg("model"));
    c.def("exists", pykit::bind(r, exists), py::arg("model"), py::doc(DOC_EXISTS));
    register_print_tree(c, r);
    c.def("_update_all_repos", pykit::bind(r, update_all_repos));
    c.def_static("_build_model_histories", pykit::bind(r, build_model_histories), py::arg("model_uuid_map"));
    c.def_static("_filter_models", pykit::bind(r, filter_models), py::arg("models"), py::arg("kind") = py::none(),
                 py::arg("feature") = py::none(), py::arg("algorithm") = py::none(), py::arg("language") = py::none(),
                 py::arg("show_deleted") = false);
    c.def("_find_by_name", pykit::bind(r, find_by_name), py::arg("name"));
    c.def("_find_by_uuid", pykit::bind(r, find_by_uuid), py::arg("uuid"));
    c.def("_default_repo", pykit::bind(r, default_repo));
    register_tree_helpers(c, r);
    r.own.take(c.finish());
}

}  // namespace
}  // namespace model_shelf

PYKIT_MODULE(model_shelf, m) {
    for (const char *mod : {"os", "tempfile", "zipfile"}) pykit::import(m, mod);
    for (const char *name : {"Dict", "List", "Tuple", "Set"}) pykit::import_from(m, "typing", name);
    pykit::import_from(m, "uuid", "UUID");
    for (const char *name : {"Node", "RenderTree", "findall"}) pykit::import_from(m, "anytree", name);
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core", "ModuleBase");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.beta.catalog", "ModelCommitMetadata");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.beta.catalog", "Repository");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.toolkit", "alog");
    pykit::import_from(m, "quorel_ts_libs.deps.tarvin_core.toolkit", "error_handler");
    pykit::import(m, "quorel_ts_libs.deps.tarvin_core", "tarvin_core");
    py::object log = m.attr("alog").attr("use_channel")("CATALOG");
    m.attr("log") = log;
    m.attr("error") = m.attr("error_handler").attr("get")(log);
    model_shelf::register_catalog(m);
}
