"""Forecast the atmospheric CO2 concentration at Mauna Loa, end to end.

The data: weekly CO2 readings (ppm) from March 1958 to December 2001, the `co2`
data set that python3-statsmodels ships as a CSV file (public domain; source:
Scripps Institution of Oceanography CO2 programme, as distributed with
statsmodels).  They are averaged per month; the last 36 months are held out.

The job:
1. fit a TSPipeline over scikit-learn steps: fill gaps, then a direct 12-month
   forecaster (24 monthly lags + month-of-year columns -> StandardScaler + Ridge);
   the month-of-year columns are exogenous, their future values are known;
2. save it with Score.save;
3. in a fresh /usr/bin/python3 process: load it with Score.load and forecast the 36
   held-out months (three times the trained horizon: the pipeline feeds its own
   predictions back in), then print the forecast next to the truth with its error.

Run: make demo   (or PYTHONPATH=build/python /usr/bin/python3 examples/forecast_demo.py)
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "python"
if str(BUILD) not in sys.path:
    sys.path.insert(0, str(BUILD))
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer, StandardScaler  # noqa: E402

from forecast_helpers import LagForecaster, fill_gaps  # noqa: E402
import quorel_ts_libs.utils.constants as C  # noqa: E402
from quorel_ts_libs.utils.horizon_chain import TSPipeline  # noqa: E402
from quorel_ts_libs.utils.input_guard import DataHelper  # noqa: E402
from quorel_ts_libs.utils.score import Score  # noqa: E402

DATA = pathlib.Path("/usr/lib/python3/dist-packages/statsmodels/datasets/co2/co2.csv")
PYTHON = "/usr/bin/python3"
HOLDOUT = 36          # months forecast beyond the end of the training data
HORIZON = 12          # months the pipeline's steps predict at once
LAGS = 24


def month_columns(index):
    """Month of year as a point on the circle: known for any future month."""
    angle = 2 * np.pi * (index.month.to_numpy() - 1) / 12
    return np.column_stack([np.sin(angle), np.cos(angle)])


def load_data(verbose=False):
    """The table the job works on: one row per month, the target column first.

    The user's table arrives with its time stamps as ISO text; DataHelper.process_data
    validates it as a forecasting job (columns resolved by name, time column parsed,
    sorted and checked for regular steps, holdout size checked against the limits).
    Returns the prepared table (co2, NaN for a month without readings; month_sin;
    month_cos; index: the first day of each month) and the holdout row count.
    """
    raw = pd.read_csv(DATA)
    raw["date"] = pd.to_datetime(raw["date"].astype(str), format="%Y%m%d")
    co2 = raw.set_index("date")["co2"].resample("MS").mean()
    cal = month_columns(co2.index)
    table = pd.DataFrame({"month": co2.index.strftime("%Y-%m-%d"), "co2": co2.to_numpy(),
                          "month_sin": cal[:, 0], "month_cos": cal[:, 1]})
    warnings = []
    df, _, holdout, targets, features, time_idx, _ = DataHelper.process_data(
        table, C.LEARNING_TYPE_TIMESERIES_FORECASTING, ["co2"], ["co2", "month_sin", "month_cos"],
        "month", None, HOLDOUT, None, C.TSHIRT_SIZE_SMALL, warnings)
    if verbose:
        print("Validated with DataHelper.process_data: target columns %s, feature columns %s, time column %d, "
              "holdout %d rows, %d warning(s)%s" % (targets, features, time_idx, holdout, len(warnings),
                                                     "".join("\n  warning: " + w for w in warnings)))
    order = targets + [f for f in features if f not in targets]
    prepared = df.iloc[:, order].set_axis(df.iloc[:, time_idx], axis=0)
    prepared.index.name = None
    return prepared, holdout


def build_pipeline():
    model = LagForecaster(make_pipeline(StandardScaler(), Ridge(alpha=1e-3)), n_lags=LAGS, horizon=HORIZON,
                          n_targets=1)
    return TSPipeline([("fill_gaps", FunctionTransformer(fill_gaps)), ("forecast", model)],
                      target_columns=[0], feature_columns=[0, 1, 2], prediction_horizon=HORIZON)


def train_and_save(path):
    data, holdout = load_data(verbose=True)
    train = data.iloc[:-holdout]
    print("Data: Mauna Loa CO2, monthly means %s .. %s (%d months, %d without readings)"
          % (data.index[0].strftime("%Y-%m"), data.index[-1].strftime("%Y-%m"), len(data),
             int(data["co2"].isna().sum())))
    print("Training on %s .. %s (%d months); holding out the last %d months"
          % (train.index[0].strftime("%Y-%m"), train.index[-1].strftime("%Y-%m"), len(train), holdout))
    pipe = build_pipeline().fit(train.to_numpy())
    print("Fitted TSPipeline: exogenous=%s, trained horizon %d months, saved exogenous state %s"
          % (pipe.is_exogenous_pipeline_, pipe.prediction_horizon, np.round(pipe.exogenous_state_, 3).tolist()))
    if not Score.save(pipe, path):
        raise SystemExit("could not save the pipeline to %s" % path)
    print("Saved with Score.save to %s (%d bytes)" % (path, os.path.getsize(path)))


def forecast_from_file(path):
    """Runs in a fresh process: nothing but the saved file and the calendar."""
    pipe = Score.load(path)
    data, holdout = load_data()
    train, truth = data.iloc[:-holdout], data.iloc[-holdout:]
    months = pd.date_range(train.index[-1] + pd.offsets.MonthBegin(1), periods=holdout, freq="MS")
    forecast = pipe.predict(forecast_window=holdout, supporting_features=month_columns(months))[:, 0]

    actual = truth["co2"].to_numpy()
    err = forecast - actual
    ok = ~np.isnan(actual)
    # Reference: the same month one year earlier (seasonal naive), rolled forward.
    last_year = train["co2"].to_numpy()[-12:]
    naive = np.resize(last_year, holdout)
    print("\n[fresh process %d] Score.load -> predict(forecast_window=%d): %d recursive steps of %d months"
          % (os.getpid(), holdout, -(-holdout // pipe.prediction_horizon), pipe.prediction_horizon))
    print("%-8s %10s %10s %8s" % ("month", "forecast", "actual", "error"))
    for m, f, a, e in zip(months, forecast, actual, err):
        print("%-8s %10.2f %10.2f %8.2f" % (m.strftime("%Y-%m"), f, a, e))
    mae = np.mean(np.abs(err[ok]))
    mape = 100 * np.mean(np.abs(err[ok]) / actual[ok])
    mae_naive = np.mean(np.abs(naive - actual)[ok])
    print("MAE %.3f ppm, MAPE %.3f %% over %d months (seasonal naive: MAE %.3f ppm)"
          % (mae, mape, int(ok.sum()), mae_naive))
    for year in range(holdout // 12):
        part = slice(12 * year, 12 * year + 12)
        print("  year %d ahead: MAE %.3f ppm" % (year + 1, np.mean(np.abs(err[part][ok[part]]))))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--forecast":
        forecast_from_file(sys.argv[2])
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "co2_pipeline.pkl.gz")
        train_and_save(path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD), os.environ.get("PYTHONPATH", "")]))
        r = subprocess.run([PYTHON, str(pathlib.Path(__file__).resolve()), "--forecast", path], env=env)
        if r.returncode != 0:
            raise SystemExit(r.returncode)


if __name__ == "__main__":
    main()
