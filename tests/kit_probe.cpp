// kit_probe: a test-only module with one example per feature of the native kit
// (tests/test_pykit.py).  Not part of the package.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"
#include "pykit/numpy.hpp"
#include "pykit/files.hpp"
#include <pybind11/complex.h>
#include <complex>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace py = pybind11;
using pykit::DArray;

// The exception class is given as module and name strings. The {name} field is filled by the
// keyword that transform passes along when it raises.
static const pykit::Error E_NOT_FITTED{"sklearn.exceptions", "NotFittedError",
    "This {name} instance is not fitted yet. Call 'fit' with appropriate "
    "arguments before using this estimator."};
// The !r conversion shows the repr of the value. fit passes the factor attribute itself and not
// the double cast from it, so the message shows what the caller stored.
static const pykit::Error E_BAD_FACTOR{"builtins", "ValueError", "factor must be finite, got {value!r}"};

static const char *COV_DOC = "\n    Computes covariance.\n    Parameters:\n    -----------\n"
                             "    x : array-like\n    y : array-like\n    ddof : int\n    ";

// Two scikit-learn subclasses. State lives in Python attributes, not in C++ members: factor is the
// parameter, and the presence of scale_ is what marks a Rescaler as fitted.
static void add_estimators(py::module_ &m) {
    py::module_ base = py::module_::import("sklearn.base");
    py::object log = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));

    // The mixin stands before BaseEstimator, the order scikit-learn expects, because Python's
    // method resolution goes through the bases from left to right.
    pykit::Class sc(m, "Rescaler",
        py::make_tuple(base.attr("TransformerMixin"), base.attr("BaseEstimator")),
        "Multiplies X by factor.");
    sc.def("__init__", [](py::object self, py::object factor) {
          self.attr("factor") = factor;  // stored unchanged: clone() checks identity
      }, py::arg("factor") = 2.0)
      .def("fit", [log](py::object self, py::object X, py::object y) {
          // The factor is cast and tested before X is looked at, so a bad factor is reported ahead
          // of a bad X. scale_ is written after both checks, so a refused fit leaves an earlier
          // scale_ as it was.
          double f = self.attr("factor").cast<double>();
          if (!std::isfinite(f)) pykit::raise(E_BAD_FACTOR, py::arg("value") = self.attr("factor"));
          self.attr("_validate_data")(X);
          self.attr("scale_") = f;
          // The %s and its value are handed to logging separately, which builds the text when a
          // record is actually emitted.
          log.attr("info")("Rescaler fitted, factor=%s", f);
          return self;
      }, py::arg("X"), py::arg("y") = py::none(), py::doc("Validate X and store scale_."))
      .def("transform", [](py::object self, py::object X) {
          // This test stands before X is validated, so an unfitted instance reports that state
          // whatever X is. The test is for presence, so a stored scale_ of 0.0 counts as fitted.
          if (!pykit::lookup(self, "scale_")) pykit::raise(E_NOT_FITTED, py::arg("name") = "Rescaler");
          // With reset=False, X is checked against the number of features recorded by fit. Without
          // it the call would record X's own features, and a wrong width would go through.
          DArray a = pykit::as_f64(self.attr("_validate_data")(X, py::arg("reset") = false));
          const double f = self.attr("scale_").cast<double>();
          // Zero is finite, so fit accepts it. Here it brings a warning and the multiplication
          // still runs.
          if (f == 0.0) pykit::warn(PyExc_UserWarning, "factor is 0", 2);
          // The result takes the shape of a, whatever its number of dimensions. The loop below
          // then walks both as flat buffers, which relies on a being in C order as out is.
          py::array_t<double> out(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
          // Both pointers are taken while the GIL is still held, since mutable_data() checks the
          // array's writeable flag and may throw. After that the loop needs nothing from Python.
          const double *src = a.data();
          double *dst = out.mutable_data();
          {
              // Only raw doubles are touched while the GIL is released. The enclosing braces take
              // it back before out is returned, because handling a Python object needs it.
              py::gil_scoped_release nogil;
              for (py::ssize_t i = 0, n = a.size(); i < n; ++i) dst[i] = src[i] * f;
          }
          return out;
      }, py::arg("X"))
      .def("scale", [](py::object self, py::object x) { return x; }, py::arg("x"));
    sc.finish();

    pykit::Class pc(m, "Pipe", py::make_tuple(py::module_::import("sklearn.pipeline").attr("Pipeline")));
    // The reference is taken before finish() because the method bodies that capture it are defined
    // first. super() needs the class that defines the method: with type(self) instead, a subclass
    // of Pipe would find Pipe's method again and recurse without end.
    pykit::ClassRef cls = pc.ref();
    pc.def("__init__", [cls](py::object self, py::object steps, py::object memory,
                             py::object verbose, py::object window) {
          // window is held back from the parent, whose constructor does not take it, and stored
          // separately under its own name so that get_params() and clone() can read it.
          pykit::super(cls, self).attr("__init__")(steps, py::arg("memory") = memory,
                                                   py::arg("verbose") = verbose);
          self.attr("window") = window;
      }, py::arg("steps"), py::kw_only(), py::arg("memory") = py::none(),
         py::arg("verbose") = false, py::arg("window") = -1)
      .def("fit", [cls](py::object self, py::object X, py::object y, py::kwargs fit_params) {
          // The row count is stored before the parent fits, so it is there even when that fit
          // fails. An X without a length raises here, before any step of the pipeline has run.
          self.attr("n_rows_") = py::len(X);
          return pykit::super(cls, self).attr("fit")(X, y, **fit_params);
      }, py::arg("X"), py::arg("y") = py::none())
      .def("__setstate__", [cls](py::object self, py::object state) {
          // The parent restores the state first, since only then can the lookup tell whether the
          // pickle carried window. A stored window is kept, and the fallback of -1 equals the
          // default in __init__.
          pykit::super(cls, self).attr("__setstate__")(state);
          if (!pykit::lookup(self, "window")) self.attr("window") = -1;  // older pickles
      }, py::arg("state"));
    pc.finish();
}

