// Shared declarations of the catalog module (module.cpp: the catalog's listing,
// look-ups and operations; tree.cpp: the printed tree).
#pragma once
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace model_shelf {
namespace py = pybind11;

// Module names read at each call, and the attribute names the catalog reads.
struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global os = global("os"), tempfile = global("tempfile"), zipfile = global("zipfile"),
                  UUID = global("UUID"), Node = global("Node"), RenderTree = global("RenderTree"),
                  findall = global("findall"), tarvin_core = global("tarvin_core"),
                  Catalog = global("ArtifactCatalog"), print = global("print");
    py::str repositories = name("repositories"), commits = name("commits"), fetch = name("fetch"),
            name_ = name("name"), uuid = name("uuid"), parent_uuid = name("parent_uuid"), kind = name("kind"),
            feature = name("feature"), algorithm = name("algorithm"), languages = name("languages"),
            deleted = name("deleted"), repo_path = name("repo_path"), root = name("root"),
            default_repository = name("default_repository"), model = name("model"), depth = name("depth"),
            children = name("children"), parent = name("parent"), create_node_ = name("_create_node"),
            uuids_in_tree_ = name("_uuids_in_tree");
    py::object node_at_load = module().attr("Node"), findall_at_load = module().attr("findall");
    pykit::OwnMethods own;  // the class's own methods, taken once it exists
};

inline py::object repos(const Refs &r, py::handle self) { return self.attr(r.repositories); }

// ArtifactCatalog.print_tree, then (after the look-ups) its three helpers.
void register_print_tree(pykit::Class &c, const Refs &r);
void register_tree_helpers(pykit::Class &c, const Refs &r);

}  // namespace model_shelf
