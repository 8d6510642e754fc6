// Shared declarations of quorel_ts_libs.utils.input_guard: the names the module
// imported at load (read back from the module dict at every use, so callers can
// patch them) and the column work done natively (cells.cpp).
#pragma once
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

namespace guard {
namespace py = pybind11;

struct Refs : pykit::Names {
    using Names::Names;
    pykit::Catalog cat = catalog();
    pykit::Global pd = global("pd"), np = global("np"), Fraction = global("Fraction"), datetime = global("datetime"),
                  DataHelper = global("DataHelper"), DataType = global("DataType");
    // the job constants
    pykit::Global TARGET = global("COLUMN_ROLE_TARGET"), FEATURE = global("COLUMN_ROLE_FEATURE"),
                  SUPPORTING = global("COLUMN_ROLE_SUPPORTING_FEATURE"), TIMESTAMP = global("COLUMN_ROLE_TIMESTAMP"),
                  LABEL = global("COLUMN_ROLE_ANOMALY_LABEL"), MIN = global("MIN"), MAX = global("MAX"),
                  COLUMN = global("COLUMN"), ROW = global("ROW"), THRESHOLD = global("THRESHOLD"),
                  HOLDOUT_MAX_RATIO = global("HOLDOUT_MAX_RATIO"), HOLDOUT_MIN = global("HOLDOUT_MIN"),
                  HOLDOUT_MAX = global("HOLDOUT_MAX"), LIMITS = global("INPUT_DATA_LIMITATION"),
                  FORECASTING = global("LEARNING_TYPE_TIMESERIES_FORECASTING"),
                  ANOMALY = global("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"), SMALL = global("TSHIRT_SIZE_SMALL"),
                  MEDIUM = global("TSHIRT_SIZE_MEDIUM"), LARGE = global("TSHIRT_SIZE_LARGE"),
                  EXTRA_LARGE = global("TSHIRT_SIZE_EXTRA_LARGE");

    // DataHelper's own functions, to tell its steps from replaced ones
    pykit::OwnMethods own;
    py::str validate_input_params_ = name("validate_input_params"), validate_input_data_ = name("validate_input_data"),
            get_cols_idx_ = name("get_cols_idx"), col_num_ = name("validate_input_data_col_num"),
            specified_twice_ = name("check_time_col_specified_twice"), str2float_ = name("str2float"),
            check_missing_ = name("check_missing"), by_time_col_ = name("process_data_by_time_col"),
            validate_data_len_ = name("validate_data_len"), metadata_ = name("check_user_holdout_metadata"),
            parse_time_col_ = name("parse_time_col"), time_interval_ = name("validate_time_interval"),
            holdout_newer_ = name("check_user_holdout_newer"), holdout_len_ = name("validate_user_holdout_len");

    // warn_msg.append(text); with no list there is nowhere to put it, so skip it
    template <class... A> void warn(py::handle warn_msg, const char *id, A &&...a) const {
        if (!warn_msg.is_none()) cat.append(warn_msg, id, std::forward<A>(a)...);
    }
    template <class... A> [[noreturn]] void error(const char *id, A &&...a) const {
        cat.raise(PyExc_Exception, id, std::forward<A>(a)...);
    }
    // The libraries themselves, for our own tests and conversions (not the module's
    // names, which callers may patch): imported at load, bound nowhere in the module.
    py::object numpy = py::module_::import("numpy"), pandas = py::module_::import("pandas"),
               fractions = py::module_::import("fractions");
    py::module_ types = py::module_::import("pandas.api.types");
};

// format(x, ""), as str.format and f-strings insert a value
inline py::str fmt(py::handle x) { return py::str(pykit::builtin("format")(x, "")); }

// cells.cpp
// Converts the text column `col_name` of df to floats in place, the fast way;
// false when the column must take the interpreter's way (nothing changed).
bool text_column_to_float(const Refs &r, py::object df, py::object col_name);
// The interpreter's way: str(v).strip('"'), then float(), each assigned to the column.
void text_column_to_float_general(py::object df, py::object col_name);
// Parses a text time column of data_df in place (every value, or error 0076E).
void parse_text_time_column(const Refs &r, py::object data_df, py::object time_col);
// Mean and sample deviation of the steps of the time column, as
// statistics.mean/stdev give them; None when there are fewer than two steps.
py::object step_statistics(const Refs &r, py::object df, py::object time_col);

}  // namespace guard
