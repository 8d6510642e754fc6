// quorel_ts_libs.utils.horizon_chain - `TSPipeline`, a scikit-learn Pipeline that
// keeps the column layout of a forecasting job and the horizon its steps were
// trained for, so it can forecast further ahead by feeding its own predictions
// back in, supply future values of exogenous columns, and complete pipelines
// pickled before its newer attributes existed.
//
// Design notes:
// - Module names (np, pd, ceil, pprint, check_array, previous, Score, Messages,
//   logger) are read from the module dict at each call, as Python code would.
// - The recursion calls the inherited Pipeline.predict once per trained horizon;
//   the rows fed back are joined by a native copy (GIL released) when both blocks
//   are C-contiguous float64 matrices, else by numpy's own hstack/vstack, so the
//   result is the same array either way.
// - The constructor keeps the caller's list when it already holds the normalised
//   value: scikit-learn's clone (and so GridSearchCV) requires parameters to come
//   back as the very objects that were passed in.
#include "pykit/messages.hpp"
#include "pykit/ops.hpp"
#include "pykit/numpy.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace {

using pykit::contains;
using pykit::is_instance;
using pykit::less;
using pykit::present;
using pykit::truthy;
using pykit::unpack2;

py::object slice(py::handle start, py::handle stop) {
    PyObject *s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}
py::object all() { return slice(py::none(), py::none()); }

// Attribute names interned once, so a hot call does not build a new str per
// lookup. The table belongs to the methods that use it (each holds a share), not
// to a C++ static, so the strs are released while the interpreter still runs.
class Interned {
public:
    py::handle operator()(const char *name) const {  // keyed by the literal's address
        auto it = table_->find(name);
        if (it != table_->end()) return it->second;
        PyObject *s = PyUnicode_InternFromString(name);
        if (!s) throw py::error_already_set();
        return table_->emplace(name, py::reinterpret_steal<py::object>(s)).first->second;
    }

private:
    std::shared_ptr<std::unordered_map<const char *, py::object>> table_ =
        std::make_shared<std::unordered_map<const char *, py::object>>();
};
#define N(name) n.str(#name)

