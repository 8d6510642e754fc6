// quorel_ts_libs.utils.input_guard - checks and prepares a user's table for a
// forecasting or anomaly-prediction job (class DataHelper).
//
// Design notes: every method is a thin Python function over a named C++ body
// that applies the method's type rules.  Each step is called on the DataHelper
// instance (process_data makes one per call): a step that a subclass, the class
// or the instance replaced runs through the interpreter, while DataHelper's own
// steps run their C++ bodies directly.  Where a step is handed a column label
// that need not be a str (tables with integer labels), the direct call skips
// the str rule.  The constants, the catalog and pandas are the
// module globals of the same names, read at each use.  The per-cell work
// (numeric text, text time stamps, step statistics) lives in cells.cpp.
#include "guard.hpp"

namespace py = pybind11;
using guard::fmt;
using guard::Refs;

namespace {

using pykit::check_str;
// Compares against the exact `PyList_Type`, so the argument name passed here is what identifies
// the offending parameter.
inline void check_list(py::handle o, const char *name) { pykit::check_type(o, name, &PyList_Type); }
inline py::object builtin(const char *n) { return pykit::builtin(n); }
using pykit::contains;
using pykit::truthy;
// Appends the arguments left to right through a fold over the comma operator. A list passed as an
// argument becomes one element and is not spread out, so list_of(df, holdout_df) has length 2.
template <class... A> py::list list_of(A &&...a) {
    py::list l;
    (l.append(std::forward<A>(a)), ...);
    return l;
}
// Gives error texts one uniform form for mixed references: [0, "a"] becomes ["0", "a"].
inline py::object strlist(py::handle items) {  // [str(x) for x in items]
    py::list out;
    for (py::handle x : items) out.append(py::str(x));
    return out;
}

// A step's C++ body as a callable of the step's own arguments, for r.own.call:
// each step runs on the DataHelper instance, through the interpreter where it
// was replaced.
template <class R, class... P>
auto body(const Refs &r, py::object self, R (*fn)(const Refs &, py::object, P...)) {
    // `r` is captured by reference and `self` by value, so the callable must not outlive the Refs
    // it was made from. The argument list P... is deduced from fn, which means a step's signature
    // and the arguments at its own.call site have to change together.
    return [&r, self, fn](P... p) { return fn(r, self, std::move(p)...); };
}

// ---- job parameters ----

void validate_input_params(const Refs &r, py::object self, py::object learning_type, py::object target_columns,
                           py::object feature_columns, py::object user_holdout_df, py::object tshirt_size) {
    check_str(learning_type, "learning_type");
    check_str(tshirt_size, "tshirt_size");
    py::object forecasting = r.FORECASTING.get(), anomaly = r.ANOMALY.get();
    // Past this test the learning type is one of the two constants, which is why the checks below
    // need no branch for other values.
    if (learning_type.not_equal(forecasting) && learning_type.not_equal(anomaly))
        r.error("QUORELTSLIBS0068E", py::str(fmt(forecasting) + py::str("  or ") + fmt(anomaly)), learning_type);
    // Only None is refused here. An empty list or -1 gets through and is caught later, when
    // get_cols_idx finds no target position for a forecasting job.
    if (learning_type.equal(forecasting) && target_columns.is_none())
        r.error("QUORELTSLIBS0092E", r.TARGET.get(), r.TARGET.get());
    // The mirror rule for anomaly prediction: features are required and targets may be None.
    if (learning_type.equal(anomaly) && feature_columns.is_none())
        r.error("QUORELTSLIBS0092E", r.FEATURE.get(), r.FEATURE.get());
    // Because of this refusal, an anomaly job reaches validate_input_data without a holdout table,
    // so its holdout size goes through anomaly_holdout.
    if (learning_type.equal(anomaly) && !user_holdout_df.is_none()) r.error("QUORELTSLIBS0094E");
    // The order of this tuple is also the order in the error text, and join() needs each of the
    // four constants to be a str.
    py::tuple sizes = py::make_tuple(r.SMALL.get(), r.MEDIUM.get(), r.LARGE.get(), r.EXTRA_LARGE.get());
    if (!contains(sizes, tshirt_size))
        r.error("QUORELTSLIBS0103E", tshirt_size,
                py::str(py::str("[") + py::str(", ").attr("join")(sizes) + py::str("]")));
}

// Compares one number with the column limit of the learning type and size. For forecasting that is
// the larger of the target and feature counts, for anomaly prediction the feature count. The roles
// list only records which words the error text uses.
void validate_input_data_col_num(const Refs &r, py::object self, py::object learning_type, py::object tshirt_size,
                                 py::object target_columns, py::object feature_columns) {
    check_str(learning_type, "learning_type");
    check_str(tshirt_size, "tshirt_size");
    check_list(target_columns, "target_columns");
    check_list(feature_columns, "feature_columns");
    py::list roles;
    py::ssize_t count = 0;
    if (learning_type.equal(r.FORECASTING.get()) && !target_columns.is_none()) {
        roles.append(r.TARGET.get());
        count = py::len(target_columns);
        // The comparison is strict. With 3 targets and 5 features the count is 5 and both roles
        // are named; with 3 and 3, or 3 and 2, it stays 3 and only the target role is named.
        if (!feature_columns.is_none() && py::len(feature_columns) > py::len(target_columns)) {
            roles.append(r.SUPPORTING.get());
            count = py::len(feature_columns);
        }
    } else if (learning_type.equal(r.ANOMALY.get()) && !feature_columns.is_none()) {
        roles.append(r.FEATURE.get());
        count = py::len(feature_columns);
    }
    py::object limits = r.LIMITS.get();
    // A learning type or size without an entry in the limits table has no column limit. This must
    // come before the nested lookup below, which would otherwise fail on the absent key.
    if (!contains(limits, learning_type) || !contains(limits[learning_type], tshirt_size)) return;
    py::object column_max = limits[learning_type][tshirt_size][r.COLUMN.get()][r.MAX.get()];
    // The maximum itself is still allowed: with a limit of 10, a count of 10 passes and 11 is
    // refused.
    if (py::int_(count) > column_max) {
        py::object role_text = py::str("");
        if (py::len(roles) == 1) role_text = roles[0];
        else if (py::len(roles) == 2) role_text = py::str(fmt(roles[0]) + py::str(" and ") + fmt(roles[1]));
        r.error("QUORELTSLIBS0093E", role_text, py::str(column_max));
    }
}

// ---- column references ----

// The position a reference names, or None when it names no column; `known`
// is false for a value that is no column reference at all.
py::object column_position(py::handle ref, const py::list &labels, bool &known) {
    // Set first so that the early returns below all report a real reference. A None result with
    // `known` true makes get_cols_idx warn, while `known` false makes it pass over the value
    // silently.
    known = true;
    const py::int_ width(py::len(labels));
    py::object value = py::reinterpret_borrow<py::object>(ref);
    // An int is a position, even in a table whose labels are ints. Negative values do not count
    // from the end: with 5 columns, 0 to 4 are accepted and -1 gives None. A bool is an int in
    // Python, so True means position 1.
    if (PyLong_Check(ref.ptr())) return py::int_(0) <= value && value < width ? value : py::none();
    // A str is a label. If the label occurs more than once, index() gives the first position.
    if (PyUnicode_Check(ref.ptr())) return contains(labels, value) ? labels.attr("index")(value) : py::none();
    // int() cuts toward zero before the range test, so 2.9 names position 2 and -0.5 names
    // position 0. NaN and infinity have no int value, and the conversion raises for them.
    if (PyFloat_Check(ref.ptr())) {
        py::object position = builtin("int")(value);
        return py::int_(0) <= position && position < width ? position : py::none();
    }
    known = false;
    return py::none();
}

// Turns references into positions, then shapes the result by role: target and feature give a list,
// timestamp and label give a single position. Callers must know the role to know which kind of
// value they get back.
py::object get_cols_idx(const Refs &r, py::object self, py::object df, py::object cols, py::object col_role,
                        py::object learning_type, py::object warn_msg) {
    check_list(cols, "cols");
    check_str(col_role, "col_role");
    check_str(learning_type, "learning_type");
    check_list(warn_msg, "warn_msg");
    py::list labels = df.attr("columns").attr("to_list")();
    py::list col_idx;
    for (py::handle col : cols) {
        bool known = false;
        py::object position = column_position(col, labels, known);
        // Positions keep the order of `cols`, and a column referenced twice is entered twice. For
        // labels a, b, c and references ["c", 0, "z"] the result is [2, 0], with one warning for
        // "z".
        if (!position.is_none()) col_idx.append(position);
        else if (known && !warn_msg.is_none()) r.cat.append(warn_msg, "QUORELTSLIBS0016W", py::str(col));
    }
    const bool forecasting = learning_type.equal(r.FORECASTING.get()), anomaly = learning_type.equal(r.ANOMALY.get());
    if (col_role.equal(r.TARGET.get())) {
        // Only forecasting insists on a target. In an anomaly job an empty target list is returned
        // as it is.
        if (forecasting && py::len(col_idx) == 0) r.error("QUORELTSLIBS0072E", col_role, strlist(cols));
        // Anomaly jobs get ascending positions, [2, 0] becoming [0, 2], while forecasting keeps
        // the order the caller gave.
        if (anomaly) col_idx.attr("sort")();
        return std::move(col_idx);
    }
    if (col_role.equal(r.FEATURE.get())) {
        // For forecasting, features are optional, so the list may come back empty and stays in the
        // caller's order.
        if (anomaly) {
            if (py::len(col_idx) == 0) r.error("QUORELTSLIBS0072E", col_role, strlist(cols));
            col_idx.attr("sort")();
        }
        return std::move(col_idx);
    }
    if (col_role.equal(r.TIMESTAMP.get()) || col_role.equal(r.LABEL.get())) {
        // Exactly one position is needed here, so finding none is an error for either learning
        // type. This also protects the [0] lookup below.
        if (py::len(col_idx) == 0) r.error("QUORELTSLIBS00104E", col_role, strlist(cols));
        // Further positions are ignored. resolve_columns passes a one-element list for these
        // roles.
        return col_idx[0];
    }
    // Any other role gets the unsorted list, with no check for emptiness.
    return std::move(col_idx);
}

// The time column's label is taken as it is: process_data works with tables
// whose labels are not str.
void time_column_not_in(const Refs &r, py::object time_col_idx, py::object time_col_name, py::object other_col_idx,
                        py::object col_role) {
    check_list(other_col_idx, "other_col_idx");
    check_str(col_role, "col_role");
    // The comparison is by position, not by label. The label only goes into the error text and is
    // turned into a str because it may be an integer.
    if (contains(other_col_idx, time_col_idx)) r.error("QUORELTSLIBS0074E", py::str(time_col_name), col_role);
}

// The form bound on the class: it adds the str rule for the label and leaves the test to
// time_column_not_in, which resolve_columns hands over directly as the step's body.
void check_time_col_specified_twice(const Refs &r, py::object self, py::object time_col_idx, py::object time_col_name,
                                    py::object other_col_idx, py::object col_role) {
    check_str(time_col_name, "time_col_name");
    time_column_not_in(r, time_col_idx, time_col_name, other_col_idx, col_role);
}

// ---- numeric text and missing values ----

py::object str2float(const Refs &r, py::object self, py::object df, py::object col_idx, py::object col_role) {
    check_list(col_idx, "col_idx");
    check_str(col_role, "col_role");
    // Taken from the pandas module held in Refs, so a patched `pd` in the module does not change
    // which columns count as text.
    py::object is_string_dtype = r.types.attr("is_string_dtype");
    for (py::handle i : col_idx) {
        // The dtype is looked up by position, which stays unambiguous when two columns share a
        // label.
        py::object dtype = df.attr("dtypes").attr("iloc")[i];
        // The dtype is tested, not the values, so an object column counts as text whatever it
        // holds. Numeric columns are skipped and keep their dtype.
        if (!truthy(is_string_dtype(dtype))) continue;
        // Declared outside the try block so that the handler can name the column that failed.
        py::object col_name;
        try {
            col_name = df.attr("columns")[i];
            py::object columns = df.attr("columns");
            // the fast way needs the label to name exactly one column
            const bool plain = py::object(columns.attr("nlevels")).equal(py::int_(1)) && truthy(columns.attr("is_unique"));
            // The fast way reports false with the column unchanged, so the general way starts from
            // the original text. With a repeated label or a multi-level header the fast way is not
            // tried at all.
            if (!plain || !guard::text_column_to_float(r, df, col_name))
                guard::text_column_to_float_general(df, col_name);
        } catch (py::error_already_set &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and must pass through
            // untranslated.
            if (!e.matches(PyExc_Exception)) throw;
            py::object text = r.cat.text("QUORELTSLIBS0073E", col_role, col_name, py::str(e.value()));
            pykit::raise_chained(e, PyExc_Exception, text);
        }
    }
    // The same table object that came in: the conversion happens in place, and the return value is
    // only a convenience for callers.
    return df;
}

// Stops at the first listed column that holds the missing value, so the error names one column
// even if several are affected.
void check_missing(const Refs &r, py::object self, py::object df, py::object col_idx, py::object missing_value) {
    check_list(col_idx, "col_idx");
    py::object np = r.np.get();
    for (py::handle i : col_idx) {
        py::object col_name = df.attr("columns")[i];
        py::object values = df[col_name];
        py::object count;
        // NaN equals nothing, itself included, so it cannot be counted with ==. It is recognised
        // by identity, which means a caller who wants NaN counted has to pass the np.NaN object
        // itself or rely on the default.
        if (missing_value.is(np.attr("NaN"))) {
            // isnan works on numbers only, so text columns must have been through str2float first.
            // convert_columns keeps that order.
            count = np.attr("isnan")(values).attr("sum")(py::arg("axis") = 0);
        } else {
            count = pykit::compare(values, missing_value, Py_EQ).attr("sum")(py::arg("axis") = 0);
        }
        if (count > py::int_(0)) r.error("QUORELTSLIBS0091E", col_name);
    }
}

// ---- holdout ----

void check_user_holdout_metadata(const Refs &r, py::object self, py::object train_df, py::object holdout_df) {
    py::object train_width = train_df.attr("shape")[py::int_(1)], holdout_width = holdout_df.attr("shape")[py::int_(1)];
    // Comparing the widths first gives a table with too many or too few columns its own message,
    // before any labels are compared.
    if (train_width.not_equal(holdout_width)) r.error("QUORELTSLIBS0081E", holdout_width, train_width);
    py::object train_labels = train_df.attr("columns").attr("tolist")();
    py::object holdout_labels = holdout_df.attr("columns").attr("to_list")();
    // The labels are compared as lists, so order counts: ["a", "b"] against ["b", "a"] is refused
    // although the names are the same.
    if (train_labels.not_equal(holdout_labels)) r.error("QUORELTSLIBS0082E", holdout_labels, train_labels);
}

// Compares just the last training stamp with the first holdout stamp, so the answer only holds if
// both tables are already sorted ascending by time. order_by_time sorts them before it calls this
// step.
void holdout_is_newer(const Refs &r, py::object train_df, py::object holdout_df, py::object time_col) {
    py::object train_times = train_df[time_col], holdout_times = holdout_df[time_col];
    // an empty table has no time stamp to compare; its length is judged later
    if (py::len(train_times) == 0 || py::len(holdout_times) == 0) return;
    // iat reads by position, so index labels shuffled by sorting do not matter. Equal stamps pass,
    // because only a strictly later training stamp is an error.
    if (train_times.attr("iat")[py::int_(-1)] > holdout_times.attr("iat")[py::int_(0)]) r.error("QUORELTSLIBS0087E");
}

void check_user_holdout_newer(const Refs &r, py::object self, py::object train_df, py::object holdout_df,
                              py::object time_col) {
    check_str(time_col, "time_col");
    holdout_is_newer(r, train_df, holdout_df, time_col);
}

// Shortens a user's holdout that takes too large a part of all rows, and returns the table
// together with the size that now applies. Nothing is written to the given table, since head()
// yields a new one.
py::tuple validate_user_holdout_len(const Refs &r, py::object self, py::object train_df, py::object holdout_df,
                                    py::object learning_type, py::object holdout_size, py::object warn_msg) {
    check_str(learning_type, "learning_type");
    check_list(warn_msg, "warn_msg");
    py::object limits = r.LIMITS.get();
    if (!contains(limits, learning_type)) return py::make_tuple(holdout_df, holdout_size);
    py::object ratio = limits[learning_type][r.ROW.get()][r.HOLDOUT_MAX_RATIO.get()];
    // The limit is a part of both tables together. With 60 training rows, 40 holdout rows and a
    // ratio of 0.25 it is 100 * 0.25 = 25.0, so a size of 40 is cut to the first 25 rows.
    py::object len_threshold = py::int_(py::len(train_df) + py::len(holdout_df)) * builtin("float")(ratio);
    const py::int_ one(1);
    // The size may be a share below 1, compared with the ratio, or a row count, compared with the
    // threshold. A size of exactly 1 is a row count.
    const bool too_long = (one > holdout_size && holdout_size > ratio) || holdout_size > len_threshold;
    if (!too_long) return py::make_tuple(holdout_df, holdout_size);
    py::object cut = builtin("int")(len_threshold);
    // The size keeps its form: a share is replaced by the ratio and a count by the cut, while the
    // table is cut to the same number of rows in both cases.
    if (holdout_size < one) {
        holdout_size = ratio;
        holdout_df = holdout_df.attr("head")(cut);
    } else {
        holdout_size = cut;
        // head() keeps the rows next to the training data, which are the earliest ones once the
        // holdout is sorted by time.
        holdout_df = holdout_df.attr("head")(holdout_size);
    }
    if (!warn_msg.is_none()) {
        // A Fraction would print as "1/3", so this one value is written out in words. Other ratios
        // appear as their plain str.
        py::object words = ratio.equal(r.Fraction.get()(1, 3)) ? py::object(py::str("one third")) : py::object(py::str(ratio));
        r.cat.append(warn_msg, "QUORELTSLIBS0006W", words);
    }
    return py::make_tuple(holdout_df, holdout_size);
}

// Anomaly prediction: a holdout below the minimum is refused, one above the
// maximum is reduced to it with a warning.
py::object anomaly_holdout(const Refs &r, py::object holdout_size, py::object holdout_min, py::object holdout_max,
                           py::object len_threshold, py::int_ n_samples, py::object warn_msg) {
    py::object to_float = builtin("float"), round = builtin("round");
    const py::float_ one(1.0);
    // A share of no rows is no row: its bounds (quotients by the row count) do
    // not exist, and the row-count minimum reports the empty table later.
    if (n_samples.equal(py::int_(0)) && holdout_size < one) return holdout_size;
    // The share is judged by the whole rows it yields. For 500 rows, a share of 0.01 gives 5; with
    // a minimum of 10 that is refused, and the message offers 10 / 500 = 0.02 as the smallest
    // share.
    if (holdout_size < one && builtin("int")(holdout_size * n_samples) < holdout_min)
        r.error("QUORELTSLIBS0098E", holdout_size, round(to_float(holdout_min) / n_samples, 3));
    // Sizes above 1 are row counts and are compared with the minimum directly.
    if (holdout_size > one && holdout_size < holdout_min) r.error("QUORELTSLIBS0097E", holdout_size, holdout_min);
    // From here on one number stands for both upper limits, the ratio's part of the rows and the
    // fixed maximum, whichever is smaller.
    holdout_max = builtin("min")(len_threshold, holdout_max);
    // A share is compared with the maximum expressed as a share. For 1000 rows and a maximum of
    // 200 the bound is 0.2, so a share of 0.5 is reduced.
    if (one > holdout_size && holdout_size > to_float(holdout_max) / n_samples) {
        py::object share = round(to_float(holdout_max) / n_samples, 3);
        r.warn(warn_msg, "QUORELTSLIBS0013W", holdout_size, share, share);
        // The size changes from a share to a row count here, 0.5 becoming 200 in that example. The
        // test below then finds it equal to the maximum and adds no second warning.
        holdout_size = holdout_max;
    }
    // Reached with a row count above the maximum, which is reduced with its own message.
    if (holdout_size > holdout_max) {
        r.warn(warn_msg, "QUORELTSLIBS0012W", holdout_size, holdout_max, holdout_max);
        holdout_size = holdout_max;
    }
    return holdout_size;
}

// Without a user holdout: the requested size held to the learning type's limits.
py::object limited_holdout(const Refs &r, py::object learning_type, py::object holdout_size, py::int_ n_samples,
                           py::object warn_msg) {
    py::object limits = r.LIMITS.get();
    // A learning type without limits keeps the requested size unchanged, and none of the tests
    // below apply to it.
    if (!contains(limits, learning_type)) return holdout_size;
    py::object row_limits = limits[learning_type][r.ROW.get()];
    py::object ratio = row_limits[r.HOLDOUT_MAX_RATIO.get()];
    // float() turns a Fraction into a plain number, and int() rounds down for positive values: 100
    // rows at one third give 33.
    py::object len_threshold = builtin("int")(n_samples * builtin("float")(ratio));
    const bool anomaly = learning_type.equal(r.ANOMALY.get());
    // Both stay empty objects unless the job is an anomaly prediction, so they may only be used in
    // that branch.
    py::object holdout_max, holdout_min;
    if (anomaly) {
        holdout_max = row_limits[r.HOLDOUT_MAX.get()];
        holdout_min = limits[r.ANOMALY.get()][r.ROW.get()][r.HOLDOUT_MIN.get()];
    }
    // Comes before the type-specific limits, so zero and negative sizes get this message whether
    // they were meant as a share or as a count.
    if (holdout_size <= py::int_(0)) r.error("QUORELTSLIBS0095E", holdout_size);
    if (anomaly) return anomaly_holdout(r, holdout_size, holdout_min, holdout_max, len_threshold, n_samples, warn_msg);
    if (learning_type.equal(r.FORECASTING.get())) {
        // Refuses where the anomaly branch would reduce: with a threshold of 33, a size of 33
        // passes and 34 is an error.
        if (holdout_size > len_threshold)
            r.error("QUORELTSLIBS0101E", holdout_size, builtin("int")(len_threshold), ratio);
        // A share such as 0.5 is smaller than a threshold of 33 rows and slips past the test
        // above, so shares are compared with the ratio separately.
        if (py::int_(1) > holdout_size && holdout_size > ratio) r.error("QUORELTSLIBS0102E", holdout_size, ratio);
    }
    return holdout_size;
}

// Settles the holdout size and always hands it back as a whole number of rows, whether it came as
// a share, as a count or as the length of a user's holdout table.
py::object validate_input_data(const Refs &r, py::object self, py::object df, py::object learning_type,
                               py::object holdout_size, py::object warn_msg, py::object holdout_df) {
    check_str(learning_type, "learning_type");
    check_list(warn_msg, "warn_msg");
    if (df.is_none()) r.error("QUORELTSLIBS0069E");
    const py::int_ n_samples(py::len(df));
    if (!holdout_df.is_none()) {
        // Runs before the holdout's length is used, so a table with different columns is refused
        // first.
        r.own.call(self, r.metadata_, body(r, self, check_user_holdout_metadata), df, holdout_df);
        // A given holdout table overrides the requested size: its own length counts, and the
        // limits in limited_holdout are not applied to it here.
        holdout_size = py::int_(py::len(holdout_df));
        if (holdout_size.equal(py::int_(0))) r.error("QUORELTSLIBS0070E", holdout_size, n_samples);
    } else {
        holdout_size = limited_holdout(r, learning_type, holdout_size, n_samples, warn_msg);
    }
    // Going through asarray gives Python numbers and numpy scalars the same dtype kind, "f" for
    // floating point.
    py::object kind = r.np.get().attr("asarray")(holdout_size).attr("dtype").attr("kind");
    // A share becomes rows, rounded down: 0.2 of 99 rows is 19.8, hence 19. A float of 1 or more,
    // such as 12.0, is a count and falls through to the line below.
    if (kind.equal(py::str("f")) && holdout_size < py::int_(1)) return builtin("int")(n_samples * holdout_size);
    return builtin("int")(holdout_size);
}

// ---- row counts ----

py::object validate_data_len(const Refs &r, py::object self, py::object df, py::object learning_type,
                             py::object tshirt_size, py::object warn_msg) {
    check_str(learning_type, "learning_type");
    check_str(tshirt_size, "tshirt_size");
    check_list(warn_msg, "warn_msg");
    const py::int_ rows(py::len(df));
    py::object limits = r.LIMITS.get();
    // Without limits for the learning type the table is returned untouched. The lookups below rely
    // on the entry being there.
    if (!contains(limits, learning_type)) return df;
    py::object row_min = limits[learning_type][r.ROW.get()][r.MIN.get()];
    const bool forecasting = learning_type.equal(r.FORECASTING.get());
    // The minimum itself is enough rows. The two learning types share the rule and differ only in
    // the message.
    if (forecasting && rows < row_min) r.error("QUORELTSLIBS0084E", py::str(row_min));
    if (learning_type.equal(r.ANOMALY.get()) && rows < row_min) r.error("QUORELTSLIBS0096E", py::str(row_min));
    // Reached only with at least the minimum, so this warns about tables from the minimum up to
    // and including the threshold.
    if (forecasting && rows <= limits[learning_type][r.ROW.get()][r.THRESHOLD.get()])
        r.warn(warn_msg, "QUORELTSLIBS0007W");
    if (!contains(limits[learning_type], tshirt_size)) return df;
    py::object row_max = limits[learning_type][tshirt_size][r.ROW.get()][r.MAX.get()];
    if (rows > row_max) {
        // tail() keeps the last rows. In process_data the table arrives sorted by time, if there
        // is a time column, with any holdout at its end, so the oldest training rows go first:
        // 1200 rows with a maximum of 1000 lose the first 200.
        df = df.attr("tail")(row_max);
        r.warn(warn_msg, "QUORELTSLIBS0005W", py::str(row_max));
    }
    return df;
}

// ---- time column ----

// Removes the rows at the flagged positions from df in place, keeping the other
// rows' index labels (labels may repeat, so rows are dropped by position).
void drop_rows_in_place(const Refs &r, py::object df, py::object flags) {
    py::object np = r.numpy;
    // A plain bool array drops the Series index, so that everything below works by position.
    py::object mask = np.attr("asarray")(flags, py::arg("dtype") = "bool");
    // Must be taken before the reset below, which throws the old labels away. For labels [7, 7, 9]
    // with the middle row flagged it holds [7, 9].
    py::object keep_index = df.attr("index")[mask.attr("__invert__")()];
    // Numbering the rows 0..n-1 makes labels and positions the same and unique. Without it,
    // dropping label 7 in that example would remove both rows that carry it.
    df.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
    df.attr("drop")(py::arg("index") = np.attr("flatnonzero")(mask), py::arg("inplace") = true);
    // Puts the saved labels back. Their number matches because the same mask chose both the
    // dropped rows and the kept labels.
    df.attr("index") = keep_index;
}

void parse_time_column(const Refs &r, py::object data_df, py::object time_col, py::object data_type) {
    py::object missing = data_df[time_col].attr("isna")();
    // Rows without a time stamp are removed from the caller's table itself, before any type test.
    // order_by_time depends on this in-place change when it compares the holdout's length before
    // and after.
    if (truthy(missing.attr("any")())) drop_rows_in_place(r, data_df, missing);
    // Read again because the column fetched before the drop no longer matches the table.
    py::object column = data_df[time_col];
    py::module_ types = r.types;
    // Numeric time values are used as they are: steps and order can be computed from plain
    // numbers.
    if (truthy(types.attr("is_numeric_dtype")(column))) return;
    if (truthy(types.attr("is_string_dtype")(column))) {
        guard::parse_text_time_column(r, data_df, time_col);
        return;
    }
    if (truthy(types.attr("is_datetime64_any_dtype")(column))) {
        // a zone-aware column is brought to UTC; a naive one is taken as UTC
        if (column.attr("dt").attr("tz").is_none())
            data_df[time_col] = column.attr("dt").attr("tz_localize")("UTC");
        else
            data_df[time_col] = column.attr("dt").attr("tz_convert")("UTC");
        return;
    }
    // What is left may be an object column of Python datetime or date values, which the dtype
    // alone does not reveal, so the values are inspected.
    py::object inferred = types.attr("infer_dtype")(column);
    if (inferred.equal(py::str("datetime")) || inferred.equal(py::str("date"))) {
        data_df[time_col] = r.pd.get().attr("to_datetime")(column);
        return;
    }
    // The message names the dtype, the inferred kind and which table it was, since the same code
    // parses training, holdout and input data.
    r.error("QUORELTSLIBS0077E", py::str(py::str(": ") + fmt(column.attr("dtype")) + py::str("(") + fmt(inferred) +
                                         py::str(") in the ") + fmt(data_type.attr("value")) + py::str(" data")));
}

void parse_time_col(const Refs &r, py::object self, py::object data_df, py::object time_col, py::object data_type) {
    // The str rule applies to calls made on the class. order_by_time passes parse_time_column as
    // the body, so integer labels work there.
    check_str(time_col, "time_col");
    parse_time_column(r, data_df, time_col, data_type);
}

// Judges how even the time steps are from their mean and deviation. Steps are taken between
// neighbouring rows, so the table has to be sorted by time beforehand.
void time_steps_regular(const Refs &r, py::object df, py::object time_col, py::object warn_msg, py::object data_type) {
    check_list(warn_msg, "warn_msg");
    py::object stats = guard::step_statistics(r, df, time_col);
    if (stats.is_none()) return;  // fewer than two steps: nothing to judge
    py::object td_mean = stats[py::int_(0)], td_stdev = stats[py::int_(1)];
    py::str where(py::str(" in the ") + fmt(data_type.attr("value")) + py::str(" data"));
    // Has to precede the division below. In a sorted table a mean step of zero means that all time
    // stamps are equal.
    if (td_mean.equal(py::int_(0))) r.error("QUORELTSLIBS0071E", time_col, where);
    // The deviation as a percentage of the mean step. Steps 10, 10, 16 have mean 12 and sample
    // deviation about 3.46, so 28.9 and a warning; steps 10, 10, 13 give about 15.7 and pass.
    py::object relative_dev = py::float_(100.0) * td_stdev / td_mean;
    if (relative_dev > py::float_(20.0)) r.warn(warn_msg, "QUORELTSLIBS0004W", where);
}

void validate_time_interval(const Refs &r, py::object self, py::object df, py::object time_col, py::object warn_msg,
                            py::object data_type) {
    check_str(time_col, "time_col");
    time_steps_regular(r, df, time_col, warn_msg, data_type);
}

// The holdout (already trimmed by the caller) appended to the training rows,
// renumbered 0..n-1.
py::object join_tables(const Refs &r, py::object df, py::object holdout_df) {
    // With sort=False the columns keep their order, which matters because process_data returns
    // column positions that were resolved before the join.
    return r.pd.get().attr("concat")(list_of(df, holdout_df), py::arg("ignore_index") = true, py::arg("sort") = false);
}

// Parses, sorts and checks both tables, then joins them. The result is the joined table, the
// trimmed holdout or None, and the holdout size. Parsing works on the tables passed in, while
// sorting makes new ones.
py::tuple order_by_time(const Refs &r, py::object self, py::object df, py::object holdout_df, py::object time_col,
                        py::object learning_type, py::object holdout_size, py::object warn_msg) {
    check_str(learning_type, "learning_type");
    check_list(warn_msg, "warn_msg");
    // the steps on self; their bodies take the label as it is
    auto parse = [&](py::object table, py::object kind) {
        r.own.call(
            self, r.parse_time_col_, [&](py::object t, py::object c, py::object k) { parse_time_column(r, t, c, k); },
            table, time_col, kind);
    };
    auto check_steps = [&](py::object table, py::object kind) {
        r.own.call(self, r.time_interval_,
                   [&](py::object t, py::object c, py::object w, py::object k) { time_steps_regular(r, t, c, w, k); },
                   table, time_col, warn_msg, kind);
    };
    // Captures by reference, so it sees `df`, `holdout_df` and `holdout_size` as they are at the
    // time of the call, after parsing and sorting. Capturing by value here would join the unsorted
    // tables.
    auto trim_and_join = [&] {
        // Trimming goes before the join, so rows cut from the holdout do not end up in the joined
        // table either.
        auto [trimmed, size] = pykit::unpack2(r.own.call(self, r.holdout_len_, body(r, self, validate_user_holdout_len),
                                                         df, holdout_df, learning_type, holdout_size, warn_msg));
        return py::make_tuple(join_tables(r, df, trimmed), trimmed, size);
    };
    // Without a time column the given row order is trusted as the time order: there is no
    // duplicate test, no sorting and no step check, only the length rule for a holdout.
    if (time_col.is_none()) {
        if (holdout_df.is_none()) return py::make_tuple(df, py::none(), holdout_size);
        return trim_and_join();
    }
    py::object data_type = r.DataType.get();
    // Looks at the values as given, before parsing, and at this table only, not at the holdout.
    if (truthy(df.attr("duplicated")(py::arg("subset") = list_of(time_col)).attr("any")())) r.error("QUORELTSLIBS0075E");
    if (!holdout_df.is_none()) {
        parse(df, data_type.attr("TRAINING"));
        // The length is noted because parsing drops rows without a time stamp from the holdout in
        // place.
        const py::ssize_t before = py::len(holdout_df);
        parse(holdout_df, data_type.attr("HOLDOUT"));
        const py::ssize_t after = py::len(holdout_df);
        // rows without a time stamp are gone: the holdout is what is left of it
        if (after == 0) r.error("QUORELTSLIBS0070E", py::int_(0), py::int_(py::len(df)));
        // Only a row count larger than what is left needs lowering: if 10 holdout rows shrink to
        // 7, a size of 10 becomes 7, while a size of 5 stays. A share below 1 is left alone.
        if (after < before && holdout_size >= py::int_(1) && holdout_size > py::int_(after)) holdout_size = py::int_(after);
    } else {
        parse(df, data_type.attr("INPUT"));
    }
    // sort_values returns a new table, so from here on `df` is no longer the caller's object.
    df = df.attr("sort_values")(py::arg("by") = time_col);
    // Needs the sorted table, because unsorted rows would give steps of mixed sign and a
    // meaningless mean.
    check_steps(df, data_type.attr("INPUT"));
    if (holdout_df.is_none()) return py::make_tuple(df, py::none(), holdout_size);
    holdout_df = holdout_df.attr("sort_values")(py::arg("by") = time_col);
    // Both tables must be sorted by now, since the step compares only the last training row with
    // the first holdout row.
    r.own.call(
        self, r.holdout_newer_, [&](py::object a, py::object b, py::object c) { holdout_is_newer(r, a, b, c); }, df,
        holdout_df, time_col);
    check_steps(holdout_df, data_type.attr("HOLDOUT"));
    return trim_and_join();
}

py::tuple process_data_by_time_col(const Refs &r, py::object self, py::object df, py::object holdout_df,
                                   py::object time_col, py::object learning_type, py::object holdout_size,
                                   py::object warn_msg) {
    check_str(time_col, "time_col");
    return order_by_time(r, self, df, holdout_df, time_col, learning_type, holdout_size, warn_msg);
}

// ---- the entry ----

// A column argument as a list of references: a list as it is, -1 as none,
// anything else as the one reference it is.
py::object as_column_list(py::object arg) {
    if (py::isinstance<py::list>(arg)) return arg;
    // A single reference is wrapped, so "a" becomes ["a"], and -1 becomes an empty list. None
    // becomes [None], which get_cols_idx passes over without a warning because None is no column
    // reference.
    if (arg.not_equal(py::int_(-1))) return list_of(arg);
    return py::list();
}

// helper.get_cols_idx(df, cols, role, learning_type), with warn_msg by keyword
// when one is given (an empty object: none given).
py::object columns_of(const Refs &r, py::object helper, py::object df, py::object cols, py::object role,
                      py::object learning_type, py::object warn_msg = py::object()) {
    // A replaced get_cols_idx receives warn_msg only when there is one, so a replacement without
    // that parameter still works for calls that give none.
    if (py::object m = r.own.replaced(helper, r.get_cols_idx_))
        return warn_msg ? m(df, cols, role, learning_type, py::arg("warn_msg") = warn_msg)
                        : m(df, cols, role, learning_type);
    return get_cols_idx(r, helper, df, cols, role, learning_type, warn_msg ? warn_msg : py::none());
}

// Resolved positions of the job's columns. A timestamp of -1 with the name None means that there
// is no time column; the two are set together. `label` holds a position only in an anomaly job and
// otherwise the caller's own argument.
struct Columns {
    py::object target, feature, timestamp = py::int_(-1), timestamp_name = py::none(), label;
};

// Resolves the job's columns and checks their count and the time column's use.
Columns resolve_columns(const Refs &r, py::object helper, py::object df, py::object learning_type,
                        py::object target_columns, py::object feature_columns, py::object timestamp_column,
                        py::object anomaly_label_column, py::object tshirt_size, py::object warn_msg) {
    Columns c;
    // No warn_msg is passed for targets, so an unknown target name is skipped without a warning.
    // Features, resolved next, do report theirs.
    c.target = columns_of(r, helper, df, target_columns, r.TARGET.get(), learning_type);
    c.feature = columns_of(r, helper, df, feature_columns, r.FEATURE.get(), learning_type, warn_msg);
    // Counts resolved positions rather than the caller's references, so references that name no
    // column do not use up the limit.
    r.own.call(helper, r.col_num_, body(r, helper, validate_input_data_col_num), learning_type, tshirt_size, c.target,
               c.feature);
    // Both None and -1 stand for "no time column" and leave the defaults of Columns in place.
    if (!timestamp_column.is_none() && timestamp_column.not_equal(py::int_(-1)))
        c.timestamp = columns_of(r, helper, df, list_of(timestamp_column), r.TIMESTAMP.get(), learning_type);
    if (c.timestamp.not_equal(py::int_(-1))) {
        // The later time steps address the column by label, so the position is translated once
        // here.
        c.timestamp_name = df.attr("columns")[c.timestamp];
        auto not_in = [&](py::object idx, py::object name, py::object other, py::object role) {
            time_column_not_in(r, idx, name, other, role);
        };
        // The time column may serve neither as target nor as feature, and each list is tested
        // under its own role so that the message names the right one.
        r.own.call(helper, r.specified_twice_, not_in, c.timestamp, c.timestamp_name, c.target, r.TARGET.get());
        r.own.call(helper, r.specified_twice_, not_in, c.timestamp, c.timestamp_name, c.feature, r.FEATURE.get());
    }
    c.label = anomaly_label_column;
    if (!anomaly_label_column.is_none() && learning_type.equal(r.ANOMALY.get()))
        c.label = columns_of(r, helper, df, list_of(anomaly_label_column), r.LABEL.get(), learning_type);
    return c;
}

// Converts the job's columns to numbers, each once under the role of its first
// use (targets, then features, then the anomaly label).
void convert_columns(const Refs &r, py::object helper, py::object df, py::object learning_type, const Columns &c) {
    auto to_float = body(r, helper, str2float);
    const bool anomaly = learning_type.equal(r.ANOMALY.get());
    if (anomaly) {
        // In an anomaly job the target columns are reported under the feature role if their text
        // cannot be converted.
        r.own.call(helper, r.str2float_, to_float, df, c.target, r.FEATURE.get());
        // Follows the conversion because the NaN test needs numbers. A replaced check_missing gets
        // only the table and the positions and so uses its own default, while the native body is
        // given NaN here.
        r.own.call(
            helper, r.check_missing_,
            [&](py::object d, py::object i) { check_missing(r, helper, d, i, r.np.get().attr("NaN")); }, df, c.target);
    } else {
        r.own.call(helper, r.str2float_, to_float, df, c.target, r.TARGET.get());
    }
    py::list features_only;
    // Leaves out columns already converted as targets: targets [1, 3] and features [1, 2] leave
    // [2]. c.feature itself is not changed, and process_data returns it in full.
    for (py::handle i : c.feature)
        if (!contains(c.target, i)) features_only.append(i);
    r.own.call(helper, r.str2float_, to_float, df, features_only, r.FEATURE.get());
    // only a resolved label is converted: in forecasting the label reference is
    // never read as a column position
    if (anomaly && !c.label.is_none()) r.own.call(helper, r.str2float_, to_float, df, list_of(c.label), r.LABEL.get());
}

// Runs the whole job: parameters, holdout size, column positions, numeric conversion, time order,
// row limits. Later stages rely on earlier ones, and the numeric conversion as well as the time
// parsing change the caller's table in place, so an error midway can leave it partly converted.
py::tuple process_data(const Refs &r, py::object df, py::object learning_type, py::object target_columns,
                       py::object feature_columns, py::object timestamp_column, py::object anomaly_label_column,
                       py::object holdout_size, py::object user_holdout_df, py::object tshirt_size,
                       py::object warn_msg) {
    check_str(learning_type, "learning_type");
    check_str(tshirt_size, "tshirt_size");
    check_list(warn_msg, "warn_msg");
    py::object helper = r.DataHelper();  // stateless; every step is called on it
    // Has to see the raw arguments: once as_column_list has run, a None target is a list and the
    // None tests in validate_input_params would no longer fire.
    r.own.call(helper, r.validate_input_params_, body(r, helper, validate_input_params), learning_type, target_columns,
               feature_columns, user_holdout_df, tshirt_size);
    target_columns = as_column_list(target_columns);
    feature_columns = as_column_list(feature_columns);
    // From here the holdout size is a whole number of rows, and a user's holdout is known to have
    // the same columns as df.
    holdout_size = r.own.call(helper, r.validate_input_data_, body(r, helper, validate_input_data), df, learning_type,
                              holdout_size, warn_msg, user_holdout_df);
    Columns c = resolve_columns(r, helper, df, learning_type, target_columns, feature_columns, timestamp_column,
                                anomaly_label_column, tshirt_size, warn_msg);
    // Done before the time stage, because sorting there makes a new table that carries the
    // converted values along.
    convert_columns(r, helper, df, learning_type, c);
    // the time stage takes the label as it is: its body skips the str rule
    auto by_time = [&](py::object d, py::object h, py::object t, py::object lt, py::object hs, py::object w) {
        return order_by_time(r, helper, d, h, t, lt, hs, w);
    };
    // Exactly three items are expected, also from a replaced step: the ordered table, the holdout
    // or None, and the holdout size.
    std::vector<py::object> ordered = pykit::unpack(
        r.own.call(helper, r.by_time_col_, by_time, df, user_holdout_df, c.timestamp_name, learning_type, holdout_size,
                   warn_msg),
        3);
    // Applied last, so the limits are judged on the joined rows, after those without a time stamp
    // are gone.
    df = r.own.call(helper, r.validate_data_len_, body(r, helper, validate_data_len), ordered[0], learning_type,
                    tshirt_size, warn_msg);
    // Callers receive seven values in this order. The positions are still valid for the returned
    // table, because the stages above add, drop and reorder rows but not columns.
    return py::make_tuple(df, ordered[1], ordered[2], c.target, c.feature, c.timestamp, c.label);
}

// ---- the class ----

void register_data_helper(py::module_ m) {
    Refs r(m);
    using pykit::bind;
    // Read from the module, so the imports must already have run when this function is called.
    py::object Union = m.attr("Union"), frame = m.attr("pd").attr("DataFrame");
    py::object str_t = builtin("str"), list_t = builtin("list"), int_t = builtin("int"), float_t = builtin("float");
    // These unions serve as annotations only; the functions do their own type checks. A float is
    // listed for a single column, as column_position also accepts one.
    py::object columns_t = Union[py::make_tuple(list_t, int_t, str_t)], column_t = Union[py::make_tuple(int_t, float_t, str_t)];

    pykit::Class c(m, "DataHelper", py::make_tuple(builtin("object")));
    // Static, because process_data makes its own DataHelper instance for the steps. The steps
    // below are ordinary methods and can be replaced one by one.
    c.def_static("process_data", bind(r, process_data), py::arg("df"), py::arg("learning_type"),
                 py::arg("target_columns"), py::arg("feature_columns"), py::arg("timestamp_column"),
                 py::arg("anomaly_label_column"), py::arg("holdout_size"), py::arg("user_holdout_df"),
                 py::arg("tshirt_size"), py::arg("warn_msg"),
                 pykit::annotations(py::dict(
                     py::arg("df") = frame, py::arg("learning_type") = str_t, py::arg("target_columns") = columns_t,
                     py::arg("feature_columns") = columns_t, py::arg("timestamp_column") = column_t,
                     py::arg("anomaly_label_column") = column_t,
                     py::arg("holdout_size") = Union[py::make_tuple(float_t, int_t)],
                     py::arg("user_holdout_df") = frame, py::arg("tshirt_size") = str_t, py::arg("warn_msg") = list_t)));
    c.def("validate_input_data_col_num", bind(r, validate_input_data_col_num), py::arg("learning_type"),
          py::arg("tshirt_size"), py::arg("target_columns") = py::none(), py::arg("feature_columns") = py::none());
    c.def("parse_time_col", bind(r, parse_time_col), py::arg("data_df"), py::arg("time_col"), py::arg("data_type"));
    c.def("validate_time_interval", bind(r, validate_time_interval), py::arg("df"), py::arg("time_col"),
          py::arg("warn_msg"), py::arg("data_type"));
    c.def("check_user_holdout_newer", bind(r, check_user_holdout_newer), py::arg("train_df"), py::arg("holdout_df"),
          py::arg("time_col"));
    c.def("validate_data_len", bind(r, validate_data_len), py::arg("df"), py::arg("learning_type"),
          py::arg("tshirt_size"), py::arg("warn_msg"));
    c.def("validate_user_holdout_len", bind(r, validate_user_holdout_len), py::arg("train_df"), py::arg("holdout_df"),
          py::arg("learning_type"), py::arg("holdout_size"), py::arg("warn_msg"));
    c.def("check_user_holdout_metadata", bind(r, check_user_holdout_metadata), py::arg("train_df"),
          py::arg("holdout_df"));
    c.def("check_missing", bind(r, check_missing), py::arg("df"), py::arg("col_idx"),
          py::arg("missing_value") = m.attr("np").attr("NaN"));  // one default object, read at load
    c.def("validate_input_params", bind(r, validate_input_params), py::arg("learning_type"), py::arg("target_columns"),
          py::arg("feature_columns"), py::arg("user_holdout_df"), py::arg("tshirt_size"));
    c.def("validate_input_data", bind(r, validate_input_data), py::arg("df"), py::arg("learning_type"),
          py::arg("holdout_size"), py::arg("warn_msg"), py::arg("holdout_df") = py::none());
    // The None default matches columns_of, which leaves warn_msg out when it has none to give.
    c.def("get_cols_idx", bind(r, get_cols_idx), py::arg("df"), py::arg("cols"), py::arg("col_role"),
          py::arg("learning_type"), py::arg("warn_msg") = py::none(),
          pykit::annotations(py::dict(py::arg("return") = Union[py::make_tuple(list_t, int_t)])));
    c.def("check_time_col_specified_twice", bind(r, check_time_col_specified_twice), py::arg("time_col_idx"),
          py::arg("time_col_name"), py::arg("other_col_idx"), py::arg("col_role"));
    c.def("str2float", bind(r, str2float), py::arg("df"), py::arg("col_idx"), py::arg("col_role"));
    c.def("process_data_by_time_col", bind(r, process_data_by_time_col), py::arg("df"), py::arg("holdout_df"),
          py::arg("time_col"), py::arg("learning_type"), py::arg("holdout_size"), py::arg("warn_msg"));
    // Comes last because it needs the finished class: own.call and own.replaced compare against
    // the functions noted here to tell DataHelper's own steps from replaced ones.
    r.own.take(c.finish());
}

}  // namespace

