"""Spark session settings (cluster_setup) against a fake pyspark that records calls."""
import importlib
import inspect
import json
import os
import pathlib
import socket
import subprocess
import sys
import textwrap

import pytest

from fake_spark import write_fakes
from quorel_ts_libs.deps.tarvin_ts.toolkit import cluster_setup as cs

MASTER = "k8s://https://kubernetes.default.svc:443"
PVC = "spark.kubernetes.executor.volumes.persistentVolumeClaim."
COMMON = [("set", "spark.sql.execution.arrow.pyspark.enabled", "true")]


def resources(driver_memory="1g", executor_memory="1g", executor_cores="2", driver_cores="2", instances="2"):
    return COMMON + [("set", "spark.driver.memory", driver_memory),
                     ("set", "spark.executor.memory", executor_memory),
                     ("set", "spark.executor.cores", executor_cores),
                     ("set", "spark.driver.cores", driver_cores),
                     ("set", "spark.executor.instances", instances),
                     ("set", "spark.sql.session.timeZone", "UTC")]


def k8s_rows(namespace="ns", executor_image="exe", driver_image="drv", volume=(), account=None, python_path=None):
    rows = [("setExecutorEnv", "PYTHONPATH", python_path)] if python_path else []
    rows += [("set", "spark.kubernetes.namespace", namespace),
             ("set", "spark.kubernetes.executor.container.image", executor_image),
             ("set", "spark.kubernetes.driver.container.image", driver_image),
             ("set", "spark.kubernetes.driver.annotation.sidecar.istio.io/inject", "false"),
             ("set", "spark.kubernetes.executor.annotation.sidecar.istio.io/inject", "false"),
             ("set", "spark.driver.host", socket.gethostbyname(socket.gethostname())),
             ("set", "spark.driver.port", "37371"),
             ("set", "spark.blockManager.port", "6060"),
             ("set", "spark.serializer", "org.apache.spark.serializer.KryoSerializer")]
    if volume:
        path, claim = volume
        rows += [("set", PVC + claim + ".mount.path", path),
                 ("set", PVC + claim + ".mount.readOnly", "false"),
                 ("set", PVC + claim + ".options.claimName", claim)]
    if account:
        rows.append(("set", "spark.kubernetes.authenticate.driver.serviceAccountName", account))
    return rows + [("set", "spark.kubernetes.container.image.pullPolicy", "Always")]


