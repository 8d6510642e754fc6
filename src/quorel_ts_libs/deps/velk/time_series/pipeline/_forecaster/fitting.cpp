// fitting.cpp - the forecaster's settings push, lookback history, forward and
// inverse passes through the transformer steps, and fitting.
//
// A fit that fails after it has changed a step, the history or an estimator
// leaves a marker (`_failed_fit`) that the prediction methods refuse, so
// transformers refitted on new data are never combined with a final estimator or
// a history of an earlier fit; the next successful fit removes it.  A fit that
// fails before changing anything (a bad input, the first step's set_params, a
// history store that wrote nothing) keeps the earlier fit usable.
#include "methods.hpp"

#include <utility>

namespace forecaster {

namespace {

const char *NO_HISTORY = "Lookback information is not stored inside model";

void require_history(const Refs &r, py::handle self) {
    if (!truthy(self.attr(r.store_lookback_history))) pykit::raise(PyExc_Exception, NO_HISTORY);
}


py::object negative(py::handle v) {
    PyObject *n = PyNumber_Negative(v.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// The transformer steps: every pair of `steps` but the last.
py::list transformers(const Refs &r, py::handle self) {
    return pykit::new_list(self.attr(r.steps)[slice(py::none(), py::int_(-1))]);
}

// (new X, new y) from a transformer's result: a tuple carries both, anything else is X.
std::pair<py::object, py::object> split(py::object result, py::object y) {
    if (PyTuple_Check(result.ptr())) return {result[py::int_(0)], result[py::int_(1)]};
    return {std::move(result), std::move(y)};
}

// After a column transformer or feature union at `position` turned `before` into
// `after`: the later transformer steps that take feature columns and lookback
// windows are told of the columns it added (new lists, never changed in place).
void extend_later_steps(const Refs &r, py::handle self, py::ssize_t position, py::handle before,
                        py::handle after) {
    py::object c = before.attr(r.shape)[py::int_(1)];
    py::object k = py::object(after.attr(r.shape)[py::int_(1)]) - c;
    // the column count taken as range() takes it: TypeError for a float, OverflowError
    // for one beyond any index
    const py::ssize_t count = PyNumber_AsSsize_t(k.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    const py::ssize_t added = count > 0 ? count : 0;
    PyObject *c_index = PyNumber_Index(c.ptr());
    if (!c_index) throw py::error_already_set();
    const py::object first = py::reinterpret_steal<py::object>(c_index);
    py::object steps = self.attr(r.steps);
    const py::ssize_t last = py::len(steps) - 1;  // the final estimator is left alone
    for (py::ssize_t j = position + 1; j < last; ++j) {
        py::object est = steps[py::int_(j)][py::int_(1)];
        if (!contains(est.attr(r.get_params)(), r.feature_columns) ||
            !contains(est.attr(r.get_params)(), r.lookback_win))
            continue;
        py::object old = est.attr(r.feature_columns);
        const py::ssize_t L = py::len(old);
        py::list columns = pykit::new_list(old);
        for (py::ssize_t i = 0; i < added; ++i) columns.append(first + py::int_(i));
        est.attr(r.feature_columns) = columns;
        py::object win = est.attr(r.lookback_win);
        py::list wins;
        if (PyList_Check(win.ptr())) {
            wins = pykit::new_list(win);
        } else {
            for (py::ssize_t i = 0; i < L; ++i) wins.append(win);
        }
        for (py::ssize_t i = 0; i < added; ++i) wins.append(py::int_(1));
        est.attr(r.lookback_win) = wins;
    }
}

// The settings pushed into every step (see set_steps_for_fit); `changed` turns
// true once a step has been given a value it did not hold.
void push_settings(const Refs &r, py::handle self, bool *changed) {
    const py::str *names[] = {&r.feature_columns, &r.target_columns, &r.lookback_win, &r.pred_win,
                              &r.time_column,     &r.id_column,      &r.look_ahead_columns};
    for (auto step : self.attr(r.steps)) {
        py::object est = py::reinterpret_borrow<py::object>(step)[py::int_(1)];
        py::dict params;
        bool differs = false;
        for (const py::str *name : names) {
            py::object current = est.attr(r.get_params)();
            if (!contains(current, *name)) continue;
            py::object value = self.attr(*name);
            params[*name] = value;
            differs = differs || !PyDict_Check(current.ptr()) || !py::object(current[*name]).is(value);
        }
        if (!py::len(params)) continue;
        est.attr(r.set_params)(**params);
        if (changed && differs) *changed = true;
    }
}

// The stored history, to tell whether a store wrote anything.
struct History {
    py::object data, mean;
    explicit History(const Refs &r, py::handle self)
        : data(pykit::lookup(self, r.lookback_data_X)), mean(pykit::lookup(self, r.look_ahead_mean)) {}
    bool same(const Refs &r, py::handle self) const noexcept {
        try {
            return pykit::lookup(self, r.lookback_data_X).is(data) && pykit::lookup(self, r.look_ahead_mean).is(mean);
        } catch (py::error_already_set &) {
            return false;
        }
    }
};

void store_history(const Refs &r, py::handle self, py::object X, bool &changed) {
    const History before(r, self);
    try {
        call(r, self, r.store_history, store_lookback_history_X, X);
    } catch (...) {
        changed = changed || !before.same(r, self);
        throw;
    }
    changed = changed || !before.same(r, self);
}

// Pushes the settings, keeps the history and fits the transformers: (Xt, yt).
// `changed` turns true once any of them may differ from the earlier fit (a
// replaced method may have changed anything).
std::pair<py::object, py::object> fit_transformers(const Refs &r, py::handle self, py::object X, py::object y,
                                                   bool &changed) {
    if (py::object m = r.own.replaced(self, r.set_steps)) {
        changed = true;
        m();
    } else {
        push_settings(r, self, &changed);
    }
    if (!state_space(r, final_estimator(r, self)) && truthy(self.attr(r.store_lookback_history)))
        store_history(r, self, X, changed);
    if (py::len(self.attr(r.steps)) > 1 || r.own.replaced(self, r.forward_fit)) changed = true;
    return unpack2(call(r, self, r.forward_fit, forward_fit_data_transformation, X, y));
}

void require_lookback(const Refs &r, py::handle self, const char *text) {
    if (self.attr(r.lookback_win).is_none() && !state_space(r, final_estimator(r, self)))
        pykit::raise(PyExc_Exception, text);
}

void mark_failed(const Refs &r, py::handle self) {
    try {
        self.attr(r.failed_fit) = py::bool_(true);
    } catch (py::error_already_set &) {  // the fit's own error is the one to report
    }
}

}  // namespace

// ---- shared with the prediction methods -------------------------------------------
py::object final_estimator(const Refs &r, py::handle self) {
    return self.attr(r.steps)[py::int_(-1)][py::int_(1)];
}

bool state_space(const Refs &r, py::handle estimator) {
    return is_instance(estimator, r.StateSpaceEstimator.get());
}

py::object max_lookback(const Refs &r, py::handle self) {
    return r.get_max_lookback(self.attr(r.lookback_win));
}

py::object forwarded(const Refs &r, py::handle self, py::object X) {
    if (py::object m = r.own.replaced(self, r.forward)) return m(X);
    return forward_data_transformation(r, py::reinterpret_borrow<py::object>(self), X, py::none());
}

bool has_entries(py::handle columns) { return !columns.is_none() && py::len(columns) > 0; }

bool failed_fit(const Refs &r, py::handle self) { return bool(pykit::lookup(self, r.failed_fit)); }

// ---- settings ------------------------------------------------------------------------
void set_steps_for_fit(const Refs &r, py::object self) { push_settings(r, self, nullptr); }

// ---- lookback history and look-ahead rows ----------------------------------------------
void store_lookback_history_X(const Refs &r, py::object self, py::object X) {
    require_history(r, self);
    py::object m = max_lookback(r, self);
    if (!greater(m, py::int_(0))) {
        self.attr(r.lookback_data_X) = py::none();
        return;
    }
    py::object all = slice(py::none(), py::none());
    self.attr(r.lookback_data_X) = X[py::make_tuple(slice(negative(m), py::none()), all)].attr(r.copy)();
    py::object columns = self.attr(r.look_ahead_columns);
    if (!has_entries(columns)) return;
    py::object np = r.np.get();
    py::object data = self.attr(r.lookback_data_X);
    self.attr(r.look_ahead_mean) = np.attr("nanmean")(data[py::make_tuple(all, columns)], py::arg("axis") = 0);
    self.attr(r.look_ahead_mean) = self.attr(r.look_ahead_mean).attr(r.reshape)(-1, py::len(columns));
    self.attr(r.look_ahead_mean) =
        np.attr("repeat")(self.attr(r.look_ahead_mean), self.attr(r.pred_win), py::arg("axis") = 0);
}

py::object add_lookback_history_to_X(const Refs &r, py::object self, py::object X) {
    require_history(r, self);
    const bool rows = greater(max_lookback(r, self), py::int_(0));
    if (X.is_none()) return rows ? self.attr(r.lookback_data_X).attr(r.copy)() : py::none();
    if (!rows) return X;
    return join_rows(r, self.attr(r.lookback_data_X), X);
}

py::object add_exogenous_to_X(const Refs &r, py::object self, py::object X, py::object exogenous) {
    if (py::len(exogenous.attr(r.shape)) == 1) exogenous = exogenous.attr(r.reshape)(-1, 1);
    PYKIT_ASSERT(py::object(self.attr(r.pred_win)).equal(py::int_(py::len(exogenous))),
                 "number of rows in exogenous cols should match with pred win.");
    PYKIT_ASSERT(py::int_(py::len(self.attr(r.look_ahead_columns))).equal(exogenous.attr(r.shape)[py::int_(1)]),
                 "exogenous cols not in proper format.");
    return with_future_rows(r, X, exogenous, self.attr(r.look_ahead_columns), self.attr(r.pred_win));
}

// ---- passes through the transformers ------------------------------------------------------
py::tuple forward_fit_data_transformation(const Refs &r, py::object self, py::object X, py::object y) {
    py::ssize_t position = 0;
    for (auto item : transformers(r, self)) {
        auto [name, t] = unpack2(item);
        py::object result;
        if (pykit::lookup(t, r.fit_transform))
            result = t.attr(r.fit_transform)(X, y);
        else if (is_instance(t, r.XYScaler.get()))
            result = t.attr(r.fit)(X, y).attr(r.transform)(X, y);
        else
            result = t.attr(r.fit)(X, y).attr(r.transform)(X);
        auto [out, new_y] = split(std::move(result), y);
        y = new_y;
        if (is_instance(t, r.TSColumnTransformer.get()) || is_instance(t, r.FeatureUnion.get()))
            extend_later_steps(r, self, position, X, out);
        if (less(out.attr(r.shape)[py::int_(1)], X.attr(r.shape)[py::int_(1)]))
            r.LOGGER.get().attr("info")("Applying %s has reduced the number of columns. It may results in violation",
                                        py::str(name));
        X = out;
        ++position;
    }
    return py::make_tuple(X, y);
}

py::tuple forward_data_transformation(const Refs &r, py::object self, py::object X, py::object y) {
    for (auto item : transformers(r, self)) {
        auto [name, t] = unpack2(item);
        std::tie(X, y) = split(t.attr(r.transform)(X), y);
    }
    return py::make_tuple(X, y);
}

py::object inverse_data_transformation(const Refs &r, py::object self, py::object y) {
    py::list steps = transformers(r, self);
    for (py::ssize_t i = py::len(steps) - 1; i >= 0; --i) {
        auto [name, t] = unpack2(steps[i]);
        if (is_instance(t, r.TargetTransformer.get())) {
            const bool one_step = py::object(self.attr(r.pred_win)).equal(py::int_(1));
            py::object out = t.attr(r.inverse_transform)(y);
            const py::ssize_t n = py::len(self.attr(r.target_columns));
            y = one_step ? py::object(out.attr(r.reshape)(-1, n)) : regroup(r, out, n);
        } else if (is_instance(t, r.DualTransformer.get())) {
            y = t.attr(r.inverse_transform)(y);
        }
    }
    return y;
}

// ---- fitting -------------------------------------------------------------------------------
py::tuple get_fit_X_y(const Refs &r, py::object self, py::object X, py::object y) {
    require_lookback(r, self, "Set the lookback window");
    bool changed = false;
    try {
        auto [Xt, yt] = fit_transformers(r, self, X, y, changed);
        return py::make_tuple(Xt, yt);
    } catch (...) {
        if (changed) mark_failed(r, self);
        throw;
    }
}

py::object fit(const Refs &r, py::object self, py::object X, py::object y) {
    X = call(r, self, r.check_X, check_X, X);
    require_lookback(r, self, "Set the lookback window to integer value");
    bool changed = false;
    try {
        auto [Xt, yt] = fit_transformers(r, self, X, y, changed);
        py::object regressor = self.attr(r.pred_interval_regressor);
        if (truthy(regressor)) {
            py::object clone = py::module_::import("sklearn.base").attr("clone");
            py::object fresh = clone(final_estimator(r, self));
            changed = true;
            regressor.attr(r.estimator) = fresh;
            regressor.attr(r.fit)(Xt, yt);
        } else {
            py::object final = final_estimator(r, self);
            changed = true;
            final.attr(r.fit)(Xt, yt);
        }
    } catch (...) {
        if (changed) mark_failed(r, self);
        throw;
    }
    if (failed_fit(r, self)) py::delattr(self, r.failed_fit);
    return self;
}

}  // namespace forecaster
