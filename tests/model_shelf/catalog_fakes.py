"""In-memory repositories and version records for the catalog tests."""
import uuid as uuidlib

from quorel_ts_libs.deps.tarvin_core.beta.catalog import ModelCommitMetadata


def version(name, parent=None, kind="forecaster", feature="ts", algorithm="arima", languages=("python",),
            deleted=False):
    u = uuidlib.uuid4()
    return ModelCommitMetadata(name=name, uuid=u, parent_uuid=None if parent is None else parent.uuid, kind=kind,
                               feature=feature, algorithm=algorithm, languages=frozenset(languages),
                               deleted=deleted, repo_path=u.hex + ".zip")


def chain(name, n, **kw):
    out = [version(name, **kw)]
    for _ in range(n - 1):
        out.append(version(name, parent=out[-1], **kw))
    return out


class MemRepo:
    """A repository held in memory that records the calls made on it."""

    def __init__(self, versions=(), name="repo", nickname="r", default=False, root="/nonexistent", calls=None):
        self.name, self.nickname, self.root = name, nickname, root
        self.default_repository = default
        self.commits = {v.uuid: v for v in versions}
        self.calls = calls if calls is not None else []

    def fetch(self):
        self.calls.append(("fetch", self.name))

    def pull(self, commit):
        self.calls.append(("pull", self.name, commit.uuid))

    def commit(self, **kw):
        self.calls.append(("commit", self.name, tuple(kw)))
        return ("committed", self.name, kw)

    def delete(self, commit):
        self.calls.append(("delete", self.name, commit.uuid))
