// ArtifactCatalog.print_tree: the catalog as an indented tree of repositories,
// kinds, features, algorithms and versions, each version hanging under the
// version it was derived from and coloured by whether its archive is local.
#include "catalog.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace model_shelf {
namespace {

using pykit::truthy;

const char *GREEN = "\x1b[32m", *RED = "\x1b[31m", *RESET = "\x1b[0m";

py::object new_node(const Refs &r, py::handle name, py::handle parent, py::handle model) {
    return r.Node(name, py::arg("parent") = parent, py::arg("model") = model);
}

// The distinct values of one attribute, as a set gathers them, and the versions
// holding each value, in the order given.
std::pair<py::set, py::dict> group_by(const py::list &versions, const py::str &attr) {
    py::set values;
    py::dict groups;
    for (py::handle v : versions) {
        py::object value = v.attr(attr);
        values.add(value);
        if (!groups.contains(value)) groups[value] = py::list();
        groups[value].cast<py::list>().append(v);
    }
    return {values, groups};
}

// Kind, feature and algorithm nodes; each version without parent under its algorithm node.
void add_levels(const Refs &r, py::handle self, py::handle repo_node, const py::list &repo_models) {
    auto [kinds, by_kind] = group_by(repo_models, r.kind);
    for (py::handle kind : kinds) {
        py::object kind_node = new_node(r, kind, repo_node, py::none());
        auto [features, by_feature] = group_by(by_kind[kind], r.feature);
        for (py::handle feature : features) {
            py::object feature_node = new_node(r, feature, kind_node, py::none());
            auto [algorithms, by_algorithm] = group_by(by_feature[feature], r.algorithm);
            for (py::handle algorithm : algorithms) {
                py::object algo_node = new_node(r, algorithm, feature_node, py::none());
                for (py::handle v : by_algorithm[algorithm])
                    if (v.attr(r.parent_uuid).is_none()) self.attr("_create_node")(v, algo_node);
            }
        }
    }
}

// The passes as written: each places the versions whose parent is in the tree
// when it begins, found by searching the repository's subtree.  A pass that puts
// no version into the tree ends the placing, also when it called `_create_node`:
// one that declines to make a node (a subclass hiding some versions) would
// otherwise be handed the same versions forever.
void place_literal(const Refs &r, py::handle self, py::handle repo_node, py::list repo_models) {
    auto remaining = [&](const py::object &in_tree) {
        py::list left;
        for (py::handle v : repo_models)
            if (!pykit::contains(in_tree, v.attr(r.uuid))) left.append(v);
        return left;
    };
    py::object uuids_in_tree = self.attr("_uuids_in_tree")(repo_node);
    repo_models = remaining(uuids_in_tree);
    while (py::len(repo_models) > 0) {
        bool placed = false;
        for (py::handle v : repo_models) {
            py::object parent_uuid = v.attr(r.parent_uuid);
            if (!pykit::contains(uuids_in_tree, parent_uuid)) continue;
            py::object match = py::cpp_function([&r, parent_uuid](py::handle node) -> bool {
                py::object model = node.attr(r.model);
                return !model.is_none() && py::object(model.attr(r.uuid)).equal(parent_uuid);
            });
            py::object parent_node = r.findall(repo_node, py::arg("filter_") = match)[py::int_(0)];
            self.attr("_create_node")(v, parent_node);
            placed = true;
        }
        if (!placed) return;
        uuids_in_tree = self.attr("_uuids_in_tree")(repo_node);
        py::list left = remaining(uuids_in_tree);
        if (py::len(left) == py::len(repo_models)) return;
        repo_models = left;
    }
}

// The same passes with the versions indexed once: a version whose parent was
// placed in one pass is placed in the next, in the repository's order.  Needs
// distinct UUIDs (each placed version then has one node); false, with nothing
// done, when they are not.  Takes the node `_create_node` made as the last child
// of its parent, so runs only while `indexed_walk_holds`.
bool place_indexed(const Refs &r, py::handle self, py::handle repo_node, const py::list &repo_models) {
    const size_t n = py::len(repo_models);
    py::dict index_of, children_of, node_of;
    for (size_t i = 0; i < n; ++i) index_of[repo_models[i].attr(r.uuid)] = py::int_(i);
    if (py::len(index_of) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        py::object parent_uuid = repo_models[i].attr(r.parent_uuid);
        if (parent_uuid.is_none()) continue;
        if (!children_of.contains(parent_uuid)) children_of[parent_uuid] = py::list();
        children_of[parent_uuid].cast<py::list>().append(py::int_(i));
    }
    std::vector<py::object> generation;  // the UUIDs placed by the last pass: first, the roots
    py::object has_model = py::cpp_function([&r](py::handle node) -> bool { return !node.attr(r.model).is_none(); });
    for (py::handle node : r.findall(repo_node, py::arg("filter_") = has_model)) {
        py::object uuid = node.attr(r.model).attr(r.uuid);
        node_of[uuid] = node;
        generation.push_back(uuid);
    }
    while (!generation.empty()) {
        std::vector<size_t> placing;
        for (const py::object &uuid : generation)
            if (children_of.contains(uuid))
                for (py::handle i : children_of[uuid]) placing.push_back(i.cast<size_t>());
        std::sort(placing.begin(), placing.end());
        generation.clear();
        for (size_t i : placing) {
            py::object v = repo_models[i], parent_node = node_of[v.attr(r.parent_uuid)];
            self.attr("_create_node")(v, parent_node);
            py::object uuid = v.attr(r.uuid);
            node_of[uuid] = parent_node.attr(r.children)[py::int_(-1)];  // the node just made
            generation.push_back(uuid);
        }
    }
    return true;
}

// `_create_node` and `_uuids_in_tree` are still the class's own (no subclass, class
// or instance replaced them), and `Node` and `findall` the objects bound at load.
bool indexed_walk_holds(const Refs &r, py::handle self) {
    return !r.own.replaced(self, r.create_node_) && !r.own.replaced_static(self, r.uuids_in_tree_) &&
           r.Node.holds(r.node_at_load) && r.findall.holds(r.findall_at_load);
}

void add_repository_tree(const Refs &r, py::object self, py::object catalog_node, py::object repo) {
    py::object label = py::object(repo.attr(r.name_)) + py::str("(") + repo.attr("nickname") + py::str(")");
    py::object repo_node = new_node(r, label, catalog_node, py::none());
    py::list repo_models = pykit::new_list(repo.attr(r.commits).attr("values")());
    add_levels(r, self, repo_node, repo_models);
    if (!indexed_walk_holds(r, self) || !place_indexed(r, self, repo_node, repo_models))
        place_literal(r, self, repo_node, repo_models);
}

py::set uuids_in_tree(const Refs &r, py::object node) {
    py::object has_model = py::cpp_function([&r](py::handle n) -> bool { return !n.attr(r.model).is_none(); });
    py::set uuids;
    for (py::handle n : r.findall(node, py::arg("filter_") = has_model)) uuids.add(n.attr(r.model).attr(r.uuid));
    return uuids;
}

void create_node(const Refs &r, py::object self, py::object commit, py::object parent) {
    py::object version = py::object(parent.attr(r.depth)) - py::int_(4);
    py::object cached = self.attr("cached")(commit.attr(r.uuid));
    py::object name_str = py::str("{}{} (v{}){}").format(truthy(cached) ? GREEN : RED, commit.attr(r.name_), version, RESET);
    new_node(r, name_str, parent, commit);
}

void print_tree(const Refs &r, py::object self) {
    py::object catalog_node = r.Node("ArtifactCatalog", py::arg("model") = py::none());
    for (py::handle repo : repos(r, self)) self.attr("_add_repository_tree")(catalog_node, repo);
    r.print(r.RenderTree(catalog_node).attr("by_attr")("name"));
}

}  // namespace

void register_print_tree(pykit::Class &c, const Refs &r) { c.def("print_tree", pykit::bind(r, print_tree)); }

void register_tree_helpers(pykit::Class &c, const Refs &r) {
    c.def("_add_repository_tree", pykit::bind(r, add_repository_tree), py::arg("catalog_node"), py::arg("repo"));
    c.def_static("_uuids_in_tree", pykit::bind(r, uuids_in_tree), py::arg("node"));
    c.def("_create_node", pykit::bind(r, create_node), py::arg("commit"), py::arg("parent"));
}

}  // namespace model_shelf