static void add_functions(py::module_ &m) {
    // Two passes: the means, then the products of the deviations. For x = [1, 2, 3] and y = [2, 4,
    // 6] the means are 2 and 4, the products add up to 2 + 0 + 2 = 4, and with ddof 1 the result
    // is 4 / 2 = 2.
    pykit::def(m, "covariance", [](py::object x, py::object y, py::object ddof) {
        DArray a = pykit::as_f64(x), b = pykit::as_f64(y);
        const py::ssize_t n = a.size();
        double ma = 0, mb = 0, s = 0;
        for (py::ssize_t i = 0; i < n; ++i) { ma += a.data()[i]; mb += b.data()[i]; }
        ma /= n; mb /= n;
        for (py::ssize_t i = 0; i < n; ++i) s += (a.data()[i] - ma) * (b.data()[i] - mb);
        // The divisor is a double, so a single value with ddof 1 gives 0.0 / 0.0, a NaN and no
        // exception. A fractional ddof works too.
        return s / (n - ddof.cast<double>());
    }, py::arg("x"), py::arg("y"), py::arg("ddof") = 1, py::doc(COV_DOC));

    py::list bins;  // mutable defaults behave as in Python: one shared object
    py::dict options;
    // The module publishes the very objects used as defaults below, so a caller can compare them
    // by identity with what describe returns.
    m.attr("DEFAULT_BINS") = bins;
    m.attr("DEFAULT_OPTIONS") = options;
    // The append changes the default list itself: describe(1) followed by describe(2) returns bins
    // holding [1, 2] the second time. A list passed by the caller is changed in the same way.
    pykit::def(m, "describe", [](py::object x, py::list bins, py::object options) {
        bins.append(x);
        return py::make_tuple(bins, options);
    }, py::arg("x"), py::arg("bins") = bins, py::kw_only(), py::arg("options") = options);

    // Name, signature and docstring are fixed once here, and EM_score_parameter supplies a body
    // for each function it makes. The <locals> form is how Python writes the qualified name of a
    // function defined inside another.
    pykit::Maker em_score(m, "EM_score_parameter.<locals>.EM_score", py::arg("y_true"),
                          py::arg("y_pred"), py::doc("Negative mean |error|**alpha."));
    pykit::def(m, "EM_score_parameter", [em_score](double alpha) {
        // A fresh counter for each call of EM_score_parameter, so two scorers count separately. It
        // sits behind a shared_ptr because the lambda's captures are const, while the long they
        // point to can still be incremented.
        auto calls = std::make_shared<long>(0);
        return em_score([alpha, calls](py::object y_true, py::object y_pred) {
            // With alpha 2, y_true [1, 2] and y_pred [1, 4] the powers add up to 0 + 4, so the
            // first call returns (-2.0, 1). The minus sign makes a smaller error a larger score.
            DArray t = pykit::as_f64(y_true), p = pykit::as_f64(y_pred);
            double s = 0;
            for (py::ssize_t i = 0; i < t.size(); ++i) s += std::pow(std::abs(t.data()[i] - p.data()[i]), alpha);
            ++*calls;
            return py::make_tuple(-s / t.size(), *calls);
        });
    }, py::arg("alpha") = 1.0);

    pykit::def(m, "exp_decay", [](py::object x, py::object a, py::object b, py::object c) {
        DArray xs = pykit::as_f64(x);
        const double A = a.cast<double>(), B = b.cast<double>(), C = c.cast<double>();
        // Made from a count alone, so the result has one dimension whatever the shape of x: an
        // input of shape (2, 3) would give 6 values.
        py::array_t<double> out(xs.size());
        for (py::ssize_t i = 0; i < xs.size(); ++i) out.mutable_data()[i] = A * std::exp(-B * xs.data()[i]) + C;
        return out;
    }, py::arg("x"), py::arg("a"), py::arg("b"), py::arg("c"));

    pykit::Class k(m, "Kernel", py::make_tuple(pykit::builtin("object")), "Gaussian kernel.");
    k.attr("DEFAULT_BANDWIDTH", py::float_(1.0))
        .def("__init__", [](py::object self, py::object bandwidth) {
            self.attr("bandwidth") = bandwidth;
        }, py::arg("bandwidth") = 1.0)
        .def_static("gaussian", [](double u) { return std::exp(-0.5 * u * u) / std::sqrt(2 * M_PI); },
                    py::arg("u"))
        .def_classmethod("from_data", [](py::object cls, py::object data) {
            // cls is the class the call was made on, so a subclass gets an instance of itself
            // back.
            DArray a = pykit::as_f64(data);
            double mu = 0, v = 0;
            for (py::ssize_t i = 0; i < a.size(); ++i) mu += a.data()[i];
            mu /= a.size();
            for (py::ssize_t i = 0; i < a.size(); ++i) v += (a.data()[i] - mu) * (a.data()[i] - mu);
            // The rule of thumb 1.06 * s * n^(-1/5), with s the sample standard deviation. For [1,
            // 2, 3, 4, 5] the squares add up to 10, s = sqrt(10 / 4) = 1.581 and the bandwidth is
            // about 1.215. One value gives 0 / 0, a NaN bandwidth, so at least two are needed.
            return cls(1.06 * std::sqrt(v / (a.size() - 1)) * std::pow(a.size(), -0.2));
        }, py::arg("data"))
        .def_property_readonly("variance", [](py::object self) {
            return py::float_(std::pow(self.attr("bandwidth").cast<double>(), 2));
        }, py::doc("bandwidth ** 2, computed on each read."));
    k.finish();

    py::module_ abc = py::module_::import("abc");
    // Makes AbstractPlain and AbstractABC with the same abstract __init__. abstractmethod merely
    // marks a function; it is ABCMeta that makes Python refuse instances, so the two classes
    // differ in whether they can be created.
    for (const char *meta : {"type", "ABCMeta"}) {
        std::string name = std::string("Abstract") + (meta[0] == 't' ? "Plain" : "ABC");
        pykit::Class a(m, name.c_str(), py::make_tuple(pykit::builtin("object")));
        a.def("__init__", [](py::object self, py::object x) { self.attr("x") = x; }, py::arg("x"))
            .decorate("__init__", abc.attr("abstractmethod"));
        // Stands for the keywords of a class statement. It stays empty in the "type" round, which
        // leaves the metaclass to follow from the base.
        py::dict kw;
        if (meta[0] == 'A') kw["metaclass"] = abc.attr("ABCMeta");
        a.finish(kw);
    }

    pykit::def(m, "checked_sqrt", [](double x) {
        // NaN fails this condition as well, since x >= 0 is false for it. std::to_string writes
        // six decimals, so -1 appears as -1.000000.
        PYKIT_ASSERT(x >= 0, "x must be >= 0, got " + std::to_string(x));
        return std::sqrt(x);
    }, py::arg("x"));
    pykit::def(m, "checked_positive", [](double x) {
        PYKIT_ASSERT_BARE(x > 0);
        return x;
    }, py::arg("x"));
    m.def("_asserts_enabled", [] { return pykit::detail::asserts; });

    pykit::def(m, "train", [](std::string name, py::object fit, bool from_e) {
        try {
            return fit();
        } catch (py::error_already_set &e) {
            // Subclasses of ValueError, such as UnicodeDecodeError, match too. Anything else
            // leaves through the bare throw, which passes on the caught exception unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            pykit::raise_chained(e, PyExc_Exception, "Error while training " + name, from_e);
        }
    }, py::arg("name"), py::arg("fit"), py::arg("from_e") = false);

    m.attr("check_array") = py::module_::import("sklearn.utils").attr("check_array");
    // Two ways to hold one name: the Global looks it up in the module at each call, the py::object
    // keeps what was bound at load. After check_array is rebound in the module, validate follows
    // the new value and validate_captured does not. The attribute has to be set before either is
    // used.
    pykit::Global check_array(m, "check_array");
    py::object check_array_at_load = m.attr("check_array");
    pykit::def(m, "validate", [check_array](py::object X) { return check_array(X); }, py::arg("X"));
    pykit::def(m, "validate_captured", [check_array_at_load](py::object X) {
        return check_array_at_load(X);
    }, py::arg("X"));
    // Mean nanoseconds per lookup, with the loop's own cost included. n must be at least 1 for the
    // division to mean anything.
    m.def("_lookup_ns", [check_array](int n) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) check_array.get();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    });

    auto loads = std::make_shared<long>(0);
    pykit::def(m, "load_model", [loads](py::object model_path, py::object columns) {
        // Both checks stand before the count, so a call refused for its argument types leaves the
        // number returned by _loads as it was.
        pykit::check_type(model_path, "model_path", &PyUnicode_Type);
        pykit::check_type(columns, "columns", &PyList_Type);
        ++*loads;
        return py::make_tuple(model_path, columns);
    }, py::arg("model_path") = py::none(), py::arg("columns") = py::none());
    m.def("_loads", [loads] { return *loads; });

    // Builds a new class on each call, on a base known only then. The extra keywords go to
    // finish(), the same way the metaclass reaches AbstractABC.
    pykit::def(m, "make_child", [m](py::object base, py::kwargs class_kwargs) {
        pykit::Class c(m, "Child", py::make_tuple(base), "Child doc.");
        c.def("__init__", [](py::object self, py::object x) { self.attr("x") = x; }, py::arg("x"))
            .def("hello", [](py::object self) { return "hello " + py::str(self.attr("x")).cast<std::string>(); })
            .attr("X", py::int_(1));
        return c.finish(class_kwargs);
    }, py::arg("base"));
}

