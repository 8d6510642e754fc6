"""Calls that must not block on a named pipe, checked without hanging the run.

`returns_soon(fn, *fifos)` runs `fn` on a thread and gives back what it raised
(None when it returned).  When it has not returned within `timeout` seconds, a
writer opens and closes each pipe so the blocked reader sees end-of-file and the
thread ends, and the test fails.
"""
import os
import threading

import pytest


def returns_soon(fn, *fifos, timeout=5.0):
    outcome = {}

    def run():
        try:
            fn()
        except BaseException as e:  # handed back to the test
            outcome["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        for fifo in fifos:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        t.join(timeout)
        pytest.fail("blocked on a named pipe for %s s" % timeout)
    return outcome.get("error")
