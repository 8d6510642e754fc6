// quorel_ts_libs.velk.joint_optimizers.auto.bottom_up_search - `AutoRegression`,
// the regression preset of the automatic pipeline search, and two ensembles of
// the search's leaders with prediction intervals: stacked (a StackRegressor of the
// leaders in a one-step pipeline) and voting (the leaders themselves), each
// wrapped in the uncertainty estimator.
//
// Design notes
// - Outside names (make_pipeline, NotFittedError, PredictiveUncertaintyEstimator,
//   Messages, StackingRegressor) are read from the module dict at each call.
// - An ensemble attribute is assigned only once its estimator has been fitted,
//   so a failed ensemble fit leaves the previous ensemble (or None) in place and
//   the predict methods keep answering for that state.
// - The default meta regressor of the stacked ensemble is one LinearRegression
//   made when the class is made; the stacking regressor only fits clones of it.
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <string>

namespace py = pybind11;

namespace {

using pykit::truthy;

// The init, fit and predict functions reach the base class through cls, so
// register_auto_regression fills it as soon as the class object exists and before it binds a
// method.
struct Refs : pykit::Names {
    using Names::Names;
    // StackingRegressor is the alias under which the module body imports StackRegressor; the
    // lookup string here and that alias have to stay the same.
    pykit::Global make_pipeline = global("make_pipeline"), NotFittedError = global("NotFittedError"),
                  Uncertainty = global("PredictiveUncertaintyEstimator"), StackingRegressor = global("StackingRegressor");
    pykit::Catalog cat = catalog();
    // The first two names double as keys: fit_ensemble writes an estimator under one of them and
    // ensemble reads it back. No get_leaders is registered for this class, so that lookup on self
    // must be answered by the base class or a subclass.
    py::str stacked = name("stacked_ensemble_estimator"), voting = name("voting_ensemble_estimator"),
            stages = name("stages"), get_leaders = name("get_leaders"), fit = name("fit"), predict = name("predict"),
            predict_interval = name("predict_interval");
    // super needs this exact class, not the type of self; with type(self), a subclass instance
    // would find the same method again and recurse without end.
    pykit::ClassRef cls;
};

// The twelve settings this class stores, in signature order; bayesian_paramgrid and
// rbopt_paramgrid go to the search as None between total_execution_time and param_grid.
const char *const SETTINGS[] = {"level",
                                "save_prefix",
                                "execution_platform",
                                "cv",
                                "scoring",
                                "stages",
                                "execution_time_per_pipeline",
                                "num_options_per_pipeline_for_random_search",
                                "num_option_per_pipeline_for_intelligent_search",
                                "total_execution_time",
                                "param_grid",
                                "execution_round"};

const char *CLASS_DOC =
    "\n    Automatic search of regression pipelines, and ensembles of its leaders.\n\n"
    "    Parameters\n    ----------\n"
    "    level, save_prefix, execution_platform, cv, scoring, stages,\n"
    "    execution_time_per_pipeline, num_options_per_pipeline_for_random_search,\n"
    "    num_option_per_pipeline_for_intelligent_search, total_execution_time,\n"
    "    param_grid, execution_round\n"
    "        Settings of the search, passed to the automatic pipeline search.\n"
    "    **kwarg\n"
    "        Further settings, passed to the search and not stored.\n\n"
    "    After `fit` (the search), `fit_stacked_ensemble` and `fit_voting_ensemble`\n"
    "    combine the leading pipelines into ensembles with prediction intervals.\n    ";

// Python binds the twelve stored names to their own parameters, so kwarg can hold only other
// names. It reaches the base constructor but is never written to self by this function.
void init(const Refs &r, py::object self, py::object level, py::object save_prefix, py::object execution_platform,
          py::object cv, py::object scoring, py::object stages, py::object execution_time_per_pipeline,
          py::object num_options_random, py::object num_option_intelligent, py::object total_execution_time,
          py::object param_grid, py::object execution_round, py::kwargs kwarg) {
    // Paired with SETTINGS by index: values[4] is scoring and SETTINGS[4] is "scoring". Every
    // element is a py::object, so the compiler would not notice two swapped entries; a new setting
    // needs the same position in both arrays and a new bound in both loops.
    const py::object values[] = {level,       save_prefix,          execution_platform,         cv,
                                 scoring,     stages,               execution_time_per_pipeline, num_options_random,
                                 num_option_intelligent, total_execution_time, param_grid, execution_round};
    py::dict named;
    for (int i = 0; i < 12; ++i) {
        // Index 10 is param_grid, right after total_execution_time at 9, so the two None grids
        // enter the dict between them and it ends with 14 entries. Inserting a setting ahead of
        // param_grid means moving this number too.
        if (i == 10) {  // the search's own grids, never set by this preset
            named["bayesian_paramgrid"] = py::none();
            named["rbopt_paramgrid"] = py::none();
        }
        named[SETTINGS[i]] = values[i];
    }
    // Everything goes by keyword, the positional tuple being empty, so the order of the base
    // constructor's parameters does not matter but their names do.
    pykit::call_kw(pykit::super(r.cls, self).attr("__init__"), py::tuple(), named, kwarg);
    // Runs after the base constructor, so the arguments as given replace whatever it stored under
    // these names; a stages of None, for example, is None on self afterwards.
    for (int i = 0; i < 12; ++i) self.attr(SETTINGS[i]) = values[i];
    // Both attributes must exist from the start, because ensemble reads them with no fallback;
    // None is falsy and so stands for not fitted yet.
    self.attr(r.stacked) = py::none();
    self.attr(r.voting) = py::none();
}

// Overrides a base method of the same name by handing back the stages setting, None by default. If
// the base constructor calls it, it sees only what the base has stored by then, since init writes
// stages later.
py::object initialize_default_stages(const Refs &r, py::object self) { return self.attr(r.stages); }

// Returns self whatever the base fit returns, so calls can be chained. The ensembles are not
// touched here: one fitted before a new search stays in use until its own fit method runs again.
py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    pykit::super(r.cls, self).attr(r.fit)(X, y);
    return self;
}

