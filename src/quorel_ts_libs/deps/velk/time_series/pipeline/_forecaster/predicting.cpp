// predicting.cpp - forecasting by prediction type, prediction intervals and the
// multi-step score of a fitted forecaster.
#include "methods.hpp"

#include <string>

namespace forecaster {

namespace {

// The prediction methods refuse a forecaster whose last fit failed part way.
void refuse_failed_fit(const Refs &r, py::handle self) {
    if (!failed_fit(r, self)) return;
    py::str text("This {} instance is not fitted: its last fit failed. Call 'fit' with appropriate arguments "
                 "before using this estimator.");
    // The message carries the runtime class name, so a subclass is reported under its own name.
    pykit::raise_with(py::module_::import("sklearn.exceptions").attr("NotFittedError"),
                      text.format(py::type::handle_of(self).attr("__name__")));
}

// pred_win when `pred_win > 0`, else no object (None fails the comparison as in Python).
py::object zero_rows(const Refs &r, py::handle self) {
    py::object P = self.attr(r.pred_win);
    return greater(P, py::int_(0)) ? P : py::object();
}

// "forecast": the last max-lookback rows, then the future rows: the look-ahead rows
// (known values, or the stored means) with every missing value made 0.0 when
// `look_ahead` and look-ahead columns are set, else rows of zeros.
py::object forecast_window(const Refs &r, py::handle self, py::object X, py::object supporting, bool look_ahead) {
    py::object m = max_lookback(r, self);
    py::object rows = X.attr(r.shape)[py::int_(0)];
    // Exactly m rows is enough: with 3 rows and m = 3 the window starts at row 0.
    if (less(rows - m, py::int_(0)))
        pykit::raise(PyExc_Exception, "lookback window cannot be greater than the data-set size.");
    // With 10 rows, m = 3 and pred_win = 2, this gives rows 7 to 9 followed by 2 zero rows.
    if (!look_ahead || !has_entries(self.attr(r.look_ahead_columns)))
        return tail_with_zero_rows(r, X, rows - m, zero_rows(r, self));
    py::object future = supporting.is_none() ? py::object(self.attr(r.look_ahead_mean)) : supporting;
    X = call(r, self, r.add_exogenous, add_exogenous_to_X, X, future);
    // Counted back from the end of the extended array: if 10 rows grew to 12, with m = 3 and
    // pred_win = 2, start is 12 - 5 = 7, the same first row as in the zero-row branch.
    py::object start = py::object(X.attr(r.shape)[py::int_(0)]) - (m + self.attr(r.pred_win));
    // A negative start would make the slice count from the end and drop most of the window.
    if (less(start, py::int_(0))) start = py::int_(0);
    X = X[slice(start, py::none())];
    // Runs after the cut, so it fills gaps in the kept lookback rows as well as in the future
    // rows.
    zero_missing(r, X);
    return X;
}

// The rows handed to the transformers for a prediction type (see the table of predict).
py::object rows_for(const Refs &r, py::handle self, py::object X, py::handle prediction_type, py::object supporting,
                    bool look_ahead) {
    // History goes in before the window is cut, because forecast_window checks and slices by the
    // row count it finds.
    if (!same_or_equal(prediction_type, r.training) && truthy(self.attr(r.store_lookback_history)))
        X = call(r, self, r.add_history, add_lookback_history_to_X, X);
    if (same_or_equal(prediction_type, r.forecast)) return forecast_window(r, self, X, supporting, look_ahead);
    // The test is for an object being present, not for Python truth. Without a positive pred_win,
    // rolling falls through and X is returned with no rows added, as for the remaining types.
    if (same_or_equal(prediction_type, r.rolling))
        if (py::object zeros = zero_rows(r, self)) return tail_with_zero_rows(r, X, py::none(), zeros);
    return X;
}

// Splits wide prediction rows into one row per step: with 2 targets, a 1 by 6 array becomes 3 by
// 2. The values of one step must therefore lie next to each other.
py::object rows_by_targets(const Refs &r, py::handle self, py::object y) {
    return y.attr(r.reshape)(-1, py::len(self.attr(r.target_columns)));
}

}  // namespace

// Prepares input as predict does, but look-ahead columns are ignored, so the future rows of a
// forecast are zeros. A state-space estimator gets X with no history or future rows added here.
py::object get_predict_X(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    refuse_failed_fit(r, self);
    X = call(r, self, r.check_X, check_X, X);
    if (!state_space(r, final_estimator(r, self))) X = rows_for(r, self, X, prediction_type, py::none(), false);
    return forwarded(r, self, X)[py::int_(0)];
}

py::object predict(const Refs &r, py::object self, py::object X, py::object supporting_features,
                   py::object prediction_type) {
    refuse_failed_fit(r, self);
    py::object np = r.np.get();
    // A matrix stays two-dimensional under squeeze, so it is turned into a plain array first; a 1
    // by 3 matrix then becomes a vector of length 3.
    if (is_instance(supporting_features, np.attr("matrix")))
        supporting_features = np.attr("squeeze")(np.attr("asarray")(supporting_features));
    if (!X.is_none()) X = call(r, self, r.check_X, check_X, X);
    py::object final = final_estimator(r, self);
    py::object y_pred;
    if (state_space(r, final)) {
        py::object Xt = forwarded(r, self, X)[py::int_(0)];
        y_pred = final.attr(r.predict)(Xt, py::arg("prediction_type") = prediction_type);
        y_pred = call(r, self, r.inverse, inverse_data_transformation, y_pred);
    } else {
        X = rows_for(r, self, X, prediction_type, supporting_features, true);
        py::object Xt = forwarded(r, self, X)[py::int_(0)];
        py::object regressor = self.attr(r.pred_interval_regressor);
        // When an interval regressor is set, its point prediction replaces the final estimator's,
        // which keeps predict in line with the middle block of predict_interval.
        if (truthy(regressor))
            y_pred = unpack2(regressor.attr(r.predict)(Xt, py::arg("alpha") = 0.05)).first;
        else
            y_pred = final.attr(r.predict)(Xt);
        // One row per transformed input row, with the width inferred, so a flat result also
        // reaches the inverse step as a matrix.
        y_pred = y_pred.attr(r.reshape)(Xt.attr(r.shape)[py::int_(0)], -1);
        // The presence of the parameter decides, not its value: even output_type=None leaves the
        // predictions untransformed.
        if (!contains(final.attr(r.get_params)(), r.output_type)) y_pred = call(r, self, r.inverse, inverse_data_transformation, y_pred);
    }
    // Training and sliding keep one wide row per input row, the layout score compares with
    // shifted_targets.
    if (same_or_equal(prediction_type, r.forecast) || same_or_equal(prediction_type, r.rolling))
        y_pred = rows_by_targets(r, self, y_pred);
    return y_pred;
}

// Needs pred_interval_regressor to be set, since its predict supplies both the point values and
// the bounds. Future rows are zeros even when look-ahead columns are configured.
py::object predict_interval(const Refs &r, py::object self, py::object X, py::object prediction_type) {
    refuse_failed_fit(r, self);
    X = call(r, self, r.check_X, check_X, X);
    py::object final = final_estimator(r, self);
    if (state_space(r, final))
        pykit::raise(PyExc_NotImplementedError,
                     "prediction intervals are not available when the final estimator is a state-space estimator");
    X = rows_for(r, self, X, prediction_type, py::none(), false);
    py::object Xt = unpack2(forwarded(r, self, X)).first;
    auto [y_pred, y_pis] = unpack2(self.attr(r.pred_interval_regressor).attr(r.predict)(Xt, py::arg("alpha") = 0.05));
    py::object all = slice(py::none(), py::none());
    // Index 0 on the second axis is the lower bound and index 1 the upper.
    py::object lower = y_pis[py::make_tuple(all, py::int_(0))], upper = y_pis[py::make_tuple(all, py::int_(1))];
    py::object rows = Xt.attr(r.shape)[py::int_(0)];
    py::object parts[] = {y_pred, lower, upper};
    // The three parts get the same row count, so each can pass through the inverse step alone and
    // hstack can join them.
    for (auto &part : parts) part = part.attr(r.reshape)(rows, -1);
    if (!contains(final.attr(r.get_params)(), r.output_type))
        for (auto &part : parts) part = call(r, self, r.inverse, inverse_data_transformation, part);
    if (same_or_equal(prediction_type, r.forecast))
        for (auto &part : parts) part = rows_by_targets(r, self, part);
    // Column order is lower, point, upper: a forecast with 2 targets has lower bounds in columns
    // 0-1, predictions in 2-3 and upper bounds in 4-5.
    py::list blocks;
    blocks.append(parts[1]);
    blocks.append(parts[0]);
    blocks.append(parts[2]);
    return r.np.get().attr("hstack")(blocks);
}

// The truth is taken from the target columns of X; y is accepted but not read.
py::object score(const Refs &r, py::object self, py::object X, py::object y, py::object sample_weight) {
    refuse_failed_fit(r, self);
    X = call(r, self, r.check_X, check_X, X);
    py::object y_gt = shifted_targets(r, X, self.attr(r.target_columns), self.attr(r.pred_win));
    if (!truthy(self.attr(r.store_lookback_history))) {
        py::object m = max_lookback(r, self);
        // A negative m would slice from the end: y_gt[-1:] would keep just the last row.
        if (PyLong_Check(m.ptr()) && less(m, py::int_(0))) m = py::int_(0);  // none lost for m below 0
        y_gt = y_gt[slice(m, py::none())];
    }
    // A replaced predict is called with prediction_type by keyword, so its own default for
    // supporting_features applies.
    py::object replaced = r.own.replaced(self, r.predict);
    py::object y_pred = replaced ? replaced(X, py::arg("prediction_type") = r.sliding)
                                 : predict(r, self, X, py::none(), r.sliding);
    py::object scorer = self.attr(r.scoring);
    // The scorer must expose these attributes; a plain metric function does not. The sign makes
    // higher better: for the default scorer, an error of 2.5 scores -2.5.
    py::object sign = scorer.attr(r.sign), func = scorer.attr(r.score_func);
    py::dict named;
    // Passed only when given, so metrics that take no sample_weight still work.
    if (!sample_weight.is_none()) named["sample_weight"] = sample_weight;
    return sign * pykit::call_kw(func, py::make_tuple(y_gt, y_pred), named, scorer.attr(r.kwargs));
}

}  // namespace forecaster
