"""Ctrl-C during a call, and interpreter exit while other threads are inside
calls.  Each scenario runs in a fresh interpreter process."""

import json
import signal
import subprocess
import sys
import time

import pytest

INTERRUPTED = """
import json, sys, time, traceback
import numpy as np, pandas as pd
from Duravuze import signalbook

path = sys.argv[1]
rng = np.random.default_rng(0)
if path == "object":
    frame = pd.DataFrame({"processed_data": rng.normal(size=3_000_000).astype(object)})
else:
    frame = pd.DataFrame({"processed_data": rng.normal(size=40_000_000)})
print("ready", flush=True)
try:
    for _ in range(200):
        signalbook.entry_exit_threshold(frame, 10, 1.0, "mr_0")
    result = {"interrupted": False}
except KeyboardInterrupt as exc:
    names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
    result = {"interrupted": True, "at": time.monotonic(), "inside": "Duravuze.signalbook.entry_exit_threshold" in names}
small = pd.DataFrame({"processed_data": [5.0, -2.0, 0.0, 2.0, 0.0]})
result["after"] = signalbook.entry_exit_threshold(small, 1, 1, "mr_0")
print(json.dumps(result), flush=True)
"""


def interrupt_once(path, delay):
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, path], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
    finally:
        proc.kill()
    result = json.loads(out.strip().splitlines()[-1])
    result["latency"] = result.get("at", sent) - sent
    return result


@pytest.mark.parametrize("path", ["object", "native"])
def test_ctrl_c_interrupts_a_long_call(path):
    """KeyboardInterrupt is raised inside the call, promptly.  Between two
    calls (where the previous result is released) the interpreter handles
    the signal itself, so a signal that lands there is tried again, a little
    later into the calls."""
    for delay in (0.45, 0.7, 0.95, 1.2, 1.45, 1.7):
        result = interrupt_once(path, delay)
        assert result["interrupted"], result
        assert result["after"] == [0.0, 1, 0, -1, 0]  # the process goes on working
        if result["inside"]:
            break
    assert result["inside"], result
    assert result["latency"] < 0.25, result["latency"]


DAEMONS = """
import sys, threading, time
import numpy as np, pandas as pd
from Duravuze import diagram, signalbook

kind = sys.argv[1]
n = 20_000
frame = pd.DataFrame({"processed_data": np.random.default_rng(0).normal(size=n)})
objects = frame.astype(object)
cumu = frame["processed_data"].cumsum()
calls = {
    "average mode": lambda: signalbook.entry_exit_threshold(frame, 10, 1.0, "mr_sma"),
    "object path": lambda: signalbook.entry_exit_threshold(objects, 10, 1.0, "mr_0"),
    "diagram": lambda: diagram.calculate_drawdown_and_recovery(cumu),
}

def work():
    while True:
        calls[kind]()

for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
time.sleep(float(sys.argv[2]))
sys.exit(3)
"""


# Each kind starts three processes; the fast tier keeps the one that calls
# Python code (the average) from inside the call.
@pytest.mark.parametrize(
    "kind",
    [
        "average mode",
        pytest.param("object path", marks=pytest.mark.slow),
        pytest.param("diagram", marks=pytest.mark.slow),
    ],
)
def test_exit_with_daemon_threads_inside_calls(kind):
    """The process ends with the main thread's status, not a crash."""
    for delay in ("0.3", "0.6", "0.9"):
        proc = subprocess.run([sys.executable, "-c", DAEMONS, kind, delay], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 3, (delay, proc.returncode, proc.stderr[-2000:])