// Answers from the search itself; the ensembles are reached only through their own predict
// methods.
py::object predict(const Refs &r, py::object self, py::object X) {
    return pykit::super(r.cls, self).attr(r.predict)(X);
}

// Fits `estimator` and only then keeps it under `attr`.
py::object fit_ensemble(const Refs &r, py::object self, py::handle attr, py::object estimator, py::object X,
                        py::object y) {
    estimator.attr(r.fit)(X, y);
    self.attr(attr) = estimator;
    return self;
}

// Builds a new, unfitted wrapper at each call, so fitting it cannot disturb an ensemble already
// stored.
py::object uncertainty(const Refs &r, py::object base_model, py::object n_estimators, py::object aggr_type,
                       py::object bootstrap, py::object max_samples) {
    return r.Uncertainty(py::arg("base_model") = base_model, py::arg("n_estimators") = n_estimators,
                         py::arg("aggr_type") = aggr_type, py::arg("bootstrap") = bootstrap,
                         py::arg("max_samples") = max_samples);
}

// The leaders become the base models of one stacking regressor, which is put in a pipeline,
// wrapped for intervals and then fitted on X and y.
py::object fit_stacked_ensemble(const Refs &r, py::object self, py::object X, py::object y, py::object num_leader,
                                py::object n_estimators, py::object aggr_type, py::object bootstrap,
                                py::object max_samples, py::object meta_regressor_for_stack) {
    py::object leaders = self.attr(r.get_leaders)(num_leader);
    // The other two options keep their defaults. With refit true, the stack fits clones and leaves
    // the leaders as they are; with use_meta_features_only true, the meta regressor sees X as
    // well: 8 feature columns and 5 leaders with one output each give it 13 columns.
    py::object stack = r.StackingRegressor(py::arg("base_models") = leaders,
                                           py::arg("meta_model") = meta_regressor_for_stack);
    py::list base_model;
    // The wrapper gets a list with a single pipeline, so the whole stack counts as one base model,
    // whereas the voting ensemble passes the leaders as separate ones.
    base_model.append(r.make_pipeline(stack));
    return fit_ensemble(r, self, r.stacked, uncertainty(r, base_model, n_estimators, aggr_type, bootstrap, max_samples),
                        X, y);
}

// No meta regressor is involved: what get_leaders returns goes to the wrapper unchanged, and no
// clone is made here.
py::object fit_voting_ensemble(const Refs &r, py::object self, py::object X, py::object y, py::object num_leader,
                               py::object n_estimators, py::object aggr_type, py::object bootstrap,
                               py::object max_samples) {
    py::object leaders = self.attr(r.get_leaders)(num_leader);
    return fit_ensemble(r, self, r.voting, uncertainty(r, leaders, n_estimators, aggr_type, bootstrap, max_samples),
                        X, y);
}

// The fitted ensemble under `attr`, else NotFittedError with the catalogued text.
py::object ensemble(const Refs &r, py::handle self, py::handle attr, const char *message_id) {
    py::object estimator = self.attr(attr);
    // The return below relies on raise throwing; otherwise the callers would look up predict on
    // None.
    if (!truthy(estimator)) r.cat.raise(r.NotFittedError.get(), message_id);
    return estimator;
}

