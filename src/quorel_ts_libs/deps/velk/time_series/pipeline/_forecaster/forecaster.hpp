// forecaster.hpp - what the files of the `_forecaster` module share: the table of
// module names and interned attribute names, and the array work of arrays.cpp.
#pragma once
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace forecaster {

namespace py = pybind11;

struct Refs : pykit::Names {
    using Names::Names;
    // Module globals, read at each use as Python code would.
    pykit::Global np = global("np"), pd = global("pd"), FeatureUnion = global("FeatureUnion"),
                  XYScaler = global("XYScaler"), DualTransformer = global("DualTransformer"),
                  TSColumnTransformer = global("TSColumnTransformer"),
                  TargetTransformer = global("TargetTransformer"),
                  StateSpaceEstimator = global("StateSpaceEstimator"),
                  get_max_lookback = global("get_max_lookback"), LOGGER = global("LOGGER");
    // What `np` and `pd` were bound to at load, and the types the native paths take
    // as they are.
    py::object numpy = py::module_::import("numpy"), pandas = py::module_::import("pandas");
    py::object ndarray = numpy.attr("ndarray");
    py::dtype object_dtype = py::dtype("O");
    // Settings and fitted state.
    py::str steps = name("steps"), feature_columns = name("feature_columns"),
            target_columns = name("target_columns"), time_column = name("time_column"),
            id_column = name("id_column"), lookback_win = name("lookback_win"), pred_win = name("pred_win"),
            store_lookback_history = name("store_lookback_history"), scoring = name("scoring"),
            pred_interval_regressor = name("pred_interval_regressor"),
            look_ahead_columns = name("look_ahead_columns"), lookback_data_X = name("lookback_data_X"),
            look_ahead_mean = name("look_ahead_mean"), failed_fit = name("_failed_fit");
    // Methods of the forecaster, called through the instance so subclasses may replace them.
    py::str check_X = name("_check_X"), add_exogenous = name("_add_exogenous_to_X"),
            store_history = name("_store_lookback_history_X"), add_history = name("_add_lookback_history_to_X"),
            forward_fit = name("_forward_fit_data_transformation"),
            forward = name("_forward_data_transformation"), inverse = name("_inverse_data_transformation"),
            set_steps = name("_set_steps_for_fit"), predict = name("predict");
    // Methods and attributes of steps, arrays and scorers.
    py::str fit = name("fit"), transform = name("transform"), fit_transform = name("fit_transform"),
            inverse_transform = name("inverse_transform"), get_params = name("get_params"),
            set_params = name("set_params"), estimator = name("estimator"), shape = name("shape"),
            reshape = name("reshape"), copy = name("copy"), astype = name("astype"), dtype = name("dtype"),
            concatenate = name("concatenate"), sign = name("_sign"), score_func = name("_score_func"),
            kwargs = name("_kwargs");
    // The class, and its own method functions by name (taken when the class is made).
    pykit::ClassRef cls = std::make_shared<py::object>();
    pykit::OwnMethods own;
    // Prediction types, and the parameter that keeps predictions as the estimator gives them.
    py::str forecast = name("forecast"), rolling = name("rolling"), training = name("training"),
            sliding = name("sliding"), output_type = name("output_type");

    // The native array paths stand in for numpy's (pandas') functions only while the
    // module's names still hold what it bound at load; a replaced one is called.
    bool own_numpy() const { return np.holds(numpy); }
    bool own_pandas() const { return pd.holds(pandas); }
};

// ---- arrays.cpp: numpy's results, computed natively for the arrays that allow it ----

// X.copy() as an object array whose columns `cols` (a list) hold floats.
py::object prepared_copy(const Refs &r, py::object X, py::object cols);
// np.concatenate([top, bottom]).
py::object join_rows(const Refs &r, py::object top, py::object bottom);
// X[start:] (all of X when start is None) followed by np.full((zeros, X.shape[1]), 0.0)
// when `zeros` is an object (none when it is empty).
py::object tail_with_zero_rows(const Refs &r, py::object X, py::object start, py::object zeros);
// np.vstack((X, block)): block has `rows` rows of NaN but for column look_ahead[i], which holds
// exogenous[:, i].
py::object with_future_rows(const Refs &r, py::object X, py::object exogenous, py::object look_ahead,
                            py::object rows);
// W[pd.isnull(W)] = 0.0, in place.
void zero_missing(const Refs &r, py::object W);
// Blocks of n rows of y, each transposed and flattened, as the rows of a new array.
py::object regroup(const Refs &r, py::object y, py::ssize_t n);
// The target columns of X side by side for `steps` consecutive rows.
py::object shifted_targets(const Refs &r, py::object X, py::object target_columns, py::object steps);

}  // namespace forecaster
