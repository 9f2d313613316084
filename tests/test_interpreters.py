"""One interpreter per process: a subinterpreter is refused cleanly and the main
interpreter goes on working; worker processes (fork and spawn) work like the
parent.  Every scenario runs in a fresh interpreter process."""

import json
import subprocess
import sys
import textwrap

import pytest

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
MODULES = ["Duravuze.signalbook", "Duravuze.diagram"]


def run_python(code, timeout=300):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Runs in the subinterpreter: tries each module and writes what happened to a file.
SUB_CODE = """
import json
res = {{}}
for name in {modules!r}:
    try:
        __import__(name)
        res[name] = ["imported", ""]
    except BaseException as e:
        res[name] = [type(e).__name__, str(e)]
with open({out!r}, "w") as fh:
    json.dump(res, fh)
"""

MAIN_STILL_WORKS = """
import pandas as pd
df = pd.DataFrame({"processed_data": [5.0, -2, 0, 2, 0], "MACD": [1.0, 2, 3, 1, 1],
                   "Signal": [2.0, 1, 3, 2, 0]})
checks = {
    "threshold": signalbook.entry_exit_threshold(df, 1, 1, "mr_0") == [0.0, 1, 0, -1, 0],
    "macd": signalbook.entry_exit_macd(df, 0, 1)[1:] == [1, 1, -1, 1],
    "drawdown": bool(diagram.calculate_drawdown_and_recovery(pd.Series([0.0, 1.0, 0.5, 1.2]))[0] == -0.5),
}
"""


def test_legacy_subinterpreter_import_is_refused(tmp_path):
    out = tmp_path / "sub.json"
    code = f"""
    import json, _testcapi
    import Duravuze.signalbook as signalbook, Duravuze.diagram as diagram
    rc = _testcapi.run_in_subinterp({SUB_CODE.format(modules=MODULES, out=str(out))!r})
    sub = json.load(open({str(out)!r}))
    {MAIN_STILL_WORKS.strip().replace(chr(10), chr(10) + "    ")}
    print(json.dumps({{"rc": rc, "sub": sub, "checks": checks}}))
    """
    res = run_python(code)
    assert res["rc"] == 0
    for name in MODULES:
        assert res["sub"][name] == ["ImportError", INTERPRETER_CHANGE]
    assert all(res["checks"].values()), res["checks"]


def test_interpreter_that_loads_first_keeps_the_modules(tmp_path):
    """Loaded first into a subinterpreter, the modules stay bound to it: the
    main interpreter's import is then the one refused, and nothing crashes."""
    out = tmp_path / "sub.json"
    code = f"""
    import json, warnings, _testcapi
    warnings.simplefilter("ignore")
    rc = _testcapi.run_in_subinterp({SUB_CODE.format(modules=MODULES, out=str(out))!r})
    sub = json.load(open({str(out)!r}))
    main = {{}}
    for name in {MODULES!r}:
        try:
            __import__(name)
            main[name] = "imported"
        except ImportError as e:
            main[name] = str(e)
    print(json.dumps({{"rc": rc, "sub": sub, "main": main}}))
    """
    res = run_python(code)
    assert res["rc"] == 0
    for name in MODULES:
        assert res["sub"][name][0] in ("imported", "ImportError"), res["sub"]
        if res["sub"][name][0] == "imported":
            assert res["main"][name] == INTERPRETER_CHANGE


def test_isolated_subinterpreter_is_refused(tmp_path):
    out = tmp_path / "sub.json"
    code = f"""
    import json, _xxsubinterpreters as interpreters
    import Duravuze.signalbook as signalbook, Duravuze.diagram as diagram
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, {SUB_CODE.format(modules=MODULES, out=str(out))!r})
    finally:
        interpreters.destroy(interp)
    sub = json.load(open({str(out)!r}))
    {MAIN_STILL_WORKS.strip().replace(chr(10), chr(10) + "    ")}
    print(json.dumps({{"sub": sub, "checks": checks}}))
    """
    res = run_python(code)
    for name in MODULES:
        kind, message = res["sub"][name]
        assert kind == "ImportError", res["sub"]
        assert message in (INTERPRETER_CHANGE, f"module {name} does not support loading in subinterpreters")
    assert all(res["checks"].values()), res["checks"]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_processes_give_serial_results(method):
    code = f"""
    import json, multiprocessing as mp
    import numpy as np, pandas as pd
    from Duravuze import signalbook

    def canon(result):
        return [[type(x).__name__, x if x == x else "nan"] for x in result]

    if __name__ == "__main__":
        rng = np.random.default_rng(1)
        d = np.round(rng.normal(size=60), 2)
        float_df = pd.DataFrame({{"processed_data": d, "data": d, "upper_band": d * 0 + 1, "lower_band": d * 0 - 1,
                                  "sma": d / 2, "ema": d / 3, "wma": d / 4, "MACD": d, "Signal": d[::-1].copy()}})
        jobs = []
        for df in (float_df, float_df.astype(object)):
            jobs += [(signalbook.entry_exit_threshold, (df, 5, 0.5, "mr_0")),
                     (signalbook.entry_exit_threshold, (df, 5, 0.5, "mr(ema)_ema")),
                     (signalbook.entry_exit_band, (df, 3, "momentum_sma")),
                     (signalbook.entry_exit_macd, (df, 4, 9))]
        serial = [canon(f(*args)) for f, args in jobs]
        ctx = mp.get_context({method!r})
        with ctx.Pool(2) as pool:
            parallel = [canon(r) for r in pool.starmap(jobs[0][0], [a for f, a in jobs[:2] + jobs[4:6]])]
            parallel_band = [canon(r) for r in pool.starmap(signalbook.entry_exit_band, [jobs[2][1], jobs[6][1]])]
            parallel_macd = [canon(r) for r in pool.starmap(signalbook.entry_exit_macd, [jobs[3][1], jobs[7][1]])]
        print(json.dumps({{
            "threshold": parallel == [serial[0], serial[1], serial[4], serial[5]],
            "band": parallel_band == [serial[2], serial[6]],
            "macd": parallel_macd == [serial[3], serial[7]],
            "paths agree": serial[:4] == serial[4:],
        }}))
    """
    res = run_python(code)
    assert all(res.values()), res
