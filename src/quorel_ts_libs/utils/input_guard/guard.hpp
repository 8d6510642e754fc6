// Shared declarations of quorel_ts_libs.utils.input_guard: the names the module
// imported at load (read back from the module dict at every use, so callers can
// patch them) and the column work done natively (cells.cpp).
#pragma once
#include "pykit/messages.hpp"
#include "pykit/ops.hpp"

namespace guard {
namespace py = pybind11;

struct Env {
    explicit Env(py::module_ mod)
        : m(mod), cat(mod), pd(mod, "pd"), np(mod, "np"), Fraction(mod, "Fraction"),
          datetime(mod, "datetime"), DataType(mod, "DataType"),
          TARGET(mod, "COLUMN_ROLE_TARGET"), FEATURE(mod, "COLUMN_ROLE_FEATURE"),
          SUPPORTING(mod, "COLUMN_ROLE_SUPPORTING_FEATURE"), TIMESTAMP(mod, "COLUMN_ROLE_TIMESTAMP"),
          LABEL(mod, "COLUMN_ROLE_ANOMALY_LABEL"), MIN(mod, "MIN"), MAX(mod, "MAX"),
          COLUMN(mod, "COLUMN"), ROW(mod, "ROW"), THRESHOLD(mod, "THRESHOLD"),
          HOLDOUT_MAX_RATIO(mod, "HOLDOUT_MAX_RATIO"), HOLDOUT_MIN(mod, "HOLDOUT_MIN"),
          HOLDOUT_MAX(mod, "HOLDOUT_MAX"), LIMITS(mod, "INPUT_DATA_LIMITATION"),
          FORECASTING(mod, "LEARNING_TYPE_TIMESERIES_FORECASTING"),
          ANOMALY(mod, "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"), SMALL(mod, "TSHIRT_SIZE_SMALL"),
          MEDIUM(mod, "TSHIRT_SIZE_MEDIUM"), LARGE(mod, "TSHIRT_SIZE_LARGE"),
          EXTRA_LARGE(mod, "TSHIRT_SIZE_EXTRA_LARGE") {}
    py::module_ m;
    pykit::Catalog cat;
    pykit::Global pd, np, Fraction, datetime, DataType, TARGET, FEATURE, SUPPORTING, TIMESTAMP, LABEL,
        MIN, MAX, COLUMN, ROW, THRESHOLD, HOLDOUT_MAX_RATIO, HOLDOUT_MIN, HOLDOUT_MAX, LIMITS,
        FORECASTING, ANOMALY, SMALL, MEDIUM, LARGE, EXTRA_LARGE;

    // warn_msg.append(text); with no list there is nowhere to put it, so skip it
    template <class... A> void warn(py::handle warn_msg, const char *id, A &&...a) const {
        if (!warn_msg.is_none()) cat.append(warn_msg, id, std::forward<A>(a)...);
    }
    template <class... A> [[noreturn]] void error(const char *id, A &&...a) const {
        cat.raise(PyExc_Exception, id, std::forward<A>(a)...);
    }
    py::module_ types() const { return py::module_::import("pandas.api.types"); }
};

// format(x, ""), as str.format and f-strings insert a value
inline py::str fmt(py::handle x) { return py::str(pykit::builtin("format")(x, "")); }

// cells.cpp
// Converts the text column `col_name` (position i) of df to floats in place, the
// fast way; false when the column must take the literal way (nothing changed).
bool text_column_to_float(py::object df, py::object col_name);
// The literal way: str(v).strip('"'), then float(), each assigned to the column.
void text_column_to_float_literal(py::object df, py::object col_name);
// Parses a text time column of data_df in place (every value, or error 0076E).
void parse_text_time_column(const Env &env, py::object data_df, py::object time_col);
// Mean and sample deviation of the steps of the time column, as
// statistics.mean/stdev give them; None when there are fewer than two steps.
py::object step_statistics(const Env &env, py::object df, py::object time_col);

}  // namespace guard
