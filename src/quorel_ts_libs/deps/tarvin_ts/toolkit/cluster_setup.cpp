// quorel_ts_libs.deps.tarvin_ts.toolkit.cluster_setup - Spark session settings
// for the package's jobs: `cluster_setup_k8s` (resources, Arrow, time zone, the
// jar list of the jar bundle, and the Kubernetes block when the master names
// Kubernetes) and `cluster_setup_local` (a local master, placeholder Kubernetes
// arguments).  PySpark is optional: without it both return a new empty dict.
//
// Design notes:
// - WE_HAVE_PYSPARK, WE_HAVE_ZANT, SparkConf, cluster_setup_k8s, os, pathlib and
//   socket are read from the module dict at every call, so rebinding them on the
//   module changes later calls.
// - The persistent-volume settings are made only when both the mount path and
//   the claim name are given: a half-declared volume (a claim named "None")
//   stops a Kubernetes session from starting.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <string>

namespace py = pybind11;

namespace {

using pykit::truthy;

// Used only as the default master of cluster_setup_k8s. It contains "k8s", so a call that leaves
// the master out also gets the Kubernetes settings.
const char *DEFAULT_MASTER = "k8s://https://kubernetes.default.svc:443";
// Appended to both the driver and the executor annotation prefix. The value "false" asks Istio not
// to inject its sidecar into those pods.
const char *SIDECAR_ANNOTATION = "sidecar.istio.io/inject";
const char *PVC_PREFIX = "spark.kubernetes.executor.volumes.persistentVolumeClaim.";

struct Refs : pykit::Names {
    using Names::Names;
    // Each global is looked up at the point of use. SparkConf is imported only when PySpark is
    // available, so it must not be read before the have_pyspark test has passed.
    pykit::Global have_pyspark = global("WE_HAVE_PYSPARK"), have_zant = global("WE_HAVE_ZANT"),
                  SparkConf = global("SparkConf"), k8s = global("cluster_setup_k8s"), os = global("os"),
                  pathlib = global("pathlib"), socket = global("socket");
    py::str set = name("set");
};

using pykit::check_str;

// The bundle's "jars" folder, each *.jar in it as a forward-slash path, joined by ",".
py::str jar_list(const Refs &r) {
    // Imported on demand, so the bundle is needed only when WE_HAVE_ZANT is truthy. An ImportError
    // here lies outside the try and reaches the caller unchanged.
    py::object bundle = py::module_::import("zant_jars");
    py::object folder;
    try {
        py::object path = r.os.get().attr("path");
        folder = r.pathlib.get().attr("Path")(path.attr("join")(path.attr("dirname")(bundle.attr("__file__")), "jars"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // __file__ is None: the bundle has no location
        pykit::raise_chained(e, PyExc_Exception, "Please make sure zant_jars is properly installed.");
    }
    // Only the top level of the folder is searched, and the paths keep the order glob yields. With
    // a.jar and b.jar the result has the form "<folder>/a.jar,<folder>/b.jar", the comma-separated
    // form spark.jars takes.
    py::list paths;
    for (py::handle jar : folder.attr("glob")("*.jar")) paths.append(jar.attr("as_posix")());
    return py::str(",").attr("join")(paths);
}

// Changes conf in place and returns nothing. The caller applies its own keyword settings
// afterwards, so anything set here can still be overridden.
void kubernetes_block(const Refs &r, py::handle conf, py::handle namespace_, py::handle executor_image,
                      py::handle driver_image, py::handle pvc_mount_path, py::handle pvc_claim_name,
                      py::handle python_path, py::handle k8s_service_account) {
    py::object set = conf.attr(r.set);
    // None and an empty string both leave the executors' PYTHONPATH unset.
    if (truthy(python_path)) conf.attr("setExecutorEnv")("PYTHONPATH", python_path);
    set("spark.kubernetes.namespace", namespace_);
    set("spark.kubernetes.executor.container.image", executor_image);
    set("spark.kubernetes.driver.container.image", truthy(driver_image) ? driver_image : executor_image);
    set(std::string("spark.kubernetes.driver.annotation.") + SIDECAR_ANNOTATION, "false");
    set(std::string("spark.kubernetes.executor.annotation.") + SIDECAR_ANNOTATION, "false");
    // Executors connect back to the driver, so it advertises the address its own host name
    // resolves to, along with fixed ports. A failed lookup raises and no configuration is
    // returned.
    py::object socket = r.socket.get();
    set("spark.driver.host", socket.attr("gethostbyname")(socket.attr("gethostname")()));
    set("spark.driver.port", "37371");
    set("spark.blockManager.port", "6060");
    set("spark.serializer", "org.apache.spark.serializer.KryoSerializer");
    if (truthy(pvc_mount_path) && truthy(pvc_claim_name)) {
        // The claim name doubles as the volume name inside the key. A claim "data" gives
        // "spark.kubernetes.executor.volumes.persistentVolumeClaim.data.mount.path", and the three
        // keys must share that prefix to describe one volume.
        py::str claim = py::str(PVC_PREFIX) + py::str(pvc_claim_name);
        set(claim + py::str(".mount.path"), pvc_mount_path);
        set(claim + py::str(".mount.readOnly"), "false");
        set(claim + py::str(".options.claimName"), pvc_claim_name);
    }
    if (truthy(k8s_service_account))
        set("spark.kubernetes.authenticate.driver.serviceAccountName", k8s_service_account);
    set("spark.kubernetes.container.image.pullPolicy", "Always");
}

py::object cluster_setup_k8s(const Refs &r, py::object app_name, py::object namespace_, py::object executor_image,
                             py::object driver_image, py::object master, py::object num_executors,
                             py::object executor_memory, py::object executor_cores, py::object driver_memory,
                             py::object driver_cores, py::object pvc_mount_path, py::object pvc_claim_name,
                             py::object python_path, py::object k8s_service_account, py::kwargs kwargs) {
    // These checks come before the PySpark test, so an argument they reject fails even where the
    // result would be an empty dict. The four optional arguments are not checked.
    check_str(app_name, "app_name");
    check_str(namespace_, "namespace");
    check_str(executor_image, "executor_image");
    check_str(driver_image, "driver_image");
    check_str(master, "master");
    check_str(num_executors, "num_executors");
    check_str(executor_memory, "executor_memory");
    check_str(executor_cores, "executor_cores");
    check_str(driver_memory, "driver_memory");
    check_str(driver_cores, "driver_cores");
    if (!truthy(r.have_pyspark.get())) return py::dict();

    py::object conf = r.SparkConf();
    // App name "etl" in namespace "prod" becomes "etl.zant.prod".
    conf = conf.attr("setAppName")(py::str(app_name) + py::str(".zant.") + py::str(namespace_));
    conf = conf.attr("setMaster")(master);
    // A bound method of this one conf: each call below changes it in place, so the return values
    // can be dropped.
    py::object set = conf.attr(r.set);
    set("spark.sql.execution.arrow.pyspark.enabled", "true");
    set("spark.driver.memory", driver_memory);
    set("spark.executor.memory", executor_memory);
    set("spark.executor.cores", executor_cores);
    set("spark.driver.cores", driver_cores);
    set("spark.executor.instances", num_executors);
    set("spark.sql.session.timeZone", "UTC");
    if (truthy(r.have_zant.get())) set("spark.jars", jar_list(r));
    if (pykit::contains(master.attr("upper")(), py::str("K8S")))
        kubernetes_block(r, conf, namespace_, executor_image, driver_image, pvc_mount_path, pvc_claim_name,
                         python_path, k8s_service_account);
    // Applied last, so a caller's setting replaces any made above. Dotted Spark keys arrive by
    // unpacking a dict, as in **{"spark.sql.shuffle.partitions": "8"}.
    for (auto item : kwargs) set(item.first, item.second);
    return conf;
}

py::object cluster_setup_local(const Refs &r, py::object master, py::object executor_memory,
                               py::object driver_memory, py::object app_name, py::kwargs kwargs) {
    check_str(master, "master");
    check_str(executor_memory, "executor_memory");
    check_str(driver_memory, "driver_memory");
    check_str(app_name, "app_name");
    if (!truthy(r.have_pyspark.get())) return py::dict();
    // find must return 0, so "local[2]" passes while "local" (-1) and "my-local[2]" (1) are
    // refused. Only the prefix is tested, and only when PySpark is present.
    if (!master.attr("find")("local[").equal(py::int_(0)))
        pykit::raise(PyExc_ValueError,
                     "master for local session must be in form 'local[N]' where N is either an integer or *");
    py::dict call;
    call["master"] = master;
    call["executor_memory"] = executor_memory;
    call["driver_memory"] = driver_memory;
    call["app_name"] = app_name;
    // cluster_setup_k8s requires these three. With "local[2]" the images go unused, but the
    // namespace still shows in the app name, by default "unnamed.zant.foo".
    call["namespace"] = "foo";
    call["driver_image"] = "foo";
    call["executor_image"] = "foo";
    // Merging by hand would silently overwrite an entry, so a repeated name such as "namespace"
    // raises TypeError, as a Python call would.
    for (auto item : kwargs) {
        if (call.contains(item.first))
            pykit::raise(PyExc_TypeError, "function() got multiple values for keyword argument '" +
                                              std::string(py::str(item.first)) + "'");
        // Names that cluster_setup_k8s declares, such as num_executors, fill its parameters; the
        // others become Spark settings there.
        call[item.first] = item.second;
    }
    return r.k8s(**call);
}

void register_functions(py::module_ m) {
    Refs r(m);
    // Reads Union from the module, so its import must come before registration.
    py::object str = pykit::builtin("str"), text_or_none = m.attr("Union")[py::make_tuple(str, py::none())];
    py::dict k8s_annotations;
    for (const char *name : {"app_name", "namespace", "executor_image", "driver_image", "master", "num_executors",
                             "executor_memory", "executor_cores", "driver_memory", "driver_cores"})
        k8s_annotations[name] = str;
    for (const char *name : {"pvc_mount_path", "pvc_claim_name", "python_path", "k8s_service_account"})
        k8s_annotations[name] = text_or_none;
    py::dict local_annotations;
    for (const char *name : {"master", "executor_memory", "driver_memory", "app_name"}) local_annotations[name] = str;

    // Can be registered before cluster_setup_k8s because it looks that function up only when
    // called.
    pykit::def(m, "cluster_setup_local", pykit::bind(r, cluster_setup_local), py::arg("master") = "local[2]",
               py::arg("executor_memory") = "2g", py::arg("driver_memory") = "2g", py::arg("app_name") = "unnamed",
               pykit::annotations(local_annotations));
    pykit::def(m, "cluster_setup_k8s", pykit::bind(r, cluster_setup_k8s), py::arg("app_name"), py::arg("namespace"),
               py::arg("executor_image"), py::arg("driver_image"), py::arg("master") = DEFAULT_MASTER,
               py::arg("num_executors") = "2", py::arg("executor_memory") = "1g", py::arg("executor_cores") = "2",
               py::arg("driver_memory") = "1g", py::arg("driver_cores") = "2", py::arg("pvc_mount_path") = py::none(),
               py::arg("pvc_claim_name") = py::none(), py::arg("python_path") = py::none(),
               py::arg("k8s_service_account") = py::none(), pykit::annotations(k8s_annotations));
}

}  // namespace

PYKIT_MODULE(cluster_setup, m) {
    pykit::import_from(m, "typing", "Union");
    for (const char *mod : {"os", "pathlib", "socket"}) pykit::import(m, mod);
    pykit::import_from(m, ".optional_dependencies", "HAVE_ZANT");
    pykit::import_from(m, ".optional_dependencies", "HAVE_PYSPARK");
    // The functions read only the WE_HAVE_ names, so rebinding HAVE_PYSPARK or HAVE_ZANT later has
    // no effect on them.
    m.attr("WE_HAVE_PYSPARK") = m.attr("HAVE_PYSPARK");
    m.attr("WE_HAVE_ZANT") = m.attr("HAVE_ZANT");
    // Without this guard, loading the module would fail where PySpark is not installed.
    if (truthy(m.attr("WE_HAVE_PYSPARK"))) pykit::import_from(m, "pyspark", "SparkConf");
    register_functions(m);
}
