// quorel_ts_libs.utils.input_guard - checks and prepares a user's table for a
// forecasting or anomaly-prediction job (class DataHelper).
//
// Design notes: every method is a thin Python function over a C++ body; the
// bodies call each other directly.  The constants, the catalog and pandas are
// the module globals of the same names, read at each use.  The per-cell work
// (numeric text, text time stamps, step statistics) lives in cells.cpp.
#include "guard.hpp"

namespace py = pybind11;
using guard::Env;
using guard::fmt;

namespace {

using EnvRef = std::shared_ptr<Env>;
inline void check_str(py::handle o, const char *name) { pykit::check_type(o, name, &PyUnicode_Type); }
inline void check_list(py::handle o, const char *name) { pykit::check_type(o, name, &PyList_Type); }
inline py::object builtin(const char *n) { return pykit::builtin(n); }
using pykit::contains;
using pykit::truthy;
template <class... A> py::list list_of(A &&...a) {
    py::list l;
    (l.append(std::forward<A>(a)), ...);
    return l;
}
inline py::object strlist(py::handle items) {  // [str(x) for x in items]
    py::list out;
    for (py::handle x : items) out.append(py::str(x));
    return out;
}

// ---- job parameters ----

void validate_input_params(const Env &env, py::object lt, py::object tc, py::object fc, py::object uh,
                           py::object ts) {
    check_str(lt, "learning_type");
    check_str(ts, "tshirt_size");
    py::object F = env.FORECASTING.get(), A = env.ANOMALY.get();
    if (lt.not_equal(F) && lt.not_equal(A))
        env.error("QUORELTSLIBS0068E", py::str(fmt(F) + py::str("  or ") + fmt(A)), lt);
    if (lt.equal(F) && tc.is_none()) env.error("QUORELTSLIBS0092E", env.TARGET.get(), env.TARGET.get());
    if (lt.equal(A) && fc.is_none()) env.error("QUORELTSLIBS0092E", env.FEATURE.get(), env.FEATURE.get());
    if (lt.equal(A) && !uh.is_none()) env.error("QUORELTSLIBS0094E");
    py::tuple sizes = py::make_tuple(env.SMALL.get(), env.MEDIUM.get(), env.LARGE.get(), env.EXTRA_LARGE.get());
    if (!contains(sizes, ts))
        env.error("QUORELTSLIBS0103E", ts, py::str(py::str("[") + py::str(", ").attr("join")(sizes) + py::str("]")));
}

void validate_input_data_col_num(const Env &env, py::object lt, py::object ts, py::object tc, py::object fc) {
    check_str(lt, "learning_type");
    check_str(ts, "tshirt_size");
    check_list(tc, "target_columns");
    check_list(fc, "feature_columns");
    py::list col_role;
    py::ssize_t col_num = 0;
    if (lt.equal(env.FORECASTING.get()) && !tc.is_none()) {
        col_role.append(env.TARGET.get());
        col_num = py::len(tc);
        if (!fc.is_none() && py::len(fc) > py::len(tc)) {
            col_role.append(env.SUPPORTING.get());
            col_num = py::len(fc);
        }
    } else if (lt.equal(env.ANOMALY.get()) && !fc.is_none()) {
        col_role.append(env.FEATURE.get());
        col_num = py::len(fc);
    }
    py::object lim = env.LIMITS.get();
    if (!contains(lim, lt) || !contains(lim[lt], ts)) return;
    py::object col_max = lim[lt][ts][env.COLUMN.get()][env.MAX.get()];
    if (py::int_(col_num) > col_max) {
        py::object role_str = py::str("");
        if (py::len(col_role) == 1) role_str = col_role[0];
        else if (py::len(col_role) == 2) role_str = py::str(fmt(col_role[0]) + py::str(" and ") + fmt(col_role[1]));
        env.error("QUORELTSLIBS0093E", role_str, py::str(col_max));
    }
}

// ---- column references ----

py::object get_cols_idx(const Env &env, py::object df, py::object cols, py::object role, py::object lt,
                        py::object warn_msg) {
    check_list(cols, "cols");
    check_str(role, "col_role");
    check_str(lt, "learning_type");
    check_list(warn_msg, "warn_msg");
    py::list df_columns = df.attr("columns").attr("to_list")();
    py::list col_idx;
    py::int_ zero(0);
    for (py::handle col : cols) {
        py::object ref = py::reinterpret_borrow<py::object>(col);
        bool found = false;
        if (PyLong_Check(col.ptr())) {
            found = zero <= ref && ref < py::int_(py::len(df.attr("columns")));
            if (found) col_idx.append(ref);
        } else if (PyUnicode_Check(col.ptr())) {
            found = contains(df_columns, ref);
            if (found) col_idx.append(df_columns.attr("index")(ref));
        } else if (PyFloat_Check(col.ptr())) {
            py::object pos = builtin("int")(ref);
            found = zero <= pos && pos < py::int_(py::len(df.attr("columns")));
            if (found) col_idx.append(pos);
        } else {
            continue;  // not a column reference
        }
        if (!found && !warn_msg.is_none()) env.cat.append(warn_msg, "QUORELTSLIBS0016W", py::str(ref));
    }
    const bool F = lt.equal(env.FORECASTING.get()), A = lt.equal(env.ANOMALY.get());
    if (role.equal(env.TARGET.get())) {
        if (F && py::len(col_idx) == 0) env.error("QUORELTSLIBS0072E", role, strlist(cols));
        if (A) col_idx.attr("sort")();
        return std::move(col_idx);
    }
    if (role.equal(env.FEATURE.get())) {
        if (A) {
            if (py::len(col_idx) == 0) env.error("QUORELTSLIBS0072E", role, strlist(cols));
            col_idx.attr("sort")();
        }
        return std::move(col_idx);
    }
    if (role.equal(env.TIMESTAMP.get()) || role.equal(env.LABEL.get())) {
        if (py::len(col_idx) == 0) env.error("QUORELTSLIBS00104E", role, strlist(cols));
        return col_idx[0];
    }
    return std::move(col_idx);
}

// check_label false: the time column's label is taken as it is (process_data
// works with tables whose labels are not str).
void check_time_col_specified_twice(const Env &env, py::object idx, py::object name, py::object other,
                                    py::object role, bool check_label = true) {
    if (check_label) check_str(name, "time_col_name");
    check_list(other, "other_col_idx");
    check_str(role, "col_role");
    if (contains(other, idx)) env.error("QUORELTSLIBS0074E", py::str(name), role);
}

// ---- numeric text and missing values ----

py::object str2float(const Env &env, py::object df, py::object col_idx, py::object role) {
    check_list(col_idx, "col_idx");
    check_str(role, "col_role");
    py::object is_string_dtype = env.types().attr("is_string_dtype");
    for (py::handle i : col_idx) {
        py::object dtype = df.attr("dtypes").attr("iloc")[i];
        if (!truthy(is_string_dtype(dtype))) continue;
        py::object col_name;
        try {
            col_name = df.attr("columns")[i];
            py::object columns = df.attr("columns");
            // the fast way needs the label to name exactly one column
            bool plain = py::int_(columns.attr("nlevels")).cast<int>() == 1 && truthy(columns.attr("is_unique"));
            if (!plain || !guard::text_column_to_float(df, col_name)) guard::text_column_to_float_literal(df, col_name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object text = env.cat.text("QUORELTSLIBS0073E", role, col_name, py::str(e.value()));
            pykit::raise_chained(e, PyExc_Exception, text);
        }
    }
    return df;
}

void check_missing(const Env &env, py::object df, py::object col_idx, py::object missing_value) {
    check_list(col_idx, "col_idx");
    py::object np = env.np.get();
    for (py::handle i : col_idx) {
        py::object col_name = df.attr("columns")[i];
        py::object col_val = df[col_name];
        py::object count;
        if (missing_value.is(np.attr("NaN")))
            count = np.attr("isnan")(col_val).attr("sum")(py::arg("axis") = 0);
        else
        {
            auto eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(col_val.ptr(), missing_value.ptr(), Py_EQ));
            if (!eq) throw py::error_already_set();
            count = eq.attr("sum")(py::arg("axis") = 0);
        }
        if (count > py::int_(0)) env.error("QUORELTSLIBS0091E", col_name);
    }
}

// ---- holdout ----

void check_user_holdout_metadata(const Env &env, py::object train, py::object hold) {
    py::object nt = train.attr("shape")[py::int_(1)], nh = hold.attr("shape")[py::int_(1)];
    if (nt.not_equal(nh)) env.error("QUORELTSLIBS0081E", nh, nt);
    py::object lt = train.attr("columns").attr("tolist")(), lh = hold.attr("columns").attr("to_list")();
    if (lt.not_equal(lh)) env.error("QUORELTSLIBS0082E", lh, lt);
}

void check_user_holdout_newer(const Env &env, py::object train, py::object hold, py::object time_col,
                              bool check_label = true) {
    if (check_label) check_str(time_col, "time_col");
    py::object tcol = train[time_col], hcol = hold[time_col];
    // an empty table has no time stamp to compare; its length is judged later
    if (py::len(tcol) == 0 || py::len(hcol) == 0) return;
    if (tcol.attr("iat")[py::int_(-1)] > hcol.attr("iat")[py::int_(0)]) env.error("QUORELTSLIBS0087E");
}

py::tuple validate_user_holdout_len(const Env &env, py::object train, py::object hold, py::object lt,
                                    py::object hs, py::object warn_msg) {
    check_str(lt, "learning_type");
    check_list(warn_msg, "warn_msg");
    py::object lim = env.LIMITS.get();
    if (!contains(lim, lt)) return py::make_tuple(hold, hs);
    py::object ratio = lim[lt][env.ROW.get()][env.HOLDOUT_MAX_RATIO.get()];
    py::object len_threshold = py::int_(py::len(train) + py::len(hold)) * builtin("float")(ratio);
    py::int_ one(1);
    bool too_long = (one > hs && hs > ratio) || hs > len_threshold;
    if (!too_long) return py::make_tuple(hold, hs);
    py::object cut = builtin("int")(len_threshold);
    if (hs < one) {
        hs = ratio;
        hold = hold.attr("head")(cut);
    } else {
        hs = cut;
        hold = hold.attr("head")(hs);
    }
    if (!warn_msg.is_none()) {
        py::object words = ratio.equal(env.Fraction.get()(1, 3)) ? py::object(py::str("one third")) : py::object(py::str(ratio));
        env.cat.append(warn_msg, "QUORELTSLIBS0006W", words);
    }
    return py::make_tuple(hold, hs);
}

py::object validate_input_data(const Env &env, py::object df, py::object lt, py::object hs, py::object warn_msg,
                               py::object holdout_df) {
    check_str(lt, "learning_type");
    check_list(warn_msg, "warn_msg");
    if (df.is_none()) env.error("QUORELTSLIBS0069E");
    py::int_ n_samples(py::len(df));
    py::object flt = builtin("float"), round = builtin("round");
    py::int_ zero(0);
    py::float_ one(1.0);
    if (!holdout_df.is_none()) {
        check_user_holdout_metadata(env, df, holdout_df);
        hs = py::int_(py::len(holdout_df));
        if (hs.equal(zero)) env.error("QUORELTSLIBS0070E", hs, n_samples);
    } else {
        py::object lim = env.LIMITS.get();
        if (contains(lim, lt)) {
            py::object row = lim[lt][env.ROW.get()];
            py::object ratio = row[env.HOLDOUT_MAX_RATIO.get()];
            py::object len_threshold = builtin("int")(n_samples * flt(ratio));
            const bool A = lt.equal(env.ANOMALY.get());
            py::object hmax, hmin;
            if (A) {
                hmax = row[env.HOLDOUT_MAX.get()];
                hmin = lim[env.ANOMALY.get()][env.ROW.get()][env.HOLDOUT_MIN.get()];
            }
            if (hs <= zero) env.error("QUORELTSLIBS0095E", hs);
            if (A) {
                if (hs < one && builtin("int")(hs * n_samples) < hmin)
                    env.error("QUORELTSLIBS0098E", hs, round(flt(hmin) / n_samples, 3));
                if (hs > one && hs < hmin) env.error("QUORELTSLIBS0097E", hs, hmin);
                hmax = builtin("min")(len_threshold, hmax);
                if (one > hs && hs > flt(hmax) / n_samples) {
                    py::object r = round(flt(hmax) / n_samples, 3);
                    env.warn(warn_msg, "QUORELTSLIBS0013W", hs, r, r);
                    hs = hmax;
                }
                if (hs > hmax) {
                    env.warn(warn_msg, "QUORELTSLIBS0012W", hs, hmax, hmax);
                    hs = hmax;
                }
            } else if (lt.equal(env.FORECASTING.get())) {
                if (hs > len_threshold) env.error("QUORELTSLIBS0101E", hs, builtin("int")(len_threshold), ratio);
                if (py::int_(1) > hs && hs > ratio) env.error("QUORELTSLIBS0102E", hs, ratio);
            }
        }
    }
    py::object kind = env.np.get().attr("asarray")(hs).attr("dtype").attr("kind");
    if (kind.equal(py::str("f")) && hs < py::int_(1)) return builtin("int")(n_samples * hs);
    return builtin("int")(hs);
}

// ---- row counts ----

py::object validate_data_len(const Env &env, py::object df, py::object lt, py::object ts, py::object warn_msg) {
    check_str(lt, "learning_type");
    check_str(ts, "tshirt_size");
    check_list(warn_msg, "warn_msg");
    py::int_ df_len(py::len(df));
    py::object lim = env.LIMITS.get();
    if (!contains(lim, lt)) return df;
    py::object row_min = lim[lt][env.ROW.get()][env.MIN.get()];
    const bool F = lt.equal(env.FORECASTING.get());
    if (F && df_len < row_min) env.error("QUORELTSLIBS0084E", py::str(row_min));
    if (lt.equal(env.ANOMALY.get()) && df_len < row_min) env.error("QUORELTSLIBS0096E", py::str(row_min));
    if (F && df_len <= lim[lt][env.ROW.get()][env.THRESHOLD.get()]) env.warn(warn_msg, "QUORELTSLIBS0007W");
    if (!contains(lim[lt], ts)) return df;
    py::object row_max = lim[lt][ts][env.ROW.get()][env.MAX.get()];
    if (df_len > row_max) {
        df = df.attr("tail")(row_max);
        env.warn(warn_msg, "QUORELTSLIBS0005W", py::str(row_max));
    }
    return df;
}

// ---- time column ----

// Removes the rows at the flagged positions from df in place, keeping the other
// rows' index labels (labels may repeat, so rows are dropped by position).
void drop_rows_in_place(py::object df, py::object flags) {
    py::object np = py::module_::import("numpy");
    py::object mask = np.attr("asarray")(flags, py::arg("dtype") = "bool");
    py::object keep_index = df.attr("index")[mask.attr("__invert__")()];
    df.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
    df.attr("drop")(py::arg("index") = np.attr("flatnonzero")(mask), py::arg("inplace") = true);
    df.attr("index") = keep_index;
}

void parse_time_col(const Env &env, py::object data_df, py::object time_col, py::object data_type,
                    bool check_label = true) {
    if (check_label) check_str(time_col, "time_col");
    py::object isna = data_df[time_col].attr("isna")();
    if (truthy(isna.attr("any")())) drop_rows_in_place(data_df, isna);
    py::object col = data_df[time_col];
    py::module_ types = env.types();
    if (truthy(types.attr("is_numeric_dtype")(col))) return;
    if (truthy(types.attr("is_string_dtype")(col))) {
        guard::parse_text_time_column(env, data_df, time_col);
        return;
    }
    if (truthy(types.attr("is_datetime64_any_dtype")(col))) {
        // a zone-aware column is brought to UTC; a naive one is taken as UTC
        if (col.attr("dt").attr("tz").is_none())
            data_df[time_col] = col.attr("dt").attr("tz_localize")("UTC");
        else
            data_df[time_col] = col.attr("dt").attr("tz_convert")("UTC");
        return;
    }
    py::object inferred = types.attr("infer_dtype")(col);
    if (inferred.equal(py::str("datetime")) || inferred.equal(py::str("date"))) {
        data_df[time_col] = env.pd.get().attr("to_datetime")(col);
        return;
    }
    env.error("QUORELTSLIBS0077E", py::str(py::str(": ") + fmt(col.attr("dtype")) + py::str("(") + fmt(inferred) +
                                           py::str(") in the ") + fmt(data_type.attr("value")) + py::str(" data")));
}

void validate_time_interval(const Env &env, py::object df, py::object time_col, py::object warn_msg,
                            py::object data_type, bool check_label = true) {
    if (check_label) check_str(time_col, "time_col");
    check_list(warn_msg, "warn_msg");
    py::object stats = guard::step_statistics(env, df, time_col);
    if (stats.is_none()) return;  // fewer than two steps: nothing to judge
    py::object td_mean = stats[py::int_(0)], td_stdev = stats[py::int_(1)];
    py::str where(py::str(" in the ") + fmt(data_type.attr("value")) + py::str(" data"));
    if (td_mean.equal(py::int_(0))) env.error("QUORELTSLIBS0071E", time_col, where);
    py::object relative_dev = py::float_(100.0) * td_stdev / td_mean;
    if (relative_dev > py::float_(20.0)) env.warn(warn_msg, "QUORELTSLIBS0004W", where);
}

py::tuple process_data_by_time_col(const Env &env, py::object df, py::object hold, py::object time_col,
                                   py::object lt, py::object hs, py::object warn_msg, bool check_label = true) {
    if (check_label) check_str(time_col, "time_col");
    check_str(lt, "learning_type");
    check_list(warn_msg, "warn_msg");
    py::object pd = env.pd.get(), DT = env.DataType.get();
    auto join = [&](py::object a, py::object b) {
        return pd.attr("concat")(list_of(a, b), py::arg("ignore_index") = true, py::arg("sort") = false);
    };
    if (time_col.is_none()) {
        if (hold.is_none()) return py::make_tuple(df, py::none(), hs);
        py::tuple r = validate_user_holdout_len(env, df, hold, lt, hs, warn_msg);
        return py::make_tuple(join(df, r[0]), r[0], r[1]);
    }
    py::object dup = df.attr("duplicated")(py::arg("subset") = list_of(time_col));
    if (truthy(dup.attr("any")())) env.error("QUORELTSLIBS0075E");
    if (!hold.is_none()) {
        parse_time_col(env, df, time_col, DT.attr("TRAINING"), false);
        const py::ssize_t before = py::len(hold);
        parse_time_col(env, hold, time_col, DT.attr("HOLDOUT"), false);
        const py::ssize_t after = py::len(hold);
        // rows without a time stamp are gone: the holdout is what is left of it
        if (after == 0) env.error("QUORELTSLIBS0070E", py::int_(0), py::int_(py::len(df)));
        if (after < before && hs >= py::int_(1) && hs > py::int_(after)) hs = py::int_(after);
    } else {
        parse_time_col(env, df, time_col, DT.attr("INPUT"), false);
    }
    df = df.attr("sort_values")(py::arg("by") = time_col);
    validate_time_interval(env, df, time_col, warn_msg, DT.attr("INPUT"), false);
    if (hold.is_none()) return py::make_tuple(df, py::none(), hs);
    hold = hold.attr("sort_values")(py::arg("by") = time_col);
    check_user_holdout_newer(env, df, hold, time_col, false);
    validate_time_interval(env, hold, time_col, warn_msg, DT.attr("HOLDOUT"), false);
    py::tuple r = validate_user_holdout_len(env, df, hold, lt, hs, warn_msg);
    return py::make_tuple(join(df, r[0]), r[0], r[1]);
}

// ---- the entry ----

py::object as_column_list(py::object arg) {
    if (py::isinstance<py::list>(arg)) return arg;
    if (arg.not_equal(py::int_(-1))) return list_of(arg);
    return py::list();
}

py::tuple process_data(const Env &env, py::object make_helper, py::object df, py::object lt, py::object tc,
                       py::object fc, py::object ts_col, py::object label, py::object hs, py::object hold,
                       py::object tshirt, py::object warn_msg) {
    check_str(lt, "learning_type");
    check_str(tshirt, "tshirt_size");
    check_list(warn_msg, "warn_msg");
    py::object dataHelper = make_helper();  // stateless; made as callers expect
    (void)dataHelper;
    validate_input_params(env, lt, tc, fc, hold, tshirt);
    tc = as_column_list(tc);
    fc = as_column_list(fc);
    hs = validate_input_data(env, df, lt, hs, warn_msg, hold);
    py::object target_idx = get_cols_idx(env, df, tc, env.TARGET.get(), lt, py::none());
    py::object feature_idx = get_cols_idx(env, df, fc, env.FEATURE.get(), lt, warn_msg);
    validate_input_data_col_num(env, lt, tshirt, target_idx, feature_idx);
    py::object ts_idx = py::int_(-1);
    if (!ts_col.is_none() && ts_col.not_equal(py::int_(-1)))
        ts_idx = get_cols_idx(env, df, list_of(ts_col), env.TIMESTAMP.get(), lt, py::none());
    py::object ts_name = py::none();
    if (ts_idx.not_equal(py::int_(-1))) {
        ts_name = df.attr("columns")[ts_idx];
        check_time_col_specified_twice(env, ts_idx, ts_name, target_idx, env.TARGET.get(), false);
        check_time_col_specified_twice(env, ts_idx, ts_name, feature_idx, env.FEATURE.get(), false);
    }
    const bool A = lt.equal(env.ANOMALY.get());
    py::object label_idx = label;
    if (!label.is_none() && A)
        label_idx = get_cols_idx(env, df, list_of(label), env.LABEL.get(), lt, py::none());
    if (A) {
        str2float(env, df, target_idx, env.FEATURE.get());
        check_missing(env, df, target_idx, env.np.get().attr("NaN"));
    } else {
        str2float(env, df, target_idx, env.TARGET.get());
    }
    py::list feat_idx;
    for (py::handle i : feature_idx)
        if (!contains(target_idx, i)) feat_idx.append(i);
    str2float(env, df, feat_idx, env.FEATURE.get());
    // only a resolved label is converted: in forecasting the label reference is
    // never read as a column position
    if (A && !label_idx.is_none()) str2float(env, df, list_of(label_idx), env.LABEL.get());
    py::tuple r = process_data_by_time_col(env, df, hold, ts_name, lt, hs, warn_msg, false);
    df = r[0];
    hold = r[1];
    hs = r[2];
    df = validate_data_len(env, df, lt, tshirt, warn_msg);
    return py::make_tuple(df, hold, hs, target_idx, feature_idx, ts_idx, label_idx);
}

void add_data_helper(py::module_ &m) {
    auto env = std::make_shared<Env>(m);
    py::object nan_default = m.attr("np").attr("NaN");  // one default object, read at load
    pykit::Global helper_cls(m, "DataHelper");
    py::object typing_union = m.attr("Union");
    py::object pd_frame = m.attr("pd").attr("DataFrame");
    py::object str_t = builtin("str"), list_t = builtin("list"), int_t = builtin("int"), float_t = builtin("float");

    pykit::Class c(m, "DataHelper", py::make_tuple(builtin("object")));
    py::object pdf = pykit::function(
        m, "DataHelper.process_data",
        [env, helper_cls](py::object df, py::object lt, py::object tc, py::object fc, py::object ts, py::object al,
                          py::object hs, py::object uh, py::object tshirt, py::object warn_msg) {
            return process_data(*env, helper_cls.get(), df, lt, tc, fc, ts, al, hs, uh, tshirt, warn_msg);
        },
        py::arg("df"), py::arg("learning_type"), py::arg("target_columns"), py::arg("feature_columns"),
        py::arg("timestamp_column"), py::arg("anomaly_label_column"), py::arg("holdout_size"),
        py::arg("user_holdout_df"), py::arg("tshirt_size"), py::arg("warn_msg"));
    py::dict ann;
    ann["df"] = pd_frame;
    ann["learning_type"] = str_t;
    ann["target_columns"] = typing_union[py::make_tuple(list_t, int_t, str_t)];
    ann["feature_columns"] = typing_union[py::make_tuple(list_t, int_t, str_t)];
    ann["timestamp_column"] = typing_union[py::make_tuple(int_t, float_t, str_t)];
    ann["anomaly_label_column"] = typing_union[py::make_tuple(int_t, float_t, str_t)];
    ann["holdout_size"] = typing_union[py::make_tuple(float_t, int_t)];
    ann["user_holdout_df"] = pd_frame;
    ann["tshirt_size"] = str_t;
    ann["warn_msg"] = list_t;
    pdf.attr("__annotations__") = ann;
    c.attr("process_data", py::staticmethod(pdf));

    c.def("validate_input_data_col_num", [env](py::object, py::object lt, py::object ts, py::object tc, py::object fc) {
        validate_input_data_col_num(*env, lt, ts, tc, fc);
    }, py::arg("learning_type"), py::arg("tshirt_size"), py::arg("target_columns") = py::none(),
       py::arg("feature_columns") = py::none());
    c.def("parse_time_col", [env](py::object, py::object data_df, py::object time_col, py::object data_type) {
        parse_time_col(*env, data_df, time_col, data_type);
    }, py::arg("data_df"), py::arg("time_col"), py::arg("data_type"));
    c.def("validate_time_interval", [env](py::object, py::object df, py::object time_col, py::object warn_msg,
                                          py::object data_type) {
        validate_time_interval(*env, df, time_col, warn_msg, data_type);
    }, py::arg("df"), py::arg("time_col"), py::arg("warn_msg"), py::arg("data_type"));
    c.def("check_user_holdout_newer", [env](py::object, py::object train, py::object hold, py::object time_col) {
        check_user_holdout_newer(*env, train, hold, time_col);
    }, py::arg("train_df"), py::arg("holdout_df"), py::arg("time_col"));
    c.def("validate_data_len", [env](py::object, py::object df, py::object lt, py::object ts, py::object warn_msg) {
        return validate_data_len(*env, df, lt, ts, warn_msg);
    }, py::arg("df"), py::arg("learning_type"), py::arg("tshirt_size"), py::arg("warn_msg"));
    c.def("validate_user_holdout_len", [env](py::object, py::object train, py::object hold, py::object lt,
                                             py::object hs, py::object warn_msg) {
        return validate_user_holdout_len(*env, train, hold, lt, hs, warn_msg);
    }, py::arg("train_df"), py::arg("holdout_df"), py::arg("learning_type"), py::arg("holdout_size"),
       py::arg("warn_msg"));
    c.def("check_user_holdout_metadata", [env](py::object, py::object train, py::object hold) {
        check_user_holdout_metadata(*env, train, hold);
    }, py::arg("train_df"), py::arg("holdout_df"));
    c.def("check_missing", [env](py::object, py::object df, py::object col_idx, py::object missing_value) {
        check_missing(*env, df, col_idx, missing_value);
    }, py::arg("df"), py::arg("col_idx"), py::arg("missing_value") = nan_default);
    c.def("validate_input_params", [env](py::object, py::object lt, py::object tc, py::object fc, py::object uh,
                                         py::object ts) {
        validate_input_params(*env, lt, tc, fc, uh, ts);
    }, py::arg("learning_type"), py::arg("target_columns"), py::arg("feature_columns"), py::arg("user_holdout_df"),
       py::arg("tshirt_size"));
    c.def("validate_input_data", [env](py::object, py::object df, py::object lt, py::object hs, py::object warn_msg,
                                       py::object holdout_df) {
        return validate_input_data(*env, df, lt, hs, warn_msg, holdout_df);
    }, py::arg("df"), py::arg("learning_type"), py::arg("holdout_size"), py::arg("warn_msg"),
       py::arg("holdout_df") = py::none());
    py::object gci = pykit::method(m, "DataHelper", "get_cols_idx",
        [env](py::object, py::object df, py::object cols, py::object role, py::object lt, py::object warn_msg) {
            return get_cols_idx(*env, df, cols, role, lt, warn_msg);
        }, py::arg("df"), py::arg("cols"), py::arg("col_role"), py::arg("learning_type"),
        py::arg("warn_msg") = py::none());
    py::dict gann;
    gann["return"] = typing_union[py::make_tuple(list_t, int_t)];
    gci.attr("__annotations__") = gann;
    c.attr("get_cols_idx", gci);
    c.def("check_time_col_specified_twice", [env](py::object, py::object idx, py::object name, py::object other,
                                                  py::object role) {
        check_time_col_specified_twice(*env, idx, name, other, role);
    }, py::arg("time_col_idx"), py::arg("time_col_name"), py::arg("other_col_idx"), py::arg("col_role"));
    c.def("str2float", [env](py::object, py::object df, py::object col_idx, py::object role) {
        return str2float(*env, df, col_idx, role);
    }, py::arg("df"), py::arg("col_idx"), py::arg("col_role"));
    c.def("process_data_by_time_col", [env](py::object, py::object df, py::object hold, py::object time_col,
                                            py::object lt, py::object hs, py::object warn_msg) {
        return process_data_by_time_col(*env, df, hold, time_col, lt, hs, warn_msg);
    }, py::arg("df"), py::arg("holdout_df"), py::arg("time_col"), py::arg("learning_type"), py::arg("holdout_size"),
       py::arg("warn_msg"));
    c.finish();
}

}  // namespace

