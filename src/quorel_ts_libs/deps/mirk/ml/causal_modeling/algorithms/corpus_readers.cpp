// quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.corpus_readers - the
// event datasets of causal modelling: `Data`, one event sequence (time stamps and
// event ids, on the time-series library's `tes`) with its variable and event-type
// names and its conversions; `Dataset`, records under keys; and the five loaders,
// each reading one bz2-compressed pickle under a root folder.
//
// Design notes:
// - Module names (bz2, pickle, os, np, pd, time_series, tes, Data) are read from
//   the module dict at each call, as Python code would.
// - The loaders differ only in their file, in how the unpickled object becomes the
//   list of raw records, and in the keys of the time stamps and event ids: one
//   table of five specs drives them all.
// - A record with a single event squeezes to a 0-d array; it is kept as one row
//   (a 0-d array put into an empty frame would give no row at all).
// - Scaled time stamps within rounding error of a whole number are taken as that
//   number before the int64 cast (1.001 s * 1000 is 1000.9999999999999); every
//   other fraction is truncated toward zero.
#include "pykit/files.hpp"
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using pykit::truthy;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global bz2 = global("bz2"), pickle = global("pickle"), os = global("os"), np = global("np"),
                  pd = global("pd"), time_series = global("time_series"), tes = global("tes"),
                  Data = global("Data");
    py::str datadict = name("_datadict"), dataset_dict = name("_dataset_dict"), keys = name("keys");
};

const char *TRUST =
    "\n    The file is unpickled, which can run code named in it: load only files\n"
    "    that come from a trusted source.\n    ";

// ---- Data ----------------------------------------------------------------------------------
void data_init(const Refs &r, py::object self) {  // the initialiser after tes's, not tes's own
    py::handle super_type(reinterpret_cast<PyObject *>(&PySuper_Type));
    super_type(r.tes.get(), self).attr("__init__")();
}

// The three name entries of _datadict: a setter and a getter per key.
struct NameEntry {
    Refs r;
    const char *key;
};
py::object set_entry(const NameEntry &n, py::object self, py::object value) {
    self.attr(n.r.datadict)[py::str(n.key)] = value;
    return py::none();
}
py::object get_entry(const NameEntry &n, py::object self) {
    return self.attr(n.r.datadict)[py::str(n.key)];
}

py::object flat(const Refs &r, py::object values) {  // values.squeeze(), at least one axis
    py::object out = values.attr("squeeze")();
    py::object ndim = pykit::lookup(out, "ndim");
    if (ndim && ndim.equal(py::int_(0))) out = r.np.get().attr("atleast_1d")(out);
    return out;
}

py::object to_dataframe(const Refs &r, py::object self, py::object ts_column, py::object value_column) {
    py::object frame = r.pd.get().attr("DataFrame")();
    frame[ts_column] = flat(r, self.attr("get_ts")());
    frame[value_column] = flat(r, self.attr("get_eid")());
    return frame;
}

py::object to_array(const Refs &r, py::object self) {
    return self.attr("to_dataframe")().attr("to_numpy")(py::arg("dtype") = pykit::builtin("object"));
}

py::tuple to_array_tuple(const Refs &r, py::object self) {
    py::object a = self.attr("to_array")();
    py::object all = pykit::slice(py::none(), py::none());
    return py::make_tuple(a[py::make_tuple(all, 0)], a[py::make_tuple(all, 1)]);
}

py::object to_tes(const Refs &r, py::object self, py::object ts_column, py::object value_column) {
    py::object frame = self.attr("to_dataframe")(ts_column, value_column);
    py::object seq = r.tes.get()();
    seq.attr("set_ts")(frame[ts_column].attr("to_numpy")());
    seq.attr("set_eid")(frame[value_column].attr("to_numpy")());
    return seq;
}

// Floating stamps within a few ulps of a whole number become that number, so the
// int64 cast that follows truncates only true fractions.  Infinite stamps are left
// for the cast to refuse, without a warning of ours on the way (inf - inf).
py::object snap_whole(const Refs &r, py::object column) {
    if (!py::str(column.attr("dtype").attr("kind")).equal(py::str("f"))) return column;
    py::object np = r.np.get(), v = column.attr("to_numpy")(), whole = np.attr("rint")(v), near;
    py::object tol = np.attr("abs")(v) * py::float_(4 * 2.220446049250313e-16);
    pykit::with_(np.attr("errstate")(py::arg("invalid") = "ignore"),
                 [&](py::object) { near = np.attr("less_equal")(np.attr("abs")(v - whole), tol); });
    return column.attr("where")(np.attr("logical_not")(near), whole);
}

py::object to_timeseries(const Refs &r, py::object self, py::object ts_column, py::object value_column,
                         py::object scaling_factor) {
    if (scaling_factor.is_none()) scaling_factor = self.attr("to_timeseries_scaling_factor")(ts_column, value_column);
    py::object frame = self.attr("to_dataframe")(ts_column, value_column);
    py::object copy = frame.attr("copy")();
    py::object scale = py::module_::import("functools").attr("partial")(py::module_::import("operator").attr("mul"),
                                                                         scaling_factor);  // factor * stamp
    copy[ts_column] = snap_whole(r, copy[ts_column].attr("apply")(scale));
    py::dict cast;
    cast[ts_column] = "int64";
    copy = copy.attr("astype")(py::arg("dtype") = cast);
    return r.time_series(copy, py::arg("ts_column") = ts_column, py::arg("value_column") = value_column);
}

