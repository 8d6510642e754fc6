"""process_data on a forecasting table of ISO text time stamps and quoted numeric
text, against the reference: the same steps written plainly with pandas, dateutil
and the statistics module (tests/reference/input_guard.py).  One run of
interleaved repetitions, each on a new table; prints the minimum times and
their ratio, and checks both give the same frames every time.

    bench_input_guard.py [rows] [repetitions]"""
import functools
import sys

import numpy as np
import pandas as pd

import benchkit
import tests.reference.input_guard as reference
from quorel_ts_libs.utils import constants as C
from quorel_ts_libs.utils.input_guard import DataHelper

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def make_table(n, seed=0):
    """As a CSV reader hands it over: text cells made in row order, rows not in
    time order (a few stamps out of place)."""
    rng = np.random.default_rng(seed)
    stamps = np.asarray(pd.date_range("2001-01-01", periods=n, freq="T").strftime("%Y-%m-%d %H:%M:%S"))
    moved = rng.choice(n, n // 20, replace=False)
    stamps[moved] = stamps[rng.permutation(moved)]
    y = np.round(rng.normal(100, 15, n), 4).astype(str)
    x = rng.integers(0, 10**6, n).astype(str)
    cols = {"timestamp": stamps, "y": np.char.add(np.char.add('"', y), '"'), "x1": x,
            "x2": np.round(rng.random(n), 6).astype(str)}
    return pd.DataFrame({k: v.astype(object) for k, v in cols.items()})


def main():
    C.INPUT_DATA_LIMITATION[C.LEARNING_TYPE_TIMESERIES_FORECASTING]["XL"][C.ROW][C.MAX] = ROWS
    args = (["y"], ["x1", "x2"], "timestamp", 0.1)
    table = functools.lru_cache(maxsize=1)(lambda seed: make_table(ROWS, seed))  # one new table per repetition

    def native(df, w):
        return DataHelper.process_data(df, C.LEARNING_TYPE_TIMESERIES_FORECASTING, *args[:3], None, args[3], None,
                                       "XL", w), w

    def plain(df, w):
        return reference.process_data_forecasting(df, *args, "XL", w), w

    def same(results):
        (got, w1), (want, w2) = results["native"], results["reference"]
        pd.testing.assert_frame_equal(got[0], want[0], check_exact=True)
        assert got[1:] == want[1:] and w1 == w2

    def fresh(seed):
        return table(seed).copy(), []

    best = benchkit.interleaved({"native": benchkit.Run(native, setup=fresh),
                                 "reference": benchkit.Run(plain, setup=fresh)}, REPEATS, check=same)
    print(f"process_data, {ROWS} rows (ISO text stamps, quoted numeric text), min of {REPEATS}: "
          f"native {best['native']:.3f} s, reference {best['reference']:.3f} s, "
          f"ratio {best['reference'] / best['native']:.1f}x, same frames")


if __name__ == "__main__":
    main()