// The attribute and the message id belong together: 0014E goes with the stacked ensemble and 0015E
// with the voting one, in the interval methods too.
py::object predict_stacked(const Refs &r, py::object self, py::object X) {
    return ensemble(r, self, r.stacked, "QUORELTSLIBS0014E").attr(r.predict)(X);
}
py::object predict_voting(const Refs &r, py::object self, py::object X) {
    return ensemble(r, self, r.voting, "QUORELTSLIBS0015E").attr(r.predict)(X);
}
// The percentile is passed on by position, as the second argument of predict_interval, and is not
// checked here.
py::object predict_stacked_interval(const Refs &r, py::object self, py::object X, py::object percentile) {
    return ensemble(r, self, r.stacked, "QUORELTSLIBS0014E").attr(r.predict_interval)(X, percentile);
}
py::object predict_voting_interval(const Refs &r, py::object self, py::object X, py::object percentile) {
    return ensemble(r, self, r.voting, "QUORELTSLIBS0015E").attr(r.predict_interval)(X, percentile);
}

void register_auto_regression(py::module_ m) {
    Refs r(m);
    pykit::Class c(m, "AutoRegression", py::make_tuple(m.attr("VELKAutoPipeline")), CLASS_DOC);
    r.cls = c.ref();
    // The arguments must follow the parameter order of init, and kwarg comes last to collect the
    // rest.
    c.def("__init__", pykit::bind(r, init), py::arg("level") = "Early",
          py::arg("save_prefix") = "bottom_up_search_output_",
          py::arg("execution_platform") = "spark_node_random_search", py::arg("cv") = 5,
          py::arg("scoring") = py::none(), py::arg("stages") = py::none(),
          py::arg("execution_time_per_pipeline") = 2, py::arg("num_options_per_pipeline_for_random_search") = 10,
          py::arg("num_option_per_pipeline_for_intelligent_search") = 30, py::arg("total_execution_time") = 10,
          py::arg("param_grid") = py::none(), py::arg("execution_round") = 1, pykit::varkw("kwarg"));
    c.def("_initialize_default_stages", pykit::bind(r, initialize_default_stages));
    c.def("fit", pykit::bind(r, fit), py::arg("X"), py::arg("y"));
    c.def("predict", pykit::bind(r, predict), py::arg("X"));
    // Gives the seven arguments both ensemble fits share, followed by any extras; std::apply then
    // unpacks the tuple into c.def. The stacked fit gets eight and the voting fit seven, matching
    // their parameters after self.
    auto ensemble_args = [](auto... extra) {
        return std::make_tuple(py::arg("X"), py::arg("y"), py::arg("num_leader") = 5, py::arg("n_estimators") = 30,
                               py::arg("aggr_type") = "median", py::arg("bootstrap") = true,
                               py::arg("max_samples") = 1.0, extra...);
    };
    // LinearRegression is read from the module here, once, so replacing that name later does not
    // change the default, unlike the names in Refs. The extra argument has to come last, where
    // fit_stacked_ensemble takes it.
    std::apply([&](auto... a) { c.def("fit_stacked_ensemble", pykit::bind(r, fit_stacked_ensemble), a...); },
               ensemble_args(py::arg("meta_regressor_for_stack") = m.attr("LinearRegression")()));
    c.def("predict_stacked_ensemble", pykit::bind(r, predict_stacked), py::arg("X"));
    std::apply([&](auto... a) { c.def("fit_voting_ensemble", pykit::bind(r, fit_voting_ensemble), a...); },
               ensemble_args());
    c.def("predict_voting_ensemble", pykit::bind(r, predict_voting), py::arg("X"));
    c.def("predict_stacked_ensemble_interval", pykit::bind(r, predict_stacked_interval), py::arg("X"),
          py::arg("prediction_percentile") = 95);
    c.def("predict_voting_ensemble_interval", pykit::bind(r, predict_voting_interval), py::arg("X"),
          py::arg("prediction_percentile") = 95);
    c.finish();
}

}  // namespace

// The imports come before the registration, which already reads VELKAutoPipeline as the base class
// and LinearRegression for a default.
PYKIT_MODULE(bottom_up_search, m) {
    pykit::import_from(m, "sklearn.pipeline", "make_pipeline");
    pykit::import_from(m, "sklearn.linear_model", "LinearRegression");
    pykit::import_from(m, "sklearn.exceptions", "NotFittedError");
    pykit::import_from(m, "quorel_ts_libs.velk.joint_optimizers.auto.base_auto", "VELKAutoPipeline");
    pykit::import_from(m, "quorel_ts_libs.velk.estimators.regression.predictive_uncertainity_estimation",
                       "PredictiveUncertaintyEstimator");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");
    pykit::import_from(m, "quorel_ts_libs.velk.estimators.regression.layered_regressor", "StackRegressor",
                       "StackingRegressor");
    register_auto_regression(m);
}