py::int_ scaling_factor(const Refs &r, py::object self, py::object ts_column, py::object value_column) {
    return py::int_(1000);
}

void register_data(py::module_ m, const Refs &r) {
    pykit::Class c(m, "Data", py::make_tuple(m.attr("tes")));
    c.def("__init__", pykit::bind(r, data_init));
    for (const char *key : {"variable_names", "feature_names_dict", "event_type_names"}) {
        std::string setter = std::string("set_") + key, getter = std::string("get_") + key;
        c.def(setter.c_str(), pykit::bind(NameEntry{r, key}, set_entry), py::arg(key));
        c.def(getter.c_str(), pykit::bind(NameEntry{r, key}, get_entry));
    }
    c.def("to_dataframe", pykit::bind(r, to_dataframe), py::arg("ts_column") = "timestamp",
          py::arg("value_column") = "value");
    c.def("to_array", pykit::bind(r, to_array));
    c.def("to_array_tuple", pykit::bind(r, to_array_tuple));
    c.def("to_timestamped_event_sequence", pykit::bind(r, to_tes), py::arg("ts_column") = "timestamp",
          py::arg("value_column") = "value");
    c.def("to_timeseries", pykit::bind(r, to_timeseries), py::arg("ts_column") = "timestamp",
          py::arg("value_column") = "value", py::arg("scaling_factor") = py::none());
    c.def("to_timeseries_scaling_factor", pykit::bind(r, scaling_factor), py::arg("ts_column") = "timestamp",
          py::arg("value_column") = "value");
    c.finish();
}

// ---- Dataset -------------------------------------------------------------------------------
void dataset_init(const Refs &r, py::object self) {
    self.attr(r.dataset_dict) = py::dict();
    self.attr(r.keys) = py::list();
}
void dataset_setitem(const Refs &r, py::object self, py::object key, py::object data) {
    self.attr(r.dataset_dict)[key] = data;  // an unhashable key fails here, before keys grows
    self.attr(r.keys).attr("append")(key);
}
py::object dataset_getitem(const Refs &r, py::object self, py::object key) { return self.attr(r.dataset_dict)[key]; }
py::object get_keys(const Refs &r, py::object self) { return self.attr(r.keys); }
py::int_ get_size(const Refs &r, py::object self) { return py::int_(py::len(self.attr(r.keys))); }

void register_dataset(py::module_ m, const Refs &r) {
    pykit::Class c(m, "Dataset", py::make_tuple(pykit::builtin("object")));
    c.def("__init__", pykit::bind(r, dataset_init));
    c.def("__setitem__", pykit::bind(r, dataset_setitem), py::arg("key"), py::arg("data"));
    c.def("__getitem__", pykit::bind(r, dataset_getitem), py::arg("key"));
    c.def("get_keys", pykit::bind(r, get_keys));
    c.def("get_size", pykit::bind(r, get_size));
    c.finish();
}

// ---- the loaders ---------------------------------------------------------------------------
enum class Layout { List, Record, EventTable };

// An event dataset file and the loader class that reads it: the class's name, the
// file's name under the root folder, how its records are laid out.
struct DatasetFile {
    const char *cls, *file;
    Layout layout;
    std::vector<const char *> ts, eid;  // keys leading to the time stamps and to the event ids
};

const std::vector<DatasetFile> &dataset_files() {
    static const std::vector<DatasetFile> all = {
        {"Sparse5Dataset", "Sparse5.pickle.bz2", Layout::List, {"ts"}, {"et"}},
        {"Dense10Dataset", "Dense10.pickle.bz2", Layout::Record, {"temporalEvents", "ts"}, {"temporalEvents", "etype"}},
        {"CloudDataset", "cloud.pickle.bz2", Layout::Record, {"timestamp"}, {"eventtypes"}},
        {"MorvalenDataset", "data_Morvalen.pickle.bz2", Layout::EventTable, {"timestamps"}, {"eventtypes"}},
        {"Morvalen4KSubsetDataset", "Morvalen_4K_subset.pickle.bz2", Layout::Record, {"timestamps"}, {"event_types"}},
    };
    return all;
}

struct Loader {
    Refs r;
    const DatasetFile *source;
    pykit::ClassRef cls;
};

py::object field(py::object raw, const std::vector<const char *> &path) {
    for (const char *key : path) raw = raw[py::str(key)];
    return raw;
}

// One object unpickled from the bz2 file; every error of the opening, the
// decompression and the unpickling reaches the caller as raised.  What reading
// could block on or never finish (a named pipe, a socket, a character device) is
// refused before it is opened.
py::object read_pickle(const Refs &r, py::object fpath) {
    pykit::refuse_unending_file(r.os.get(), fpath);
    py::object obj;
    pykit::with_(r.bz2.get().attr("open")(fpath), [&](py::object f) { obj = r.pickle.get().attr("load")(f); });
    return obj;
}