// Binds the imported names in the module first and builds the class afterwards. Refs looks these
// names up in the module, so a new constant has to be added both here and there.
PYKIT_MODULE(input_guard, m) {
    pykit::import_from(m, "typing", "Union");
    pykit::import_from(m, "fractions", "Fraction");
    pykit::import(m, "datetime");
    pykit::import(m, "pandas", "pd");
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "quorel_ts_libs.utils.messages.messages", "Messages");
    // Each constant becomes a module global of the same name, the place where the C++ code reads
    // it at every use.
    for (const char *name :
         {"DataType", "COLUMN_ROLE_TARGET", "COLUMN_ROLE_FEATURE", "COLUMN_ROLE_SUPPORTING_FEATURE",
          "COLUMN_ROLE_TIMESTAMP", "COLUMN_ROLE_ANOMALY_LABEL", "MIN", "MAX", "COLUMN", "ROW", "THRESHOLD",
          "HOLDOUT_MAX_RATIO", "HOLDOUT_MIN", "HOLDOUT_MAX", "INPUT_DATA_LIMITATION",
          "LEARNING_TYPE_TIMESERIES_FORECASTING", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", "TSHIRT_SIZE_SMALL",
          "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE"})
        pykit::import_from(m, "quorel_ts_libs.utils.constants", name);
    // Must stay after the imports: it reads Union, pd and np from the module straight away, among
    // them np.NaN for a default argument.
    register_data_helper(m);
}