PYKIT_MODULE(input_guard, m) {
    m.attr("Union") = py::module_::import("typing").attr("Union");
    m.attr("Fraction") = py::module_::import("fractions").attr("Fraction");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("Messages") = py::module_::import("quorel_ts_libs.utils.messages.messages").attr("Messages");
    py::module_ constants = py::module_::import("quorel_ts_libs.utils.constants");
    for (const char *name :
         {"DataType", "COLUMN_ROLE_TARGET", "COLUMN_ROLE_FEATURE", "COLUMN_ROLE_SUPPORTING_FEATURE",
          "COLUMN_ROLE_TIMESTAMP", "COLUMN_ROLE_ANOMALY_LABEL", "MIN", "MAX", "COLUMN", "ROW", "THRESHOLD",
          "HOLDOUT_MAX_RATIO", "HOLDOUT_MIN", "HOLDOUT_MAX", "INPUT_DATA_LIMITATION",
          "LEARNING_TYPE_TIMESERIES_FORECASTING", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", "TSHIRT_SIZE_SMALL",
          "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE"})
    {
        if (!py::hasattr(constants, name))  // as `from ... import name` fails
            pykit::raise(PyExc_ImportError, std::string("cannot import name '") + name +
                                                "' from 'quorel_ts_libs.utils.constants'");
        m.attr(name) = constants.attr(name);
    }
    add_data_helper(m);
}
