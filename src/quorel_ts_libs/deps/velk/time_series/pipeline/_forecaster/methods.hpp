// methods.hpp - the method bodies of `Forecaster` (bound by name in module.cpp)
// and the helpers the files share.
#pragma once
#include "forecaster.hpp"

namespace forecaster {

// The interpreter's operations the method bodies use throughout.
using pykit::contains;
using pykit::greater;
using pykit::is_instance;
using pykit::less;
using pykit::same_or_equal;
using pykit::slice;
using pykit::truthy;
using pykit::unpack2;

// ---- shared helpers (fitting.cpp) ----
py::object final_estimator(const Refs &r, py::handle self);     // self.steps[-1][1]
bool state_space(const Refs &r, py::handle estimator);            // a StateSpaceEstimator?
py::object max_lookback(const Refs &r, py::handle self);          // get_max_lookback(self.lookback_win)
bool has_entries(py::handle columns);                             // a column list with entries (None: none)
bool failed_fit(const Refs &r, py::handle self);                  // did the last fit fail part way?

// self.<name>(args...): the body itself when the method is the class's own (no call
// through the interpreter), else whatever replaced it.
template <class R, class... P, class... A>
py::object call(const Refs &r, py::handle self, const py::str &name, R (*body)(const Refs &, py::object, P...),
                A &&...args) {
    const auto obj = py::reinterpret_borrow<py::object>(self);
    return r.own.call(self, name, [&](P... p) { return body(r, obj, std::move(p)...); }, std::forward<A>(args)...);
}

// self._forward_data_transformation(X), as call() makes it.
py::object forwarded(const Refs &r, py::handle self, py::object X);

// ---- settings and input (module.cpp, fitting.cpp) ----
void init(const Refs &r, py::object self, py::object steps, py::object feature_columns, py::object target_columns,
          py::object time_column, py::object id_column, py::object lookback_win, py::object pred_win,
          py::object store_lookback_history, py::object scoring, py::object pred_interval_regressor,
          py::object look_ahead_columns);
void set_scoring(const Refs &r, py::object self, py::object scoring);
py::object check_X(const Refs &r, py::object self, py::object X);
void set_steps_for_fit(const Refs &r, py::object self);

// ---- history, passes, fitting (fitting.cpp) ----
py::object add_exogenous_to_X(const Refs &r, py::object self, py::object X, py::object exogenous);
void store_lookback_history_X(const Refs &r, py::object self, py::object X);
py::object add_lookback_history_to_X(const Refs &r, py::object self, py::object X);
py::tuple forward_fit_data_transformation(const Refs &r, py::object self, py::object X, py::object y);
py::tuple forward_data_transformation(const Refs &r, py::object self, py::object X, py::object y);
py::object inverse_data_transformation(const Refs &r, py::object self, py::object y);
py::tuple get_fit_X_y(const Refs &r, py::object self, py::object X, py::object y);
py::object fit(const Refs &r, py::object self, py::object X, py::object y);

// ---- forecasting, intervals, scoring (predicting.cpp) ----
py::object get_predict_X(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object predict(const Refs &r, py::object self, py::object X, py::object supporting_features,
                   py::object prediction_type);
py::object predict_interval(const Refs &r, py::object self, py::object X, py::object prediction_type);
py::object score(const Refs &r, py::object self, py::object X, py::object y, py::object sample_weight);

}  // namespace forecaster