// ---- joining blocks of rows ------------------------------------------------
// A C-contiguous float64 matrix of exact type ndarray: the only input the native
// copy takes; anything else goes to numpy, whose result it reproduces exactly.
bool plain_matrix(py::handle obj, py::handle ndarray) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return false;
    if (!pykit::DArray::check_(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    return a.ndim() == 2 && (a.flags() & py::array::c_style);
}

// np.vstack((a, b)) / np.hstack((a, b)) of two matrices.
struct Joiner {
    pykit::Global np;
    py::object ndarray;

    py::object rows(py::object a, py::object b) const {  // a above b
        if (plain_matrix(a, ndarray) && plain_matrix(b, ndarray)) {
            auto A = py::reinterpret_borrow<pykit::DArray>(a), B = py::reinterpret_borrow<pykit::DArray>(b);
            if (A.shape(1) == B.shape(1)) {
                const py::ssize_t na = A.size(), nb = B.size();
                pykit::DArray out({A.shape(0) + B.shape(0), A.shape(1)});
                const double *pa = A.data(), *pb = B.data();
                double *po = out.mutable_data();
                {
                    py::gil_scoped_release nogil;
                    if (na) std::memcpy(po, pa, sizeof(double) * na);
                    if (nb) std::memcpy(po + na, pb, sizeof(double) * nb);
                }
                return std::move(out);
            }
        }
        return np.get().attr("vstack")(py::make_tuple(a, b));
    }

    py::object cols(py::object a, py::object b) const {  // a left of b, row by row
        if (plain_matrix(a, ndarray) && plain_matrix(b, ndarray)) {
            auto A = py::reinterpret_borrow<pykit::DArray>(a), B = py::reinterpret_borrow<pykit::DArray>(b);
            if (A.shape(0) == B.shape(0)) {
                const py::ssize_t n = A.shape(0), ca = A.shape(1), cb = B.shape(1);
                pykit::DArray out({n, ca + cb});
                const double *pa = A.data(), *pb = B.data();
                double *po = out.mutable_data();
                {
                    py::gil_scoped_release nogil;
                    for (py::ssize_t i = 0; i < n; ++i) {
                        if (ca) std::memcpy(po, pa + i * ca, sizeof(double) * ca);
                        po += ca;
                        if (cb) std::memcpy(po, pb + i * cb, sizeof(double) * cb);
                        po += cb;
                    }
                }
                return std::move(out);
            }
        }
        return np.get().attr("hstack")(py::make_tuple(a, b));
    }
};

// ---- module names --------------------------------------------------------------
struct Names {
    pykit::Global np, pd, ceil, pprint, check_array, previous, Score, logger;
    pykit::Catalog cat;
    Interned str;
    explicit Names(py::module_ m)
        : np(m, "np"), pd(m, "pd"), ceil(m, "ceil"), pprint(m, "pprint"), check_array(m, "check_array"),
          previous(m, "previous"), Score(m, "Score"), logger(m, "logger"), cat(m) {}
};

// Python-visible method: real signature (pykit), annotations, and the name of
// its **keywords parameter.
struct MethodMaker {
    py::module_ m;
    pykit::Class &c;
    template <class F, class... Extra>
    void operator()(const char *name, py::dict annotations, const char *varkw, F &&f, const Extra &...extra) {
        py::object fn = pykit::method(m, "TSPipeline", name, std::forward<F>(f), extra...);
        if (varkw) {  // the kit names it **kwargs
            py::object code = fn.attr("__code__");
            py::list names;
            for (auto v : code.attr("co_varnames")) {
                py::object name = py::reinterpret_borrow<py::object>(v);
                names.append(std::string(py::str(name)) == "kwargs" ? py::str(varkw) : name);
            }
            fn.attr("__code__") = code.attr("replace")(py::arg("co_varnames") = py::tuple(names));
        }
        fn.attr("__annotations__") = annotations;
        c.attr(name, fn);
    }
};

const char *DOC =
    "\n    Time-series pipeline: does what the scikit-learn pipeline does, and adds\n"
    "    prediction when no further observations are given and the management of\n"
    "    future exogenous values.\n\n"
    "    Parameters\n    ----------\n"
    "    steps : list of (name, estimator) tuples\n"
    "        The steps of the pipeline, as for scikit-learn's Pipeline.\n"
    "    feature_columns : list of int, optional\n"
    "        Positions of the feature columns; -1 stands for the target columns. Default [].\n"
    "    target_columns : list of int, optional\n"
    "        Positions of the target columns. Default [].\n"
    "    prediction_horizon : int, default 1\n"
    "        The number of rows the steps predict at once (the trained horizon).\n    ";

py::list range_list(py::ssize_t n) {
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) out.append(py::int_(i));
    return out;
}

// Normalised value of a column argument; an empty list passed in stays itself.
py::object columns_or_empty(py::object value) {
    if (truthy(value)) return value;
    if (PyList_CheckExact(value.ptr())) return value;
    return py::list();
}

