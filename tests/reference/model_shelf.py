"""The catalog's listing and printed tree written plainly, step by step as the
catalog describes them (each history walk and each tree pass scanning what is
left), to check the native catalog against and to time it by."""
from anytree import Node, RenderTree, findall


def build_model_histories(model_uuid_map):
    ordered = {}
    all_names = set(v.name for v in model_uuid_map.values())
    for name in all_names:
        model_history = [v for v in model_uuid_map.values() if v.name == name]
        if len(model_history) == 1:
            ordered[name] = model_history
            continue
        parent_uuids = set(v.parent_uuid for v in model_history)
        reverse_ordered = []
        while model_history:
            last_model = [v for v in model_history if v.uuid not in parent_uuids]
            assert len(last_model) == 1
            last_model = last_model[0]
            reverse_ordered.append(last_model)
            model_history.remove(last_model)
            parent_uuids.remove(last_model.parent_uuid)
        ordered[name] = list(reversed(reverse_ordered))
    return ordered


def filter_models(models, kind=None, feature=None, algorithm=None, language=None, show_deleted=False):
    if kind:
        models = {k: v for k, v in models.items() if v[0].kind == kind}
    if feature:
        models = {k: v for k, v in models.items() if v[0].feature == feature}
    if algorithm:
        models = {k: v for k, v in models.items() if v[0].algorithm == algorithm}
    if language:
        models = {k: v for k, v in models.items() if language in v[0].languages}
    if not show_deleted:
        models = {k: [m for m in v if not m.deleted] for k, v in models.items()}
    return models


def models(repositories, **filters):
    listing = {}
    for repo in repositories:
        repo.fetch()
    for repo in repositories:
        listing.update(build_model_histories(repo.commits))
    listing = filter_models(listing, **filters)
    return {k: v for k, v in listing.items() if v}


def uuids_in_tree(node):
    return set(n.model.uuid for n in findall(node, filter_=lambda n: n.model is not None))


def create_node(commit, parent, cached):
    color = "\x1b[32m" if cached(commit.uuid) else "\x1b[31m"
    Node("{}{} (v{}){}".format(color, commit.name, parent.depth - 4, "\x1b[0m"), parent=parent, model=commit)


def add_repository_tree(catalog_node, repo, cached):
    repo_node = Node(repo.name + "(" + repo.nickname + ")", parent=catalog_node, model=None)
    repo_models = list(repo.commits.values())
    for kind in set(m.kind for m in repo_models):
        kind_models = [m for m in repo_models if m.kind == kind]
        kind_node = Node(kind, parent=repo_node, model=None)
        for feature in set(m.feature for m in kind_models):
            feature_models = [m for m in kind_models if m.feature == feature]
            feature_node = Node(feature, parent=kind_node, model=None)
            for algorithm in set(m.algorithm for m in feature_models):
                algo_node = Node(algorithm, parent=feature_node, model=None)
                for m in [m for m in feature_models if m.algorithm == algorithm]:
                    if m.parent_uuid is None:
                        create_node(m, algo_node, cached)
    in_tree = uuids_in_tree(repo_node)
    repo_models = [m for m in repo_models if m.uuid not in in_tree]
    while repo_models:
        placed = False
        for m in repo_models:
            if m.parent_uuid in in_tree:
                parent_node = findall(repo_node, filter_=lambda n, u=m.parent_uuid: n.model is not None
                                      and n.model.uuid == u)[0]
                create_node(m, parent_node, cached)
                placed = True
        if not placed:
            break
        in_tree = uuids_in_tree(repo_node)
        repo_models = [m for m in repo_models if m.uuid not in in_tree]


def tree_text(repositories, cached):
    catalog_node = Node("ArtifactCatalog", model=None)
    for repo in repositories:
        add_repository_tree(catalog_node, repo, cached)
    return RenderTree(catalog_node).by_attr("name")
