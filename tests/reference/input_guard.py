"""Reference form of the preparation steps of input_guard, written plainly with
pandas, dateutil and the statistics module, cell by cell: what the native module
is held to (tests) and timed against (bench).  Same order of steps and same mends."""
import statistics
from fractions import Fraction

import numpy as np
import pandas as pd
from dateutil.parser import isoparse, parse
from pandas.api.types import (infer_dtype, is_datetime64_any_dtype, is_numeric_dtype,
                              is_string_dtype)

from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.messages.messages import Messages


def _prep(v):
    return str(v).strip('"')


def _to_float(t):
    return float("nan") if len(t) == 0 else float(t)


def str2float(df, col_idx, col_role):
    for i in col_idx:
        if not is_string_dtype(df.dtypes.iloc[i]):
            continue
        try:
            col_name = df.columns[i]
            df[col_name] = df[col_name].map(_prep)
            df[col_name] = df[col_name].map(_to_float)
        except Exception as ex:
            raise Exception(Messages.get_message(col_role, col_name, str(ex),
                                                 message_id="QUORELTSLIBS0073E"))
    return df


def parse_text_time(data_df, time_col):
    """Kind 2 of the time column: parse, else isoparse, else value by value."""
    col = data_df[time_col]
    try:
        data_df[time_col] = col.map(lambda v: parse(_prep(v), fuzzy=False))
        return
    except Exception:
        pass
    try:
        data_df[time_col] = col.map(lambda v: isoparse(_prep(v)))
        return
    except Exception:
        pass
    results = []
    for v in col:
        try:
            results.append(parse(_prep(v)))
        except Exception:
            try:
                results.append(isoparse(_prep(v)))
            except Exception:
                raise Exception(Messages.get_message(time_col, v, message_id="QUORELTSLIBS0076E"))
    it = iter(results)
    data_df[time_col] = col.map(lambda v: next(it))


def parse_time_col(data_df, time_col, data_type):
    if data_df[time_col].isna().any():
        mask = data_df[time_col].isna().to_numpy()
        keep = data_df.index[~mask]
        data_df.reset_index(drop=True, inplace=True)
        data_df.drop(index=np.flatnonzero(mask), inplace=True)
        data_df.index = keep
    col = data_df[time_col]
    if is_numeric_dtype(col):
        return
    if is_string_dtype(col):
        parse_text_time(data_df, time_col)
    elif is_datetime64_any_dtype(col):
        data_df[time_col] = (col.dt.tz_localize("UTC") if col.dt.tz is None
                             else col.dt.tz_convert("UTC"))
    elif infer_dtype(col) in ("datetime", "date"):
        data_df[time_col] = pd.to_datetime(col)
    else:
        raise Exception(Messages.get_message(
            f": {col.dtype}({infer_dtype(col)}) in the {data_type.value} data",
            message_id="QUORELTSLIBS0077E"))


def step_statistics(df, time_col):
    """(mean, stdev) of the steps as statistics gives them; None below two steps."""
    timestamps = df[time_col].to_list()
    steps = []
    for i in range(1, len(timestamps)):
        diff = timestamps[i] - timestamps[i - 1]
        if isinstance(diff, (pd.Timedelta, __import__("datetime").timedelta)):
            diff = diff.total_seconds()
        steps.append(diff)
    if len(steps) < 2:
        return None
    return statistics.mean(steps), statistics.stdev(steps)


def validate_time_interval(df, time_col, warn_msg, data_type):
    st = step_statistics(df, time_col)
    if st is None:
        return
    td_mean, td_stdev = st
    where = f" in the {data_type.value} data"
    if td_mean == 0:
        raise Exception(Messages.get_message(time_col, where, message_id="QUORELTSLIBS0071E"))
    if 100.0 * td_stdev / td_mean > 20.0 and warn_msg is not None:
        warn_msg.append(Messages.get_message(where, message_id="QUORELTSLIBS0004W"))


def _cols_idx(df, cols, role, lt, warn_msg=None):
    df_columns = df.columns.to_list()
    idx = []
    for col in cols:
        if isinstance(col, int):
            ok = 0 <= col < len(df.columns)
            pos = col
        elif isinstance(col, str):
            ok = col in df_columns
            pos = df_columns.index(col) if ok else None
        elif isinstance(col, float):
            pos = int(col)
            ok = 0 <= pos < len(df.columns)
        else:
            continue
        if ok:
            idx.append(pos)
        elif warn_msg is not None:
            warn_msg.append(Messages.get_message(str(col), message_id="QUORELTSLIBS0016W"))
    if role == C.COLUMN_ROLE_TIMESTAMP:
        return idx[0]
    return idx


def process_data_forecasting(df, target_columns, feature_columns, timestamp_column,
                             holdout_size, tshirt_size, warn_msg):
    """process_data for a forecasting job without a user holdout
    (the error paths the benchmark never reaches are left out)."""
    lt = C.LEARNING_TYPE_TIMESERIES_FORECASTING
    lim = C.INPUT_DATA_LIMITATION[lt]
    tc = target_columns if isinstance(target_columns, list) else [target_columns]
    fc = feature_columns if isinstance(feature_columns, list) else [feature_columns]
    n = len(df)
    ratio = lim[C.ROW][C.HOLDOUT_MAX_RATIO]
    assert 0 < holdout_size <= int(n * float(ratio))
    holdout_size = int(n * holdout_size) if holdout_size < 1 else int(holdout_size)
    t_idx = _cols_idx(df, tc, C.COLUMN_ROLE_TARGET, lt)
    f_idx = _cols_idx(df, fc, C.COLUMN_ROLE_FEATURE, lt, warn_msg)
    ts_idx = _cols_idx(df, [timestamp_column], C.COLUMN_ROLE_TIMESTAMP, lt)
    ts_name = df.columns[ts_idx]
    str2float(df, t_idx, C.COLUMN_ROLE_TARGET)
    str2float(df, [i for i in f_idx if i not in t_idx], C.COLUMN_ROLE_FEATURE)
    if df.duplicated(subset=[ts_name]).any():
        raise Exception(Messages.get_message(message_id="QUORELTSLIBS0075E"))
    parse_time_col(df, ts_name, C.DataType.INPUT)
    df = df.sort_values(by=ts_name)
    validate_time_interval(df, ts_name, warn_msg, C.DataType.INPUT)
    if len(df) <= lim[C.ROW][C.THRESHOLD]:
        warn_msg.append(Messages.get_message(message_id="QUORELTSLIBS0007W"))
    row_max = lim[tshirt_size][C.ROW][C.MAX]
    if len(df) > row_max:
        df = df.tail(row_max)
        warn_msg.append(Messages.get_message(str(row_max), message_id="QUORELTSLIBS0005W"))
    return df, None, holdout_size, t_idx, f_idx, ts_idx, None