static void add_catalog(py::module_ &m) {
    // The Catalog receives nothing but the module, and both names are bound there beforehand. Keep
    // that order.
    m.attr("Messages") = py::module_::import("quorel_ts_libs.utils.messages.messages").attr("Messages");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    pykit::Catalog cat(m);
    // One call per way a catalogued message is used.
    pykit::def(m, "report", [cat](std::string how, py::object warn_msg) {
        // The raising calls end the function here. "append" and "log_warning" run on to the final
        // return, as does an unknown word, which does nothing and gives warn_msg back.
        if (how == "raise") cat.raise(PyExc_Exception, "QUORELTSLIBS0072E", "target", py::make_tuple("a", 1));
        if (how == "value_error") cat.raise(PyExc_ValueError, "QUORELTSLIBS0106E");
        if (how == "log_raise") cat.log_raise(PyExc_Exception, "QUORELTSLIBS0001E", "/no/file");
        if (how == "append") cat.append(warn_msg, "QUORELTSLIBS00104E", "feature", py::list());
        if (how == "log_warning") cat.log_warning("QUORELTSLIBS0010W");
        return warn_msg;
    }, py::arg("how"), py::arg("warn_msg") = py::none());
}

// Names read at call time through a Names table, imports at load, signature
// options and the `with` statement.
struct ProbeNames : pykit::Names {
    using Names::Names;
    // These initialisers call members of Names, which works because the base is constructed first,
    // from the module given to the inherited constructor.
    pykit::Global json = global("json");
    pykit::Catalog cat = catalog();
    py::str dumps = name("dumps");
};