void build_class(py::module_ m) {
    Names n(m);
    Joiner join{pykit::Global(m, "np"), py::module_::import("numpy").attr(N(ndarray))};
    py::module_ typing = py::module_::import("typing");
    py::object np = m.attr(N(np)), pd = m.attr(N(pd));
    py::object List = typing.attr(N(List)), Tuple = typing.attr(N(Tuple)), Optional = typing.attr(N(Optional)),
               Union = typing.attr(N(Union)), Dict = typing.attr(N(Dict)), Any = typing.attr(N(Any));
    py::object ndarray = np.attr(N(ndarray)), Int = pykit::builtin("int");
    py::object ListInt = List[Int], OptArray = Optional[ndarray], OptListInt = Optional[ListInt];
    py::object NoneT = py::none();

    pykit::Class c(m, "TSPipeline", py::make_tuple(py::module_::import("sklearn.pipeline").attr(N(Pipeline))), DOC);
    pykit::ClassRef cls = c.ref();
    MethodMaker def{m, c};

    def("__init__",
        py::dict(py::arg("steps") = List[Tuple], py::arg("target_columns") = ListInt,
                 py::arg("feature_columns") = Optional[Union[py::make_tuple(ListInt, Int)]],
                 py::arg("prediction_horizon") = Int, py::arg("exogenous_state_") = OptArray,
                 py::arg("kwargs") = Dict[py::make_tuple(pykit::builtin("str"), Any)]),
        nullptr,
        [n, cls](py::object self, py::object steps, py::object target_columns, py::object feature_columns,
                 py::object prediction_horizon, py::object exogenous_state_, py::kwargs kwargs) {
            py::object targets = columns_or_empty(target_columns);
            py::object features = columns_or_empty(feature_columns);
            PyObject *minus_one = PyObject_RichCompare(features.ptr(), py::int_(-1).ptr(), Py_EQ);
            if (!minus_one) throw py::error_already_set();
            if (truthy(py::reinterpret_steal<py::object>(minus_one))) features = targets;
            self.attr(N(prediction_horizon)) = prediction_horizon;
            self.attr(N(feature_columns)) = features;
            self.attr(N(target_columns)) = targets;
            py::object tset = py::reinterpret_steal<py::object>(PySet_New(self.attr(N(target_columns)).ptr()));
            if (!tset) throw py::error_already_set();
            py::object fset = py::reinterpret_steal<py::object>(PySet_New(self.attr(N(feature_columns)).ptr()));
            if (!fset) throw py::error_already_set();
            bool endogenous = tset.equal(fset);
            if (endogenous) {
                py::object current = self.attr(N(target_columns));
                py::list renumbered = range_list(py::len(current));
                py::object t = (PyList_CheckExact(current.ptr()) && current.equal(renumbered)) ? current
                                                                                                : py::object(renumbered);
                self.attr(N(target_columns)) = t;
                py::object f = self.attr(N(feature_columns));
                if (!(PyList_CheckExact(f.ptr()) && !f.is(t) && f.equal(t)))
                    f = py::reinterpret_steal<py::object>(PySequence_List(t.ptr()));  // a copy
                self.attr(N(feature_columns)) = f;
            }
            self.attr(N(is_exogenous_pipeline_)) = py::bool_(!endogenous);
            self.attr(N(future_exogenous_cache_)) = py::none();
            self.attr(N(exogenous_state_)) = exogenous_state_;
            self.attr(N(default_exogenous_model_)) = n.previous(py::arg("default_value") = 0);
            self.attr(N(feature_columns_names)) = kwargs.attr(N(pop))("feature_columns_names", py::none());
            pykit::super(cls, self).attr(N(__init__))(steps, **kwargs);
        },
        py::arg("steps"), py::arg("target_columns"), py::arg("feature_columns") = py::none(),
        py::arg("prediction_horizon") = 1, py::arg("exogenous_state_") = py::none());

    def("__setstate__", py::dict(), nullptr,
        [n, cls](py::object self, py::object state) {
            pykit::super(cls, self).attr(N(__setstate__))(state);
            if (!present(self, "is_exogenous_pipeline_")) {
                py::object log = n.logger.get();
                log.attr(N(info))("Inferring parameters");
                py::dict params;
                try {
                    py::object targets = n.Score.get().attr(N(get_target_columns))(self);
                    params["is_exogenous_pipeline_"] = py::bool_(false);
                    params["feature_columns"] = targets;
                    params["target_columns"] = targets;
                    params["prediction_horizon"] = n.Score.get().attr(N(get_prediction_win))(self);
                } catch (py::error_already_set &) {
                    n.logger.get().attr(N(warning))("Encounter an issue inferring parameters");
                    params = py::dict();
                    params["is_exogenous_pipeline_"] = py::bool_(false);
                    params["feature_columns"] = py::list();
                    params["target_columns"] = py::list();
                    params["prediction_horizon"] = n.Score.get().attr(N(get_prediction_win))(self);
                }
                n.logger.get().attr(N(info))(n.pprint.get().attr(N(pformat))(params));
                for (auto kv : params) {
                    std::string key = py::str(kv.first);
                    if (!present(self, key.c_str())) py::setattr(self, kv.first, kv.second);
                }
            }
            if (!present(self, "exogenous_state_")) self.attr(N(exogenous_state_)) = py::none();
        },
        py::arg("state"));

    def("_get_exogenous_indices", py::dict(py::arg("return") = ListInt), nullptr, [n](py::object self) {
        py::object targets = self.attr(N(target_columns));
        py::list out;
        for (auto col : self.attr(N(feature_columns)))
            if (!contains(targets, col)) out.append(col);
        return out;
    });

    def("_get_future_exogenous",
        py::dict(py::arg("X") = OptArray, py::arg("supporting_features") = OptArray, py::arg("return") = ndarray),
        nullptr,
        [n](py::object self, py::object X, py::object supporting_features, py::object verbose,
            py::kwargs kwargs) -> py::object {
            py::object np = n.np.get();
            py::object idx = self.attr(N(_get_exogenous_indices))();
            py::ssize_t width = py::len(idx);
            py::object ph = kwargs.attr(N(pop))("ph_requested", self.attr(N(prediction_horizon)));
            py::object ph_train = self.attr(N(prediction_horizon));
            ph = n.ceil(ph / ph_train) * ph_train;
            if (!supporting_features.is_none()) {
                for (auto s : supporting_features.attr(N(shape)))
                    if (py::reinterpret_borrow<py::object>(s).equal(py::int_(0))) {
                        supporting_features = py::none();
                        break;
                    }
            }
            if (!supporting_features.is_none()) {
                supporting_features = n.check_array(supporting_features, py::arg("dtype") = np.attr(N(float64)),
                                                    py::arg("force_all_finite") = false);
                py::object shape = supporting_features.attr(N(shape));
                if (less(ph, shape[py::int_(0)])) {
                    n.logger.get().attr(N(warning))(py::str("Using the first ") + py::str(ph) +
                                                   py::str(" rows of provided future exogenous."));
                    supporting_features = supporting_features[slice(py::none(), ph)];
                }
                py::object columns = supporting_features.attr(N(shape))[py::int_(1)];
                if (!columns.equal(py::int_(width)))
                    pykit::raise(PyExc_ValueError, "Provided future exogenous value must be None or have " +
                                                       std::to_string(width) + " columns.");
            }
            py::object future = py::object(np.attr(N(nan))) * np.attr(N(ones))(py::make_tuple(ph, width));
            if (!supporting_features.is_none()) {
                py::object rows = supporting_features.attr(N(shape))[py::int_(0)];
                future[py::make_tuple(slice(py::none(), rows), all())] = supporting_features;
            }
            py::list parts;
            parts.append(self.attr(N(exogenous_state_)));
            if (!X.is_none()) parts.append(X[py::make_tuple(all(), idx)]);
            parts.append(future);
            py::object stack = np.attr(N(vstack))(parts);
            bool loud = truthy(verbose);
            if (loud)
                n.logger.get().attr(N(info))(
                    py::str("Future exogenous in: {} dtype: {}").format(future, future.attr(N(dtype))));
            py::object imputed = self.attr(N(default_exogenous_model_)).attr(N(transform))(stack);
            // The last ph rows (numpy's [-ph:] would give every row for ph == 0).
            py::object start = py::int_(py::len(imputed)) - ph;
            if (less(start, py::int_(0))) start = py::int_(0);
            py::object out = imputed[py::make_tuple(slice(start, py::none()), all())];
            self.attr(N(future_exogenous_cache_)) = out;
            if (loud)
                n.logger.get().attr(N(info))(
                    py::str("Future exogenous out: {} dtype: {}").format(out, out.attr(N(dtype))));
            return out;
        },
        py::arg("X"), py::arg("supporting_features"), py::arg("verbose") = false);

    def("_save_exogenous_state", py::dict(py::arg("X") = ndarray, py::arg("return") = NoneT), nullptr,
        [n](py::object self, py::object X) {
            py::object np = n.np.get();
            py::object idx = self.attr(N(_get_exogenous_indices))();
            auto nan_count = [&np, &n](py::object a) { return np.attr(N(count_nonzero))(np.attr(N(isnan))(a)); };
            py::object W;
            if (less(py::int_(0), nan_count(X[py::make_tuple(py::int_(-1), idx)]))) {
                W = self.attr(N(default_exogenous_model_)).attr(N(transform))(X[py::make_tuple(all(), idx)]);
                if (less(py::int_(0), nan_count(W[py::make_tuple(py::int_(-1), all())])))
                    pykit::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
            } else {
                W = X[py::make_tuple(all(), idx)];
            }
            self.attr(N(exogenous_state_)) = W[py::make_tuple(py::int_(-1), all())];
        },
        py::arg("X"));

    def("_adjust_indices",
        py::dict(py::arg("target_columns") = OptListInt, py::arg("feature_columns") = OptListInt,
                 py::arg("return") = NoneT),
        nullptr,
        [n](py::object self, py::object target_columns, py::object feature_columns) {
            if (target_columns.is_none()) target_columns = py::list();
            if (feature_columns.is_none()) feature_columns = py::list();
            if (truthy(self.attr(N(is_exogenous_pipeline_))))
                pykit::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
            self.attr(N(target_columns)) = target_columns;
            self.attr(N(feature_columns)) = feature_columns;
            for (auto pair : self.attr(N(steps))) {
                auto [name, step] = unpack2(pair);
                if (!present(step, "_adjust_indices")) continue;
                py::object method = step.attr(N(_adjust_indices));
                if (PyCallable_Check(method.ptr()))
                    method(py::arg("target_columns") = target_columns, py::arg("feature_columns") = feature_columns);
            }
        },
        py::arg("target_columns") = py::none(), py::arg("feature_columns") = py::none());

    def("_remove_exogenous_features", py::dict(py::arg("X") = OptArray, py::arg("return") = OptArray), nullptr,
        [n](py::object self, py::object X) -> py::object {
            if (X.is_none()) return X;
            return X[py::make_tuple(all(), self.attr(N(target_columns)))];
        },
        py::arg("X"));

    def("_remove_unused_features",
        py::dict(py::arg("X") = Optional[Union[py::make_tuple(ndarray, pd.attr(N(DataFrame)))]]), nullptr,
        [n](py::object self, py::object X) -> py::object {
            if (is_instance(X, n.pd.get().attr(N(DataFrame))) && present(self, "feature_columns_names")) {
                py::object names = self.attr(N(feature_columns_names));
                if (less(py::int_(py::len(names)), X.attr(N(shape))[py::int_(1)])) return X[names];
            }
            return X;
        },
        py::arg("X"));

    def("fit",
        py::dict(py::arg("X") = OptArray, py::arg("y") = OptArray),
        "fit_params",
        [n, cls](py::object self, py::object X, py::object y, py::kwargs fit_params) {
            if (!is_instance(X, n.np.get().attr(N(ndarray)))) n.cat.raise(PyExc_ValueError, "QUORELTSLIBS0019E");
            py::object width = X.attr(N(shape))[py::int_(1)];
            py::object names = self.attr(N(feature_columns_names));
            if (names.is_none() || !py::int_(py::len(names)).equal(width)) {
                py::list generated;
                for (py::ssize_t i = 0, w = width.cast<py::ssize_t>(); i < w; ++i) generated.append(py::str(std::to_string(i)));
                self.attr(N(feature_columns_names)) = generated;
            }
            if (truthy(self.attr(N(is_exogenous_pipeline_)))) {
                self.attr(N(_save_exogenous_state))(X);
            } else {
                X = self.attr(N(_remove_exogenous_features))(X);
                self.attr(N(_adjust_indices))(self.attr(N(target_columns)), self.attr(N(feature_columns)));
            }
            return pykit::super(cls, self).attr(N(fit))(X, py::arg("y") = y, **fit_params);
        },
        py::arg("X") = py::none(), py::arg("y") = py::none());

    def("predict",
        py::dict(py::arg("X") = Optional[Union[py::make_tuple(ndarray, pd.attr(N(DataFrame)))]],
                 py::arg("predict_params") = Dict[py::make_tuple(pykit::builtin("str"), Any)],
                 py::arg("return") = ndarray),
        "predict_params",
        [n, cls, join](py::object self, py::object X, py::kwargs predict_params) -> py::object {
            X = self.attr(N(_remove_unused_features))(X);
            if (is_instance(X, n.pd.get().attr(N(DataFrame)))) X = X.attr(N(to_numpy))();
            bool exogenous = truthy(self.attr(N(is_exogenous_pipeline_)));
            if (!X.is_none()) {
                py::int_ w = X.attr(N(shape))[py::int_(1)];
                py::int_ n_features(py::len(self.attr(N(feature_columns))));
                if (!present(self, "feature_columns_names")) {
                    if (!w.equal(n_features)) n.cat.raise(PyExc_ValueError, "QUORELTSLIBS0105E", n_features, w);
                } else if (!w.equal(n_features)) {
                    py::int_ n_names(py::len(self.attr(N(feature_columns_names))));
                    if (!w.equal(n_names)) {
                        if (exogenous) n.cat.raise(PyExc_ValueError, "QUORELTSLIBS0105E", n_features, w);
                        n.cat.raise(PyExc_ValueError, "QUORELTSLIBS0107E",
                                    py::int_(py::len(self.attr(N(target_columns)))), n_names, w);
                    }
                }
            }
            if (!exogenous) X = self.attr(N(_remove_exogenous_features))(X);
            py::object ph_train = self.attr(N(prediction_horizon));
            py::object ph = predict_params.attr(N(pop))("forecast_window", self.attr(N(prediction_horizon)));
            if (ph.is_none()) ph = self.attr(N(prediction_horizon));
            if (!PyLong_Check(ph.ptr()) || less(ph, py::int_(1))) n.cat.raise(PyExc_ValueError, "QUORELTSLIBS0106E");
            py::object future = predict_params.attr(N(pop))("supporting_features", py::none());
            py::object observations = X.is_none() ? py::int_(0) : py::object(X.attr(N(shape))[py::int_(0)]);

            if (!future.is_none()) {
                if (exogenous) {
                    py::object e = self.attr(N(steps))[py::int_(-1)][py::int_(1)];
                    if (truthy(e)) {
                        std::string type_name = py::str(py::type::handle_of(e).attr(N(__name__)));
                        if (type_name.find("Ensembler") != std::string::npos &&
                            !truthy(e.attr(N(is_future_exogenous_pipeline_))))
                            n.cat.log_warning("QUORELTSLIBS0010W");
                    }
                } else {
                    n.cat.log_warning("QUORELTSLIBS0011W");
                }
            }
            if (exogenous) {
                py::object v = predict_params.attr(N(pop))("verbose", false);
                future = self.attr(N(_get_future_exogenous))(X, future, py::arg("verbose") = v,
                                                           py::arg("ph_requested") = ph);
                predict_params["supporting_features"] = future;
            }

            py::object base_predict = pykit::super(cls, self).attr(N(predict));
            if (less(ph, ph_train)) return base_predict(X, **predict_params)[slice(py::none(), ph)];
            if (!less(ph_train, ph)) return base_predict(X, **predict_params);

            const long k = n.ceil(ph / ph_train).cast<long>();
            py::object rows = slice(observations, observations + ph);
            if (!future.is_none()) {
                predict_params.attr(N(pop))("supporting_features", py::none());
                for (long i = 0; i < k; ++i) {
                    py::object start = ph_train * py::int_(i);
                    py::object block = future[py::make_tuple(slice(start, start + ph_train), all())];
                    py::object predictions = base_predict(X, py::arg("supporting_features") = block, **predict_params);
                    py::object holder = join.cols(predictions, block);
                    X = X.is_none() ? holder : join.rows(X, holder);
                }
                py::int_ T(py::len(n.Score.get().attr(N(get_target_columns))(self)));
                return X[py::make_tuple(rows, slice(py::none(), T))];
            }
            for (long i = 0; i < k; ++i) {
                py::object predictions = base_predict(X, **predict_params);
                X = X.is_none() ? predictions : join.rows(X, predictions);
            }
            return X[rows];
        },
        py::arg("X") = py::none());

    c.finish();
}

}  // namespace

PYKIT_MODULE(horizon_chain, m) {
    m.attr("logging") = py::module_::import("logging");
    m.attr("pprint") = py::module_::import("pprint");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Tuple", "Optional", "Union", "Dict", "Any"}) m.attr(name) = typing.attr(name);
    m.attr("ceil") = py::module_::import("math").attr("ceil");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("Pipeline") = py::module_::import("sklearn.pipeline").attr("Pipeline");
    m.attr("check_array") = py::module_::import("sklearn.utils.validation").attr("check_array");
    m.attr("previous") = py::module_::import("quorel_ts_libs.transforms.imputers").attr("previous");
    m.attr("Score") = py::module_::import("quorel_ts_libs.utils.score").attr("Score");
    m.attr("Messages") = py::module_::import("quorel_ts_libs.utils.messages.messages").attr("Messages");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    build_class(m);
}
