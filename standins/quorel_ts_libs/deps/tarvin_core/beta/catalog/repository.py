"""Stands in for the block toolkit's model repositories.

A `Repository` keeps its versions in a "remote" folder (an index file and one ZIP
archive per version) and caches archives in its local folder `root`:

- `fetch()` reads the remote index into `commits` (version UUID -> record, in
  commit order);
- `pull(record)` copies the version's archive into `root`;
- `commit(loaded_model=, languages_supported=, model_name=, parent=)` saves the
  model (its `save(path)`) into a new ZIP archive, in the remote folder and in
  `root`, and records it;
- `delete(record)` marks the version deleted (it stays in `commits`, and its
  archive in the remote folder) and removes its local copy, never a file
  outside the repository's folder.

Several `Repository` objects (and several processes) may share one pair of
folders: the index is replaced atomically on every change.
"""
import dataclasses
import json
import os
import shutil
import tempfile
import uuid as uuidlib
import zipfile
from typing import Any, FrozenSet, Optional

INDEX = "index.json"


@dataclasses.dataclass
class ModelCommitMetadata:
    name: str
    uuid: uuidlib.UUID
    parent_uuid: Optional[uuidlib.UUID]
    kind: str
    feature: str
    algorithm: str
    languages: FrozenSet[str]
    deleted: bool
    repo_path: str

    def to_json(self):
        d = dataclasses.asdict(self)
        d["uuid"] = str(self.uuid)
        d["parent_uuid"] = None if self.parent_uuid is None else str(self.parent_uuid)
        d["languages"] = sorted(self.languages)
        return d

    @classmethod
    def from_json(cls, d):
        return cls(name=d["name"], uuid=uuidlib.UUID(d["uuid"]),
                   parent_uuid=None if d["parent_uuid"] is None else uuidlib.UUID(d["parent_uuid"]),
                   kind=d["kind"], feature=d["feature"], algorithm=d["algorithm"],
                   languages=frozenset(d["languages"]), deleted=d["deleted"], repo_path=d["repo_path"])


def _inside(folder, path):
    folder = os.path.realpath(folder)
    return os.path.commonpath([folder, os.path.realpath(path)]) == folder


class Repository:
    def __init__(self, name, nickname, root, remote, default_repository=False):
        self.name, self.nickname = name, nickname
        self.root, self.remote = root, remote
        self.default_repository = default_repository
        self.commits = {}
        os.makedirs(root, exist_ok=True)
        os.makedirs(remote, exist_ok=True)

    # ---- the index ---------------------------------------------------------------
    def _read_index(self):
        try:
            with open(os.path.join(self.remote, INDEX)) as f:
                return [ModelCommitMetadata.from_json(d) for d in json.load(f)]
        except FileNotFoundError:
            return []

    def _write_index(self, records):
        fd, tmp = tempfile.mkstemp(dir=self.remote, prefix=".index.")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump([r.to_json() for r in records], f)
            os.replace(tmp, os.path.join(self.remote, INDEX))
        except BaseException:
            os.unlink(tmp)
            raise

    # ---- operations ---------------------------------------------------------------
    def fetch(self):
        self.commits = {r.uuid: r for r in self._read_index()}

    def pull(self, commit):
        source = os.path.join(self.remote, commit.repo_path)
        target = os.path.join(self.root, commit.repo_path)
        if not (_inside(self.remote, source) and _inside(self.root, target)):
            raise ValueError(f"version archive path leaves the repository: {commit.repo_path!r}")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)

    def commit(self, *, loaded_model, languages_supported, model_name, parent):
        version = uuidlib.uuid4()
        record = ModelCommitMetadata(
            name=model_name, uuid=version, parent_uuid=None if parent is None else parent.uuid,
            kind=getattr(loaded_model, "kind", "model"), feature=getattr(loaded_model, "feature", "none"),
            algorithm=getattr(loaded_model, "algorithm", type(loaded_model).__name__),
            languages=frozenset(languages_supported), deleted=False, repo_path=version.hex + ".zip")
        with tempfile.TemporaryDirectory() as saved:
            loaded_model.save(saved)
            archive = os.path.join(self.remote, record.repo_path)
            with zipfile.ZipFile(archive + ".part", "w", zipfile.ZIP_DEFLATED) as z:
                for folder, _, files in os.walk(saved):
                    for name in files:
                        path = os.path.join(folder, name)
                        z.write(path, os.path.relpath(path, saved))
            os.replace(archive + ".part", archive)
        shutil.copyfile(archive, os.path.join(self.root, record.repo_path))
        self._write_index(self._read_index() + [record])
        self.commits[version] = record
        return record

    def delete(self, commit):
        records = self._read_index()
        for r in records:
            if r.uuid == commit.uuid:
                r.deleted = True
        self._write_index(records)
        path = os.path.join(self.root, commit.repo_path)     # the local copy; the remote one stays
        if _inside(self.root, path) and os.path.isfile(path):
            os.unlink(path)
        if commit.uuid in self.commits:
            self.commits[commit.uuid].deleted = True