// json is fetched from the module at call time, so rebinding that name there changes which dumps
// runs.
static py::object to_json(const ProbeNames &n, py::object x) { return n.json.get().attr(n.dumps)(x); }

static void add_module_glue(py::module_ &m) {
    pykit::import(m, "json");
    pykit::import(m, "os.path", "osp");
    pykit::import(m, "xml.etree.ElementTree");                 // binds `xml`
    pykit::import_from(m, "collections", "OrderedDict", "ODict");
    ProbeNames names(m);
    pykit::def(m, "to_json", pykit::bind(names, to_json), py::arg("x"));   // a named body with its table
    // Compares identity, not equality: an equal string that is a different object would give
    // False.
    pykit::def(m, "interned", [names](py::str s) { return names.dumps.is(pykit::intern(s.cast<std::string>().c_str())); },
               py::arg("s"));
    // from <module> import <name> into a scratch module (relative names resolve
    // against its __package__)
    pykit::def(m, "import_into", [](py::module_ target, std::string module, std::string name) {
        return pykit::import_from(target, module.c_str(), name.c_str());
    }, py::arg("target"), py::arg("module"), py::arg("name"));

    // from <module> import <name> inside a function: nothing bound
    pykit::def(m, "import_now", [](std::string module, std::string name) {
        return pykit::from_import(module.c_str(), name.c_str());
    }, py::arg("module"), py::arg("name"));

    py::module_ typing = py::module_::import("typing");
    pykit::def(m, "fit_like", [](py::object X, py::object y, py::kwargs fit_params) {
        return py::make_tuple(X, y, fit_params);
    }, py::arg("X"), py::arg("y") = py::none(), pykit::varkw("fit_params"),
       pykit::annotations(py::dict(py::arg("X") = typing.attr("Any"), py::arg("y") = typing.attr("Optional")[pykit::builtin("int")],
                                   py::arg("fit_params") = pykit::builtin("dict"), py::arg("return") = pykit::builtin("tuple"))));

    // with manager as value: log.append(value); body raises `error` unless None
    pykit::def(m, "run_with", [](py::object manager, py::object log, py::object error) {
        bool done = pykit::with_(manager, [&](py::object value) {
            log.attr("append")(value);
            if (!error.is_none()) {
                // "c++" selects a failure with no Python exception behind it; any other value is
                // raised as a Python error with the text "in body". Either way "end of body" is
                // not logged.
                if (error.equal(py::str("c++"))) throw std::runtime_error("plain C++ failure");
                pykit::raise_with(error, py::str("in body"));
            }
            log.attr("append")("end of body");
        });
        return done;
    }, py::arg("manager"), py::arg("log"), py::arg("error") = py::none());

    // try: return fn()  except Exception: return handler(error), inside the except block
    pykit::def(m, "call_handled", [](py::object fn, py::object handler) {
        try {
            return fn();
        } catch (py::error_already_set &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // without reaching the handler.
            if (!e.matches(PyExc_Exception)) throw;
            return pykit::while_handling(e, [&] { return handler(e.value()); });
        }
    }, py::arg("fn"), py::arg("handler"));

    // (a < b, a <= b, a == b, a != b, a > b, a >= b) as expressions
    pykit::def(m, "compare_all", [](py::object a, py::object b) {
        py::list out;
        // Results are kept as the objects the comparisons give, without a truth test, so two numpy
        // arrays yield six arrays.
        for (int op : {Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE}) out.append(pykit::compare(a, b, op));
        return py::tuple(out);
    }, py::arg("a"), py::arg("b"));

    pykit::def(m, "numpy_glue", [](py::object a, std::string dtype) {
        return py::make_tuple(pykit::dtype_is(a, dtype.c_str()), pykit::to_array({1.5, -2.0, 3.25}));
    }, py::arg("a"), py::arg("dtype"));

    pykit::def(m, "unpack_n", [](py::object value, size_t n) {
        py::list out;
        for (auto &x : pykit::unpack(value, n)) out.append(x);
        return out;
    }, py::arg("value"), py::arg("n"));
    pykit::def(m, "raise_instance", [](py::object type) {
        // The instance is built first so that an attribute can be set on it; that same object is
        // then raised.
        py::object exc = type("a", 2);
        exc.attr("note") = "set after construction";
        pykit::raise_exception(exc);
    }, py::arg("type"));
    // getattr(obj, name, default): only AttributeError gives the default
    pykit::def(m, "lookup_or", [](py::object obj, py::str name, py::object dflt) -> py::object {
        py::object v = pykit::lookup(obj, name);
        // Tests whether v holds an object at all, not its truth, so an attribute set to None, 0 or
        // "" is returned and not replaced by the default.
        return v ? v : dflt;
    }, py::arg("obj"), py::arg("name"), py::arg("default"));
    pykit::def(m, "call_kw", [](py::object func, py::tuple args, py::dict named, py::object extra) {
        return pykit::call_kw(func, args, named, extra);
    }, py::arg("func"), py::arg("args"), py::arg("named"), py::arg("extra"));
    // which method runs: the class's own C++ body, or one that replaced it
    pykit::OwnMethods worker_own;
    pykit::Class w(m, "Worker", py::make_tuple(pykit::builtin("object")));
    w.def("step", [](py::object self) { return py::str("own"); });
    worker_own.take(w.finish());
    pykit::def(m, "who_steps", [worker_own](py::object obj) -> py::object {
        // An empty result means the class's own body is still in place, answered by "direct".
        // Otherwise the replacing method is called and its result returned. The local m hides the
        // module here.
        py::object m = worker_own.replaced(obj, py::str("step"));
        return m ? m() : py::str("direct");
    }, py::arg("obj"));
    pykit::def(m, "call_step", [worker_own](py::object obj, bool gives) -> py::object {
        if (!gives) return worker_own.call(obj, py::str("step"), [] {});  // a body that returns nothing
        // The lambda stands in for the class's own body and takes the trailing argument, so the
        // unreplaced case gives "direct call".
        return worker_own.call(obj, py::str("step"), [](py::object tail) { return py::str("direct") + tail; },
                               py::str(" call"));
    }, py::arg("obj"), py::arg("gives"));
    // the same through the table of the class's own functions, taken after the class
    pykit::OwnMethods own;
    pykit::Class t(m, "Tabled", py::make_tuple(pykit::builtin("object")));
    // own is captured here while still empty, as take() can fill it only after finish(). The copy
    // in this lambda therefore depends on sharing its table with the outer one.
    t.def("step", [own](py::object self) -> py::object {
        py::object m = own.replaced(self, py::str("step"));
        // Both arms are wrapped as py::object because the conditional operator needs one common
        // type. The + is Python's, so a replacing step has to return a str.
        return m ? py::object(py::str("through ")) + m() : py::object(py::str("own body"));
    });
    t.def("other", [](py::object self) { return py::str("own"); });
    own.take(t.finish());
    pykit::def(m, "tabled", [own](py::object obj, py::str name) -> py::object {
        py::object m = own.replaced(obj, name);
        return m ? m() : py::str("direct");
    }, py::arg("obj"), py::arg("name"));
    // a static method the class was made with, or what replaced it
    pykit::OwnMethods static_own;
    pykit::Class st(m, "WithStatic", py::make_tuple(pykit::builtin("object")));
    st.def_static("helper", [] { return py::str("own"); });
    st.def("plain", [](py::object self) { return py::str("own"); });
    static_own.take(st.finish());
    pykit::def(m, "static_replaced", [static_own](py::object obj, py::str name) -> py::object {
        py::object m = static_own.replaced_static(obj, name);
        // Called without arguments, since a static method receives no self.
        return m ? m() : py::str("direct");
    }, py::arg("obj"), py::arg("name"));
    pykit::def(m, "new_list", [](py::object v) { return pykit::new_list(v); }, py::arg("v"));
    pykit::def(m, "make_slice", [](py::object a, py::object b) { return pykit::slice(a, b); }, py::arg("a"), py::arg("b"));

    // def gather(a, b=1, *rest, flag=False, **kwargs): return a, b, rest, flag, kwargs
    pykit::def(m, "gather", [](py::object a, py::object b, py::tuple rest, py::object flag, py::kwargs kwargs) {
        return py::make_tuple(a, b, rest, flag, kwargs);
    }, py::arg("a"), py::arg("b") = 1, pykit::varargs("rest"), py::arg("flag") = false);
    pykit::def(m, "call_kwargs", [](py::object f, py::object mapping) {
        return pykit::call_kw(f, py::tuple(), py::dict(), mapping);
    },
               py::arg("f"), py::arg("mapping"));
    // (a % b, a ** b, a > b)
    pykit::def(m, "mod_pow_greater", [](py::object a, py::object b) {
        py::object r = pykit::mod(a, b), p = pykit::pow(a, b);  // in this order, as Python would
        return py::make_tuple(r, p, pykit::greater(a, b));
    }, py::arg("a"), py::arg("b"));
    // a += b; return a
    pykit::def(m, "iadd", [](py::object a, py::object b) { return pykit::iadd(a, b); }, py::arg("a"), py::arg("b"));
    // C++ out of memory (plain_memory_errors is on in this module)
    pykit::def(m, "out_of_memory", [](py::object kind) -> py::object {
        // A request beyond max_size() makes reserve throw std::length_error, a different type from
        // the bad_alloc below, which is then not reached.
        if (py::str(kind).cast<std::string>() == "length") std::vector<double>().reserve(~size_t(0));
        throw std::bad_alloc();
    }, py::arg("kind"));
    // numpy's MemoryError for an array of `shape` and `dtype`
    pykit::def(m, "no_memory_for", [](py::object shape, py::object dtype) -> py::object {
        pykit::raise_array_memory_error(py::tuple(shape), dtype);
    }, py::arg("shape"), py::arg("dtype"));
    // obj as a C-contiguous int64 or complex array, and the address of its data
    pykit::def(m, "as_array", [](py::object obj, std::string kind) {
        // The element type is a template argument, so the string has to choose between two
        // instantiations; any word but "int64" means complex. The address lets a caller tell a
        // reused buffer from a copy.
        if (kind == "int64") {
            auto a = pykit::as_array<std::int64_t>(obj);
            return py::make_tuple(a, reinterpret_cast<std::uintptr_t>(a.data()));
        }
        auto a = pykit::as_array<std::complex<double>>(obj);
        return py::make_tuple(a, reinterpret_cast<std::uintptr_t>(a.data()));
    }, py::arg("obj"), py::arg("kind"));
    // the value numpy takes at face value, or None where the interpreter must decide
    pykit::def(m, "real_value", [](py::object v) -> py::object {
        double x;
        // x has no initial value and is read only in the arm where real_value returned true.
        return pykit::real_value(v, x) ? py::object(py::float_(x)) : py::object(py::none());
    }, py::arg("v"));
    // numpy's buffer size in the calling thread
    pykit::def(m, "numpy_bufsize", [bufsize = pykit::NumpyBufsize(py::module_::import("numpy"))]() {
        return bufsize();
    });
    // a in [b], for one item
    pykit::def(m, "same_or_equal", [](py::object a, py::object b) { return pykit::same_or_equal(a, b); },
               py::arg("a"), py::arg("b"));
}

