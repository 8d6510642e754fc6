"""The stand-in's tree: nodes with a name, keyword attributes, a parent and
ordered children; pre-order search; rendering with continued-line prefixes."""


class Node:
    """A tree node: `Node(name, parent=None, **attributes)`."""

    def __init__(self, name, parent=None, children=None, **kwargs):
        self.__dict__.update(kwargs)
        self.name = name
        self._parent = None
        self._children = []
        self._depth = 0
        self.parent = parent
        for child in children or ():
            child.parent = self

    @property
    def parent(self):
        return self._parent

    @parent.setter
    def parent(self, value):
        if value is self._parent:
            return
        node = value
        while node is not None:                     # no loops
            if node is self:
                raise ValueError("Cannot set parent: node would be its own ancestor")
            node = node._parent
        if self._parent is not None:
            self._parent._children.remove(self)
        self._parent = value
        if value is not None:
            value._children.append(self)
        self._set_depth(0 if value is None else value._depth + 1)

    def _set_depth(self, depth):
        stack = [(self, depth)]
        while stack:
            node, d = stack.pop()
            node._depth = d
            stack.extend((c, d + 1) for c in node._children)

    @property
    def children(self):
        return tuple(self._children)

    @property
    def depth(self):
        return self._depth

    @property
    def is_root(self):
        return self._parent is None

    @property
    def path(self):
        nodes, node = [], self
        while node is not None:
            nodes.append(node)
            node = node._parent
        return tuple(reversed(nodes))

    def __repr__(self):
        attrs = ", ".join(f"{k}={v!r}" for k, v in sorted(self.__dict__.items())
                          if not k.startswith("_") and k != "name")
        path = "/" + "/".join(str(n.name) for n in self.path)
        return f"Node({path!r}{', ' + attrs if attrs else ''})"


class PreOrderIter:
    """Nodes of a subtree, the node first, then each child's subtree in order."""

    def __init__(self, node, filter_=None, stop=None, maxlevel=None):
        self.node, self.filter_, self.stop, self.maxlevel = node, filter_, stop, maxlevel

    def __iter__(self):
        stack = [(self.node, 1)]
        while stack:
            node, level = stack.pop()
            if self.stop is not None and self.stop(node):
                continue
            if self.filter_ is None or self.filter_(node):
                yield node
            if self.maxlevel is None or level < self.maxlevel:
                stack.extend((c, level + 1) for c in reversed(node._children))


def findall(node, filter_=None, stop=None, maxlevel=None):
    """Every node of the subtree of `node` (itself included) for which filter_ holds, in pre-order."""
    return tuple(PreOrderIter(node, filter_=filter_, stop=stop, maxlevel=maxlevel))


class ContStyle:
    """Continued lines: '│   ', '├── ', '└── '."""
    vertical, cont, end = "\u2502   ", "\u251c\u2500\u2500 ", "\u2514\u2500\u2500 "
    empty = " " * len(vertical)


class RenderTree:
    """Rows (pre, fill, node) of a subtree in pre-order."""

    def __init__(self, node, style=None, childiter=list, maxlevel=None):
        self.node, self.style, self.childiter, self.maxlevel = node, style or ContStyle(), childiter, maxlevel

    def __iter__(self):
        style = self.style
        stack = [(self.node, "", "", "", 1)]       # node, prefix of its own line, fill, indent below, level
        while stack:
            node, pre, fill, indent, level = stack.pop()
            yield pre, fill, node
            if self.maxlevel is not None and level >= self.maxlevel:
                continue
            children = list(self.childiter(node._children))
            rows = []
            for i, child in enumerate(children):
                last = i == len(children) - 1
                rows.append((child, indent + (style.end if last else style.cont),
                             indent + (style.empty if last else style.vertical),
                             indent + (style.empty if last else style.vertical), level + 1))
            stack.extend(reversed(rows))

    def by_attr(self, attrname="name"):
        """The tree as text: each node's attribute after its prefix (later lines of a
        multi-line value after the fill)."""
        lines = []
        for pre, fill, node in self:
            value = getattr(node, attrname, "")
            parts = value if isinstance(value, (list, tuple)) else str(value).split("\n")
            lines.append(pre + str(parts[0]) if parts else pre)
            lines.extend(fill + str(p) for p in parts[1:])
        return "\n".join(lines)

    def __str__(self):
        return "\n".join(pre + repr(node) for pre, _, node in self)
