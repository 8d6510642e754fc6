"""Stands in for the outside block toolkit's block layer: the `block` decorator,
`BlockSaver`, which writes a block artifact directory, and `ModuleConfig`, which
reads its configuration back.

An artifact directory holds `config.json` (the block's id, class and version,
the library's name and version, and the entries given to `update_config`) beside
the directories made with `add_dir`.  The saver builds the whole directory under
a temporary name beside the target and moves it into place only once it is
complete, so a failed save leaves nothing that `ModuleConfig.load` accepts, and
a block saved there before stays as it was.  Until then the absolute paths that
`add_dir` returns lie inside that temporary directory.  The saver replaces an
earlier saved block or an empty directory, and refuses any other existing path.
"""
import errno
import json
import os
import secrets
import shutil
import stat

CONFIG_FILE = "config.json"


def block(block_id, description, version):
    """Class decorator: declares the class a block type with these three strings."""
    def decorate(cls):
        cls.BLOCK_ID, cls.BLOCK_DESCRIPTION, cls.BLOCK_VERSION = block_id, description, version
        return cls
    return decorate


class ModuleConfig(dict):
    """The configuration of a saved block; `get(key)` gives None for a missing key."""

    @classmethod
    def load(cls, model_path):
        path = os.path.join(os.fspath(model_path), CONFIG_FILE)
        try:
            _require_regular_file(path)
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, "No saved block here (no %s)" % CONFIG_FILE,
                                    os.fspath(model_path)) from None
        except (ValueError, UnicodeDecodeError) as e:
            raise ValueError("Corrupt block configuration %r: %s" % (path, e)) from e
        except RecursionError as e:
            raise ValueError("Corrupt block configuration %r: nested too deep" % path) from e
        if not isinstance(data, dict):
            raise ValueError("Corrupt block configuration %r: not a mapping" % path)
        return cls(data)


def _require_regular_file(path):
    """Checked before opening: opening a named pipe waits for a writer that may never come."""
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        raise OSError("Not a regular file: %r" % path)


def _replaceable(path):
    """An earlier saved block, or an empty directory (never through a symlink)."""
    if os.path.islink(path) or not os.path.isdir(path):
        return False
    entries = os.listdir(path)
    return not entries or CONFIG_FILE in entries


class BlockSaver:
    def __init__(self, block, model_path, library_name, library_version):
        self.block = block
        self.model_path = os.path.abspath(model_path)
        self.library_name, self.library_version = library_name, library_version
        self._staging = None
        self._config = {}

    def _check_target(self):
        if os.path.lexists(self.model_path) and not _replaceable(self.model_path):
            raise FileExistsError(errno.EEXIST, "Not a saved block; refusing to replace it", self.model_path)

    def __enter__(self):
        self._check_target()
        parent, name = os.path.split(self.model_path)
        if not name:
            raise ValueError("Cannot save a block as %r" % self.model_path)
        os.makedirs(parent, exist_ok=True)
        self._staging = os.path.join(parent, ".%s.%s.partial" % (name, secrets.token_hex(4)))
        os.mkdir(self._staging)
        cls = type(self.block)
        self._config = {"block_id": getattr(cls, "BLOCK_ID", None),
                        "block_class": "%s.%s" % (cls.__module__, cls.__qualname__),
                        "block_version": getattr(cls, "BLOCK_VERSION", None),
                        "library_name": self.library_name, "library_version": self.library_version}
        return self

    def add_dir(self, name):
        rel = os.path.normpath(name)
        if os.path.isabs(rel) or rel in (os.curdir, os.pardir) or rel.startswith(os.pardir + os.sep):
            raise ValueError("Artifact directory %r must lie inside the block directory" % name)
        full = os.path.join(self._staging, rel)
        os.makedirs(full, exist_ok=True)
        return rel, full

    def update_config(self, mapping):
        self._config.update(mapping)

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                with open(os.path.join(self._staging, CONFIG_FILE), "w", encoding="utf-8") as f:
                    json.dump(self._config, f, indent=2)
                    f.flush()
                    os.fsync(f.fileno())
                self._move_into_place()
        finally:
            if os.path.lexists(self._staging):
                shutil.rmtree(self._staging, ignore_errors=True)
        return False

    def _move_into_place(self):
        self._check_target()
        if not os.path.lexists(self.model_path):
            os.rename(self._staging, self.model_path)
            return
        old = self._staging + ".old"
        os.rename(self.model_path, old)
        try:
            os.rename(self._staging, self.model_path)
        except BaseException:
            os.rename(old, self.model_path)
            raise
        shutil.rmtree(old, ignore_errors=True)