// Presence tests, names still holding what the module bound, str arguments and
// new dicts.
static void add_presence_and_binding(py::module_ &m) {
    pykit::def(m, "present", [](py::object obj, std::string name) { return pykit::present(obj, name.c_str()); },
               py::arg("obj"), py::arg("name"));
    m.attr("bound_here") = py::module_::import("math").attr("sqrt");
    pykit::Global bound_here(m, "bound_here");
    py::object bound_at_load = m.attr("bound_here");
    // Turns false once bound_here is rebound in the module to something other than what it held at
    // load.
    pykit::def(m, "still_bound", [bound_here, bound_at_load] { return bound_here.holds(bound_at_load); });
    pykit::def(m, "text_or_none", [](py::object text) {
        pykit::check_str(text, "text");
        return text;
    }, py::arg("text"));
    pykit::def(m, "new_dict", [](py::object mapping) { return pykit::new_dict(mapping); }, py::arg("mapping"));
}

// refuse_unending_file(os, path) and
// folder_keeps_entries(os, folder), with the os module given; confinement(path) by
// the name of its answer
static void add_file_checks(py::module_ &m) {
    pykit::def(m, "refuse_unending_file", [](py::object os, py::object path) {
        pykit::refuse_unending_file(os, path);
    }, py::arg("os"), py::arg("path"));
    pykit::def(m, "folder_keeps_entries", [](py::object os, py::object folder) {
        return pykit::folder_keeps_entries(os, folder);
    }, py::arg("os"), py::arg("folder"));
    pykit::def(m, "confinement", [](py::object path) {
        static const char *const names[] = {"inside", "absolute", "climbs_out"};
        // The answer's numeric value is the index, so the names must stay in the order of the
        // enumerators, with one name for each.
        return py::str(names[static_cast<int>(pykit::confinement(path))]);
    }, py::arg("path"));
}

PYKIT_MODULE(kit_probe, m) {
    // Presence alone counts, so even an empty value makes the import fail. It comes before any
    // registration, so nothing has been added to the module by then.
    if (std::getenv("KIT_PROBE_FAIL")) throw py::value_error("init failed on purpose");
    pykit::plain_memory_errors();
    add_estimators(m);
    add_functions(m);
    // Runs before add_module_glue, whose ProbeNames also makes a catalog from this module but
    // binds neither Messages nor logger itself.
    add_catalog(m);
    add_module_glue(m);
    add_file_checks(m);
    add_presence_and_binding(m);
}