// The event table filtered into one raw record: router events with a cause, inside
// the first half of 2015, of event ids seen more than 10 times there.
py::dict event_table_record(const Refs &r, py::object table) {
    py::object pd = r.pd.get(), np = r.np.get();
    py::object df = table.attr("drop_duplicates")().attr("sort_values")(py::arg("by") = "FIRSTOCCURRENCE");
    py::object tstart = pd.attr("to_datetime")("2015-01-01").attr("timestamp")();
    py::object tend = pd.attr("to_datetime")("2015-07-01").attr("timestamp")();
    py::object occurrence = df["FIRSTOCCURRENCE"], seconds = occurrence / py::int_(1000);
    py::object mask = df["ENTITYTYPE"].attr("eq")("Router") & df["QRLXCAUSETYPE"].attr("ne")(0) &
                      seconds.attr("ge")(tstart) & seconds.attr("le")(tend);
    df = df.attr("loc")[py::make_tuple(mask, pykit::slice(py::none(), py::none()))]
             .attr("reset_index")(py::arg("drop") = true);
    py::object counts = df["EVENTID"].attr("value_counts")();
    const int n_min = 10;
    py::object rare = counts.attr("index")[counts.attr("le")(n_min).attr("to_numpy")()];
    py::set delete_event_types(rare);
    py::list ids = df["EVENTID"].attr("tolist")();
    py::list keep(py::len(ids));
    for (size_t i = 0; i < py::len(ids); ++i) {
        int found = PySet_Contains(delete_event_types.ptr(), PyList_GET_ITEM(ids.ptr(), i));
        if (found < 0) throw py::error_already_set();
        PyList_SET_ITEM(keep.ptr(), i, py::bool_(!found).release().ptr());
    }
    df = df.attr("loc")[np.attr("array")(keep, py::arg("dtype") = pykit::builtin("bool"))]
             .attr("reset_index")(py::arg("drop") = true);
    py::dict record;
    occurrence = df["FIRSTOCCURRENCE"];
    record["timestamps"] = np.attr("array")(occurrence / py::float_(1000.0));
    record["eventtypes"] = np.attr("array")(df["EVENTID"]);
    record["dataframe"] = df;
    return record;
}

void loader_init(const Loader &l, py::object self, py::object root) {
    const Refs &r = l.r;
    pykit::super(l.cls, self).attr("__init__")();
    py::object fpath = r.os.get().attr("path").attr("join")(root, l.source->file);
    py::object obj = read_pickle(r, fpath), raw_list, size;
    if (l.source->layout == Layout::List) {
        size = py::int_(py::len(obj));
        raw_list = obj;
    } else {
        py::object record = l.source->layout == Layout::EventTable ? event_table_record(r, obj) : obj;
        raw_list = py::list();
        raw_list.attr("append")(record);
        size = py::int_(1);
    }
    self.attr("raw_data_list") = raw_list;
    self.attr("size") = size;
    self.attr("_populate")();
}

void populate(const Loader &l, py::object self) {
    const Refs &r = l.r;
    long key = 0;
    for (py::handle item : self.attr("raw_data_list")) {
        py::object raw = py::reinterpret_borrow<py::object>(item);
        py::object data = r.Data.get()();
        py::object names = py::reinterpret_steal<py::object>(PySet_New(field(raw, l.source->eid).ptr()));
        if (!names) throw py::error_already_set();
        py::list sorted = pykit::new_list(names);
        if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
        data.attr("set_event_type_names")(sorted);
        data.attr("set_variable_names")(sorted);
        data.attr("set_ts")(field(raw, l.source->ts));
        data.attr("set_eid")(field(raw, l.source->eid));
        if (PyObject_SetItem(self.ptr(), py::int_(key++).ptr(), data.ptr()) < 0) throw py::error_already_set();
    }
}

void register_loaders(py::module_ m, const Refs &r) {
    for (const DatasetFile &source : dataset_files()) {
        std::string doc = std::string("\n    Event dataset read from \"") + source.file + "\" under the root folder.\n";
        doc += TRUST;
        pykit::Class c(m, source.cls, py::make_tuple(m.attr("Dataset")), doc.c_str());
        Loader l{r, &source, c.ref()};
        c.def("__init__", pykit::bind(l, loader_init), py::arg("root"));
        c.def("_populate", pykit::bind(l, populate));
        c.finish();
    }
}

}  // namespace

PYKIT_MODULE(corpus_readers, m) {
    for (const char *mod : {"bz2", "pickle", "os"}) pykit::import(m, mod);
    pykit::import(m, "numpy", "np");
    pykit::import(m, "pandas", "pd");
    pykit::import_from(m, "quorel_ts_libs.deps.mirk.time_series", "time_series");
    pykit::import_from(m, "quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.datamodel", "tes");
    Refs r(m);
    register_data(m, r);
    register_dataset(m, r);
    register_loaders(m, r);
}