@pytest.fixture
def spark(tmp_path, monkeypatch):
    """The module with PySpark present (the fake), no jar bundle; yields the call list."""
    write_fakes(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("pyspark", "zant_jars"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    fake = importlib.import_module("pyspark")
    monkeypatch.setattr(cs, "WE_HAVE_PYSPARK", True)
    monkeypatch.setattr(cs, "WE_HAVE_ZANT", False)
    monkeypatch.setattr(cs, "SparkConf", fake.SparkConf, raising=False)
    fake.CALLS.clear()
    return fake.CALLS


def test_module_and_signatures():
    assert str(inspect.signature(cs.cluster_setup_local)).startswith("(master: str = 'local[2]'")
    assert cs.cluster_setup_local.__defaults__ == ("local[2]", "2g", "2g", "unnamed")
    assert cs.cluster_setup_k8s.__defaults__ == (MASTER, "2", "1g", "2", "1g", "2", None, None, None, None)
    assert cs.cluster_setup_k8s.__kwdefaults__ is None
    from typing import Union
    from quorel_ts_libs.deps.tarvin_ts.toolkit import optional_dependencies as od
    assert cs.Union is Union and (cs.HAVE_PYSPARK, cs.HAVE_ZANT) == (od.HAVE_PYSPARK, od.HAVE_ZANT)
    assert cs.WE_HAVE_PYSPARK is cs.HAVE_PYSPARK and cs.WE_HAVE_ZANT is cs.HAVE_ZANT
    assert cs.os is os and cs.socket is socket and cs.pathlib is pathlib


def test_without_pyspark_every_call_returns_a_new_empty_dict():
    assert cs.WE_HAVE_PYSPARK is False and not hasattr(cs, "SparkConf")
    a, b = cs.cluster_setup_local(master="spark://not-local"), cs.cluster_setup_local()
    assert a == b == {} and a is not b
    assert cs.cluster_setup_k8s("app", "ns", "img", None, master=None, anything=1) == {}


def test_local_session_rows_in_order(spark):
    conf = cs.cluster_setup_local()
    assert spark == [("SparkConf", (), {}), ("setAppName", "unnamed.zant.foo"), ("setMaster", "local[2]")] + \
        resources(driver_memory="2g", executor_memory="2g")
    assert conf.calls is spark


@pytest.mark.parametrize("master", ["local[2]", "local[*]", "local[16]", "local[anything"])
def test_local_master_prefix_only(spark, master):
    cs.cluster_setup_local(master=master)
    assert ("setMaster", master) in spark


def test_local_errors(spark):
    with pytest.raises(ValueError, match=r"^master for local session must be in form 'local\[N\]' where N is "
                                         r"either an integer or \*$"):
        cs.cluster_setup_local(master="local")
    with pytest.raises(AttributeError):
        cs.cluster_setup_local(master=None)
    for key in ("namespace", "driver_image", "executor_image"):
        with pytest.raises(TypeError, match=f"^function\\(\\) got multiple values for keyword argument '{key}'$"):
            cs.cluster_setup_local(**{key: "x"})
    with pytest.raises(TypeError, match=r"takes from 0 to 4 positional arguments but 5 were given"):
        cs.cluster_setup_local("local[1]", "1g", "1g", "a", "b")
    assert spark == []                                            # nothing made by a failed call


def test_local_kwargs_bind_k8s_parameters_or_become_settings(spark):
    cs.cluster_setup_local(executor_cores="4", python_path="/p", **{"spark.x": 1})
    assert spark[3:] == resources("2g", "2g", executor_cores="4") + [("set", "spark.x", 1)]
    assert ("setExecutorEnv", "PYTHONPATH", "/p") not in spark   # a local master: no Kubernetes block


def test_kubernetes_session_every_row(spark):
    cs.cluster_setup_k8s("app", "ns", "exe", "drv", "K8S://host", "3", "4g", "5", "6g", "7",
                         "/mnt", "claim", "/py", "acct", **{"spark.driver.port": "1", "spark.y": None})
    assert spark == [("SparkConf", (), {}), ("setAppName", "app.zant.ns"), ("setMaster", "K8S://host")] + \
        resources("6g", "4g", "5", "7", "3") + \
        k8s_rows(volume=("/mnt", "claim"), account="acct", python_path="/py") + \
        [("set", "spark.driver.port", "1"), ("set", "spark.y", None)]


@pytest.mark.parametrize("master, k8s", [("k8s://x", True), ("xK8sy", True), ("spark://host", False),
                                         ("local[2]", False)])
def test_kubernetes_block_selected_by_master(spark, master, k8s):
    cs.cluster_setup_k8s("app", "ns", "exe", "drv", master=master, pvc_mount_path="/m", pvc_claim_name="c",
                         python_path="/p", k8s_service_account="s")
    assert (("set", "spark.kubernetes.namespace", "ns") in spark) is k8s
    assert (("setExecutorEnv", "PYTHONPATH", "/p") in spark) is k8s


@pytest.mark.parametrize("driver_image", ["", None])
def test_empty_driver_image_takes_the_executor_image(spark, driver_image):
    cs.cluster_setup_k8s("app", "ns", "exe", driver_image)
    assert spark[10:] == k8s_rows(driver_image="exe")


@pytest.mark.parametrize("mount, claim", [(None, None), ("/mnt", None), (None, "claim"), ("", "claim")])
def test_half_declared_volume_makes_no_volume_setting(spark, mount, claim):
    # A claim named "None" (or a claim without a mount) would stop the session from starting.
    cs.cluster_setup_k8s("app", "ns", "exe", "drv", pvc_mount_path=mount, pvc_claim_name=claim)
    assert not [c for c in spark if c[0] == "set" and c[1].startswith(PVC)]
    assert spark[10:] == k8s_rows()


def test_app_name_parts_converted_to_text(spark):
    cs.cluster_setup_k8s(None, None, "exe", None, master="spark://h")
    assert spark[1] == ("setAppName", "None.zant.None")


def test_type_checks_in_parameter_order_before_anything(spark):
    with pytest.raises(TypeError, match=r"^Argument 'namespace' has incorrect type \(expected str, got int\)$"):
        cs.cluster_setup_k8s("app", 1, 2, "d")
    with pytest.raises(TypeError, match=r"^Argument 'driver_cores' has incorrect type \(expected str, got int\)$"):
        cs.cluster_setup_k8s("app", "ns", "e", "d", driver_cores=2)
    class Text(str):
        pass
    with pytest.raises(TypeError, match=r"^Argument 'master' has incorrect type \(expected str, got Text\)$"):
        cs.cluster_setup_local(master=Text("local[1]"))
    cs.cluster_setup_k8s("app", "ns", "e", "d", pvc_mount_path=pathlib.Path("/m"), pvc_claim_name=3)  # not tested
    assert spark[-4][1:] == (PVC + "3.mount.path", pathlib.Path("/m"))
    with pytest.raises(AttributeError):                           # master None reaches setMaster, then upper()
        cs.cluster_setup_k8s("app", "ns", "e", "d", master=None)


def test_jar_list_from_the_bundle(spark, tmp_path, monkeypatch):
    monkeypatch.setattr(cs, "WE_HAVE_ZANT", True)
    cs.cluster_setup_local()
    jars_dir = tmp_path / "zant_jars" / "jars"
    listed = [e.name for e in os.scandir(jars_dir) if e.name.endswith(".jar") and e.is_file()]
    assert spark[10] == ("set", "spark.jars", ",".join((jars_dir / n).as_posix() for n in listed))
    assert sorted(spark[10][2].split(",")) == [(jars_dir / "a.jar").as_posix(), (jars_dir / "b.jar").as_posix()]
    assert len(spark) == 11


def test_jar_bundle_without_jars_or_location(spark, tmp_path, monkeypatch):
    monkeypatch.setattr(cs, "WE_HAVE_ZANT", True)
    for jar in (tmp_path / "zant_jars" / "jars").glob("*.jar"):
        jar.unlink()
    cs.cluster_setup_local()
    assert spark[10] == ("set", "spark.jars", "")
    monkeypatch.setattr(sys.modules["zant_jars"], "__file__", None)
    with pytest.raises(Exception, match=r"^Please make sure zant_jars is properly installed\.$") as ei:
        cs.cluster_setup_local()
    assert type(ei.value) is Exception and type(ei.value.__context__) is TypeError


def test_load_with_pyspark_and_bundle_present_in_a_fresh_process(tmp_path):
    """The flags are read at load: with both present, SparkConf is imported from pyspark."""
    write_fakes(tmp_path)
    code = textwrap.dedent("""
        import json, pyspark
        from quorel_ts_libs.deps.tarvin_ts.toolkit import cluster_setup as cs
        assert cs.WE_HAVE_PYSPARK is True and cs.WE_HAVE_ZANT is True
        assert cs.SparkConf is pyspark.SparkConf
        cs.cluster_setup_local()
        print(json.dumps(pyspark.CALLS))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ["PYTHONPATH"]]))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    calls = [tuple(c) for c in json.loads(r.stdout)]
    assert calls[:10] == [("SparkConf", [], {}), ("setAppName", "unnamed.zant.foo"), ("setMaster", "local[2]")] + \
        resources("2g", "2g")
    assert calls[10][:2] == ("set", "spark.jars") and len(calls) == 11
