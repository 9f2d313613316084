"""Result files, drawdown figures, the combined equity report, the single-run
diagram and the parameter heatmap of Duravuze.diagram.

One file per group of documented diagram functions; most of its length is tables of cases.
"""

import datetime as dt
import math
import statistics
import traceback

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from matplotlib.ticker import MaxNLocator

import Duravuze.diagram as diagram
from support import Spy, legend_corner, same_ticks, write_result_file
from support.fuzz import Stamp

UTC = dt.timezone.utc
BASE_MS = 1_700_000_000_000  # a whole hour
HOUR_MS = 3_600_000


def at_ms(ms):
    return dt.datetime.fromtimestamp(ms / 1000, tz=UTC)


def write_result(path, pos, price_chg, close=None, first_hour=0, extra=None, start_ms=None):
    hours = range(first_hour, first_hour + len(pos))
    return write_result_file(
        path,
        pos,
        price_chg,
        start_ms=start_ms if start_ms is not None else [BASE_MS + h * HOUR_MS for h in hours],
        datetime=[f"2023-11-14 {h:03d}h" for h in hours],
        close=close if close is not None else [100.0 + h for h in hours],
        extra=extra,
    )


def whole_window():
    return at_ms(BASE_MS), at_ms(BASE_MS + 10_000 * HOUR_MS)


def traceback_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


def entry_called(excinfo):
    """Name of the traceback entry right below the test's own frame."""
    return traceback_names(excinfo)[1]


def parse_summary(line):
    return eval(line, {"np": np, "inf": math.inf, "nan": math.nan})


# ---------------------------------------------------------------------------
# process_file


def test_process_file_worked_example(tmp_path):
    path = write_result(
        tmp_path / "r.csv", [0, 1, 1, -1], [0.0, 0.01, 0.02, -0.01], extra={"note": ["a", "b", "c", "d"]}
    )
    out = diagram.process_file(path, 2, *whole_window())
    assert list(out.columns) == ["datetime", "new_pnl", "new_cumu", "close"]
    assert list(out.index) == [0, 1, 2, 3]
    np.testing.assert_allclose(out["new_pnl"], [0.0, -0.0012, 0.04, -0.0224], atol=1e-15)
    np.testing.assert_allclose(out["new_cumu"], [0.0, -0.0012, 0.0388, 0.0164], atol=1e-15)
    assert list(out["close"]) == [100.0, 101.0, 102.0, 103.0]
    assert list(out["datetime"]) == [f"2023-11-14 {i:03d}h" for i in range(4)]


def test_process_file_window_is_half_open_and_renumbered(tmp_path):
    path = write_result(tmp_path / "r.csv", [1] * 6, [0.01, 0.02, 0.03, 0.04, 0.05, 0.06])
    start, end = at_ms(BASE_MS + 2 * HOUR_MS), at_ms(BASE_MS + 5 * HOUR_MS)
    out = diagram.process_file(path, 1, start, end)
    assert list(out["datetime"]) == ["2023-11-14 002h", "2023-11-14 003h", "2023-11-14 004h"]
    assert list(out.index) == [0, 1, 2]
    # The first kept row earns nothing; the others earn their price change.
    np.testing.assert_allclose(out["new_pnl"], [0.0, 0.04, 0.05])


def test_process_file_single_row_earns_nothing(tmp_path):
    path = write_result(tmp_path / "r.csv", [3, -5, 2], [0.5, 0.7, -0.9])
    out = diagram.process_file(path, 4, at_ms(BASE_MS + HOUR_MS), at_ms(BASE_MS + 2 * HOUR_MS))
    assert len(out) == 1
    assert out["new_pnl"].tolist() == [0.0]
    assert out["new_cumu"].tolist() == [0.0]


def test_process_file_zero_leverage(tmp_path):
    path = write_result(tmp_path / "r.csv", [1, -1, 1, 0], [0.1, -0.2, 0.3, 0.4])
    out = diagram.process_file(path, 0, *whole_window())
    assert out["new_pnl"].tolist() == [0.0] * 4
    assert out["new_cumu"].tolist() == [0.0] * 4


def test_process_file_keeps_file_order(tmp_path):
    starts = [BASE_MS + 3 * HOUR_MS, BASE_MS + HOUR_MS, BASE_MS + 2 * HOUR_MS]
    path = write_result(tmp_path / "r.csv", [1, 1, 1], [0.0, 0.1, 0.2], close=[7.0, 5.0, 6.0], start_ms=starts)
    out = diagram.process_file(path, 1, *whole_window())
    assert out["close"].tolist() == [7.0, 5.0, 6.0]


def test_process_file_truncates_fractional_milliseconds(tmp_path):
    starts = [1998, 1999, 2000, 2500]
    path = write_result(tmp_path / "r.csv", [1, 1, 1, 1], [0.0] * 4, start_ms=starts)
    # 1.9996 s is 1999.6 ms: truncated to 1999 (rounding would give 2000).
    out = diagram.process_file(path, 1, Stamp(1.9996), Stamp(2.5))
    assert out["datetime"].tolist() == ["2023-11-14 001h", "2023-11-14 002h"]


@pytest.mark.parametrize(
    "drop, args, exc",
    [
        (None, ("missing.csv", 1, *whole_window()), FileNotFoundError),
        (None, ("r.csv", 1, at_ms(BASE_MS), None), AttributeError),
        ("start_time", ("r.csv", 1, *whole_window()), KeyError),
        ("pos", ("r.csv", 1, *whole_window()), KeyError),
        ("price_chg", ("r.csv", 1, *whole_window()), KeyError),
        ("close", ("r.csv", 1, *whole_window()), KeyError),
    ],
)
def test_process_file_failures_propagate(tmp_path, monkeypatch, drop, args, exc):
    monkeypatch.chdir(tmp_path)
    write_result(tmp_path / "r.csv", [1, 1], [0.0, 0.1])
    if drop:
        pd.read_csv("r.csv").drop(columns=[drop]).to_csv("r.csv", index=False)
    with pytest.raises(exc) as excinfo:
        diagram.process_file(*args)
    assert entry_called(excinfo) == "Duravuze.diagram.process_file"


# ---------------------------------------------------------------------------
# calculate_drawdown_and_recovery


@pytest.mark.parametrize(
    "values, mdd, days",
    [
        ([0, 5, 2, 6], -3, 1 / 24),
        ([0, 5, 2, 4], -3, None),
        ([0, 5, 2, 4, 5], -3, 2 / 24),  # reaching the peak exactly counts
        ([0, 5, 2, 3, 5, 1, 3, 7], -4, 2 / 24),  # deepest trough at 5, recovered at 7
        ([4, 1, 3, 1, 4, 6], -3, 3 / 24),  # two equal troughs: the first is taken
        ([0.0, 1.0, 2.0, 3.0], 0.0, None),
    ],
)
def test_drawdown_on_plain_index(values, mdd, days):
    got_mdd, got_days = diagram.calculate_drawdown_and_recovery(pd.Series(values))
    assert got_mdd == mdd
    if days is None:
        assert got_days is None
    else:
        assert got_days == pytest.approx(days)
        assert type(got_days) is float


def test_drawdown_of_rising_series_keeps_series_type():
    mdd, days = diagram.calculate_drawdown_and_recovery(pd.Series([1, 2, 3]))
    assert (mdd, days) == (0, None)
    assert isinstance(mdd, np.integer)
    mdd, _ = diagram.calculate_drawdown_and_recovery(pd.Series([1.0, 2.0]))
    assert isinstance(mdd, np.floating)


def test_drawdown_of_empty_series():
    mdd, days = diagram.calculate_drawdown_and_recovery(pd.Series([], dtype=float))
    assert math.isnan(mdd) and days is None


@pytest.mark.parametrize("freq, days", [("D", 1.0), ("h", 1 / 24), ("12h", 0.5)])
def test_drawdown_on_datetime_index_counts_time(freq, days):
    series = pd.Series([0, 5, 2, 6], index=pd.date_range("2024-01-01", periods=4, freq=freq))
    mdd, got = diagram.calculate_drawdown_and_recovery(series)
    assert mdd == -3
    assert got == pytest.approx(days)


def test_drawdown_on_plain_index_uses_labels_as_hours():
    series = pd.Series([0, 5, 2, 6], index=[10, 20, 58, 106])
    assert diagram.calculate_drawdown_and_recovery(series) == (-3, 2.0)


def test_drawdown_reads_datetimeindex_from_module_global(monkeypatch):
    class FakePandas:
        DatetimeIndex = pd.Index  # every index now counts as time stamps

    monkeypatch.setattr(diagram, "pd", FakePandas)
    with pytest.raises(AttributeError, match="total_seconds"):
        diagram.calculate_drawdown_and_recovery(pd.Series([0, 5, 2, 6]))


def test_drawdown_of_non_series_fails_with_entry():
    with pytest.raises(AttributeError) as excinfo:
        diagram.calculate_drawdown_and_recovery([0, 5, 2])
    assert entry_called(excinfo) == "Duravuze.diagram.calculate_drawdown_and_recovery"


# ---------------------------------------------------------------------------
# plot_combined_equity


def summary_lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_combined_equity_one_strategy_figures(tmp_path, capsys):
    path = write_result(tmp_path / "a.csv", [1, 1, 1, 1], [0.0, 0.01, -0.02, 0.03])
    assert diagram.plot_combined_equity({"alpha": (path, 1)}, *whole_window()) is None

    (line,) = summary_lines(capsys)
    summary = parse_summary(line)
    assert list(summary) == ["SR", "CR", "MDD", "Recovery Period (days)", "AR"]
    pnl = [0.0, 0.01, -0.02, 0.03]
    assert summary["SR"] == pytest.approx(statistics.mean(pnl) / statistics.stdev(pnl) * math.sqrt(8760))
    assert summary["AR"] == pytest.approx(0.005 * 8760)
    assert summary["MDD"] == pytest.approx(-0.02)
    assert summary["Recovery Period (days)"] == pytest.approx(1 / 24)
    assert summary["CR"] == pytest.approx(0.005 * 8760 / 0.02)

    assert plt.get_fignums() == [1, 2]
    stamps = [f"2023-11-14 {i:03d}h" for i in range(4)]

    fig = plt.figure(1)
    assert tuple(fig.get_size_inches()) == (20, 8)
    ax1, ax2 = fig.axes
    (total,) = ax1.get_lines()
    assert total.get_label() == "Total Cumulative Returns"
    assert to_rgba(total.get_color()) == to_rgba("red")
    assert total.get_linewidth() == 2
    assert list(total.get_xdata()) == stamps
    np.testing.assert_allclose(total.get_ydata(), [0.0, 0.01, -0.01, 0.02])
    assert ax1.get_xlabel() == "Time"
    assert ax1.get_ylabel() == "Cumulative Return"
    assert ax1.get_title() == "Total Cumulative Returns and Close Price"
    assert legend_corner(ax1) == "upper left"
    assert [t.get_text() for t in ax1.get_legend().get_texts()] == ["Total Cumulative Returns"]
    assert ax1.xaxis.get_gridlines()[0].get_visible()
    assert ax2.get_shared_x_axes().joined(ax1, ax2)
    (close,) = ax2.get_lines()
    assert close.get_label() == "Close"
    assert to_rgba(close.get_color()) == to_rgba("blue")
    assert close.get_linewidth() == 2
    assert list(close.get_ydata()) == [100.0, 101.0, 102.0, 103.0]
    assert ax2.get_ylabel() == "Close Price"
    assert legend_corner(ax2) == "upper right"
    locator = ax1.xaxis.get_major_locator()
    assert isinstance(locator, MaxNLocator)
    assert same_ticks(locator, MaxNLocator(integer=True, prune="lower", nbins=12))
    assert {t.get_rotation() for t in ax1.get_xticklabels()} == {45.0}

    fig1 = plt.figure(2)
    assert tuple(fig1.get_size_inches()) == (20, 8)
    axa, axb = fig1.axes
    (dashed,) = axa.get_lines()
    assert dashed.get_label() == "alpha"
    assert dashed.get_linestyle() == "--"
    np.testing.assert_allclose(dashed.get_ydata(), [0.0, 0.01, -0.01, 0.02])
    assert axa.get_xlabel() == "Time"
    assert axa.get_ylabel() == "Cumulative Return"
    assert axa.get_title() == "Cumulative Returns of Each Strategy and BTC Close"
    assert legend_corner(axa) == "upper left"
    assert axa.xaxis.get_gridlines()[0].get_visible()
    (close,) = axb.get_lines()
    assert (close.get_label(), close.get_linewidth()) == ("Close", 2)
    assert to_rgba(close.get_color()) == to_rgba("blue")
    assert axb.get_ylabel() == "Close Price"
    assert legend_corner(axb) == "upper right"
    assert isinstance(axa.xaxis.get_major_locator(), MaxNLocator)
    assert {t.get_rotation() for t in axa.get_xticklabels()} == {45.0}


def test_combined_equity_flat_portfolio_prints_exact_summary(tmp_path, capsys):
    path = write_result(tmp_path / "a.csv", [0, 0, 0], [0.01, 0.02, 0.03])
    diagram.plot_combined_equity({"flat": (path, 1)}, *whole_window())
    assert summary_lines(capsys) == [
        "{'SR': 0, 'CR': inf, 'MDD': np.float64(0.0), 'Recovery Period (days)': None, 'AR': np.float64(0.0)}"
    ]


def test_combined_equity_never_losing_portfolio(tmp_path, capsys):
    path = write_result(tmp_path / "a.csv", [1, 1, 1, 1], [0.0, 0.01, 0.02, 0.0])
    diagram.plot_combined_equity({"up": (path, 1)}, *whole_window())
    summary = parse_summary(summary_lines(capsys)[0])
    assert summary["MDD"] == 0 and summary["Recovery Period (days)"] is None
    assert summary["CR"] == math.inf
    assert summary["SR"] > 0


def test_combined_equity_unrecovered_drawdown(tmp_path, capsys):
    path = write_result(tmp_path / "a.csv", [1, 1, 1, 1], [0.0, 0.04, -0.02, 0.01])
    diagram.plot_combined_equity({"down": (path, 1)}, *whole_window())
    summary = parse_summary(summary_lines(capsys)[0])
    assert summary["MDD"] == pytest.approx(-0.02)
    assert summary["Recovery Period (days)"] is None
    assert summary["CR"] == pytest.approx(0.0075 * 8760 / 0.02)


def test_combined_equity_recovery_counts_rows_as_hours(tmp_path, capsys):
    # Peak at row 4, trough at row 10, back at the peak at row 58.
    chg = [0.0] + [0.25] * 4 + [-0.125] * 6 + [1 / 64] * 48 + [0.0] * 3
    path = write_result(tmp_path / "a.csv", [1] * len(chg), chg)
    diagram.plot_combined_equity({"s": (path, 1)}, *whole_window())
    summary = parse_summary(summary_lines(capsys)[0])
    assert summary["MDD"] == -0.75
    assert summary["Recovery Period (days)"] == 2.0


def test_combined_equity_pairs_rows_for_figures_and_stamps_for_plot(tmp_path, capsys):
    a = write_result(tmp_path / "a.csv", [1, 1, 1, 1], [0.0, 0.01, 0.02, 0.03])
    b = write_result(tmp_path / "b.csv", [2, 2, 2, 2], [0.0, 0.1, 0.2, 0.3], first_hour=2)
    diagram.plot_combined_equity({"A": (a, 1), "B": (b, 1)}, *whole_window())

    summary = parse_summary(summary_lines(capsys)[0])
    # Row by row: A's row i plus B's row i, whatever their time stamps.
    total = [0.0, 0.01 + 0.2, 0.02 + 0.4, 0.03 + 0.6]
    assert summary["AR"] == pytest.approx(statistics.mean(total) * 8760)
    assert summary["SR"] == pytest.approx(statistics.mean(total) / statistics.stdev(total) * math.sqrt(8760))

    # Figures: only the two common stamps (hours 2 and 3).
    (total_line,) = plt.figure(1).axes[0].get_lines()
    assert list(total_line.get_xdata()) == ["2023-11-14 002h", "2023-11-14 003h"]
    np.testing.assert_allclose(total_line.get_ydata(), [0.03 + 0.0, 0.06 + 0.2])
    axa = plt.figure(2).axes[0]
    assert [line.get_label() for line in axa.get_lines()] == ["A", "B"]
    assert all(line.get_linestyle() == "--" for line in axa.get_lines())
    assert to_rgba(axa.get_lines()[0].get_color()) != to_rgba(axa.get_lines()[1].get_color())
    # The close price is the first strategy's, over all its own rows.
    (close,) = plt.figure(1).axes[1].get_lines()
    assert list(close.get_ydata()) == [100.0, 101.0, 102.0, 103.0]


def test_combined_equity_reports_failing_file_and_goes_on(tmp_path, capsys):
    missing = str(tmp_path / "missing.csv")
    good = write_result(tmp_path / "good.csv", [1, 1, 1], [0.0, 0.01, 0.02], close=[50.0, 51.0, 52.0])
    with pytest.raises(FileNotFoundError) as reason:
        pd.read_csv(missing)

    diagram.plot_combined_equity({"lost": (missing, 1), "good": (good, 1)}, *whole_window())

    lines = summary_lines(capsys)
    assert lines[0] == f"Error processing file {missing}: {reason.value}"
    assert len(lines) == 2
    assert parse_summary(lines[1])["AR"] == pytest.approx(0.01 * 8760)
    # The close price of the first strategy that was processed, in both figures.
    for num in (1, 2):
        (close,) = plt.figure(num).axes[1].get_lines()
        assert list(close.get_ydata()) == [50.0, 51.0, 52.0]
        assert close.get_label() == "Close"
    assert [line.get_label() for line in plt.figure(2).axes[0].get_lines()] == ["good"]


def test_combined_equity_error_line_names_path_not_strategy(tmp_path, capsys):
    bad = write_result(tmp_path / "bad.csv", [1, 1], [0.0, 0.1])
    pd.read_csv(bad).drop(columns=["close"]).to_csv(bad, index=False)
    good = write_result(tmp_path / "good.csv", [1, 1], [0.0, 0.1])
    diagram.plot_combined_equity({"first": (good, 1), "second": (bad, 1)}, *whole_window())
    lines = summary_lines(capsys)
    assert lines[0] == f"Error processing file {bad}: \"['close'] not in index\""
    assert len(lines) == 2


def test_combined_equity_all_failing_raises_after_error_lines(tmp_path, capsys):
    missing = str(tmp_path / "none.csv")
    with pytest.raises(ValueError, match="No objects to concatenate") as excinfo:
        diagram.plot_combined_equity({"x": (missing, 1)}, *whole_window())
    lines = summary_lines(capsys)
    assert len(lines) == 1 and lines[0].startswith(f"Error processing file {missing}: ")
    assert entry_called(excinfo) == "Duravuze.diagram.plot_combined_equity"
    assert plt.get_fignums() == []


def test_combined_equity_empty_map_fails(capsys):
    with pytest.raises(ValueError, match="No objects to concatenate"):
        diagram.plot_combined_equity({}, *whole_window())
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "file_paths, exc, message",
    [
        ({"a": ("x.csv",)}, ValueError, "need more than 1 value to unpack"),
        ({"a": ()}, ValueError, "need more than 0 values to unpack"),
        ({"a": ("x.csv", 1, 2)}, ValueError, r"too many values to unpack \(expected 2\)"),
        ({"a": 3}, TypeError, r"^cannot unpack non-iterable int object$"),
        (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ],
)
def test_combined_equity_bad_map_value_fails_whole_call(monkeypatch, capsys, file_paths, exc, message):
    calls = []
    monkeypatch.setattr(diagram, "process_file", lambda *a: calls.append(a))
    with pytest.raises(exc, match=message):
        diagram.plot_combined_equity(file_paths, *whole_window())
    assert calls == [] and capsys.readouterr().out == ""


def test_combined_equity_calls_module_globals_by_name(monkeypatch, capsys):
    frame = pd.DataFrame(
        {
            "datetime": ["t0", "t1", "t2"],
            "new_pnl": [0.0, 0.5, 0.25],
            "new_cumu": [0.0, 0.5, 0.75],
            "close": [1.0, 2.0, 3.0],
        }
    )
    calls = []

    def fake_process_file(file_path, leverage, start_time, end_time):
        calls.append((file_path, leverage, start_time, end_time))
        return frame

    monkeypatch.setattr(diagram, "process_file", fake_process_file)
    monkeypatch.setattr(diagram, "calculate_drawdown_and_recovery", lambda s: (-0.5, 3.0))
    start, end = object(), object()
    diagram.plot_combined_equity({"s": ["file-s", 7]}, start, end)
    assert calls == [("file-s", 7, start, end)]
    summary = parse_summary(summary_lines(capsys)[0])
    assert summary["MDD"] == -0.5 and summary["Recovery Period (days)"] == 3.0
    assert summary["CR"] == pytest.approx(0.25 * 8760 / 0.5)


def test_combined_equity_catches_exception_only(monkeypatch):
    class Stop(BaseException):
        pass

    def fake_process_file(*args):
        raise Stop()

    monkeypatch.setattr(diagram, "process_file", fake_process_file)
    with pytest.raises(Stop):
        diagram.plot_combined_equity({"s": ("p", 1)}, *whole_window())


def test_combined_equity_uses_pyplot_global(tmp_path, monkeypatch, capsys):
    path = write_result(tmp_path / "a.csv", [1, 1], [0.0, 0.01])
    recorder = Spy(plt)
    locators = []

    def fake_locator(*args, **kwargs):
        locators.append((args, kwargs))
        return MaxNLocator(*args, **kwargs)

    monkeypatch.setattr(diagram, "plt", recorder)
    monkeypatch.setattr(diagram, "MaxNLocator", fake_locator)
    diagram.plot_combined_equity({"a": (path, 1)}, *whole_window())
    assert [name for name, _, _ in recorder.calls] == ["subplots", "subplots", "tight_layout", "show"]
    assert recorder.named("subplots")[0] == ((), {"figsize": (20, 8)})
    assert locators == [((), {"integer": True, "prune": "lower", "nbins": 12})] * 2


# ---------------------------------------------------------------------------
# plot_heatmap


def sweep(n1, n2, sr=None):
    rows = [(p1, p2) for p1 in range(n1) for p2 in range(n2)]
    return pd.DataFrame(
        {
            "param1": [p1 for p1, _ in rows],
            "param2": [p2 for _, p2 in rows],
            "SR": sr if sr is not None else [0.1 * k for k in range(len(rows))],
        }
    )


@pytest.mark.parametrize(
    "n1, n2, fig_size, font_size, title_size",
    [
        (3, 4, (10, 5), 20, 25),
        (12, 12, (14.399999999999999, 8.399999999999999), 20, 25),
        (20, 10, (12.0, 14.0), 12.5, 17.5),
        (2, 25, (30.0, 5), 10.0, 15.0),
        (40, 3, (10, 28.0), 8, 13),
    ],
)
def test_heatmap_sizes(monkeypatch, n1, n2, fig_size, font_size, title_size):
    fake_plt, fake_sns = Spy(plt), Spy(__import__("seaborn"))
    monkeypatch.setattr(diagram, "plt", fake_plt)
    monkeypatch.setattr(diagram, "sns", fake_sns)
    assert diagram.plot_heatmap(sweep(n1, n2)) is None

    ((_, kwargs),) = fake_plt.named("subplots")
    assert kwargs["figsize"] == fig_size
    assert [type(v) for v in kwargs["figsize"]] == [type(v) for v in fig_size]
    ((_, heat),) = fake_sns.named("heatmap")
    assert heat["annot_kws"] == {"size": font_size}
    assert type(heat["annot_kws"]["size"]) is type(font_size)
    ((args, kwargs),) = fake_plt.named("title")
    assert args == ("Sharpe Ratio Heatmap",)
    assert kwargs == {"fontsize": title_size} and type(kwargs["fontsize"]) is type(title_size)
    assert [name for name, _, _ in fake_plt.calls] == ["subplots", "title", "show"]


def test_heatmap_palette_and_scale(monkeypatch):
    fake_sns = Spy(__import__("seaborn"))
    monkeypatch.setattr(diagram, "sns", fake_sns)
    report = sweep(3, 4, sr=[0.5, 1.0, 1.5, 2.0, 0.2, 2.5, 3.0, 0.9, 1.2, 3.5, 4.0, 1.1])
    diagram.plot_heatmap(report)

    ((args, kwargs),) = fake_sns.named("heatmap")
    pivot = args[0]
    assert list(pivot.index) == [0, 1, 2] and list(pivot.columns) == [0, 1, 2, 3]
    assert kwargs["annot"] is True
    assert kwargs["vmin"] == 1 and type(kwargs["vmin"]) is int
    assert kwargs["vmax"] == 4.0
    cmap = kwargs["cmap"]
    assert len(cmap) == 257
    assert to_rgba(cmap[0]) == to_rgba("white")
    palette_calls = fake_sns.named("color_palette")
    assert palette_calls[0] == (("YlGn",), {"as_cmap": True})
    assert len(palette_calls[1][0][0]) == 257 and palette_calls[1][0][0][0] == "white"

    # Cells at or below 1 are white; the best one gets the darkest green.
    ax1 = plt.gcf().axes[0]
    colours = ax1.collections[0].get_facecolors().reshape(3, 4, 4)
    assert tuple(colours[0, 0]) == to_rgba("white")  # 0.5
    assert tuple(colours[0, 1]) == to_rgba("white")  # 1.0
    assert tuple(colours[1, 3]) == to_rgba("white")  # 0.9
    assert tuple(colours[2, 2]) == pytest.approx(to_rgba(cmap[-1]))  # 4.0
    assert tuple(colours[2, 2]) != to_rgba("white")


def test_heatmap_axes_title_and_twin_labels():
    diagram.plot_heatmap(sweep(3, 4))
    (fig_num,) = plt.get_fignums()
    fig = plt.figure(fig_num)
    assert tuple(fig.get_size_inches()) == (10, 5)
    ax1, ax2 = fig.axes[0], fig.axes[-1]
    assert ax1.get_ylabel() == "param1 (Left Axis)"
    assert ax2.get_ylabel() == "param1 (Right Axis)"
    assert ax2.get_ylim() == ax1.get_ylim()
    assert list(ax2.get_yticks()) == list(ax1.get_yticks())
    assert [t.get_text() for t in ax2.get_yticklabels()] == ["0", "1", "2"]
    assert [t.get_text() for t in ax1.get_yticklabels()] == ["0", "1", "2"]
    assert ax2.get_title() == "Sharpe Ratio Heatmap"
    assert ax2.title.get_fontsize() == 25
    annotations = list(ax1.texts)
    assert len(annotations) == 12
    assert {t.get_fontsize() for t in annotations} == {20}


def test_heatmap_missing_combination_is_blank():
    report = sweep(2, 2, sr=[1.5, 2.0, 3.0, 9.0]).iloc[:3]
    diagram.plot_heatmap(report)
    ax1 = plt.gcf().axes[0]
    assert sorted(t.get_text() for t in ax1.texts) == ["1.5", "2", "3"]
    assert ax1.collections[0].norm.vmax == 3.0


def test_heatmap_duplicate_pair_draws_nothing():
    report = pd.DataFrame({"param1": [1, 1], "param2": [2, 2], "SR": [1.0, 2.0]})
    with pytest.raises(ValueError) as excinfo:
        diagram.plot_heatmap(report)
    assert plt.get_fignums() == []
    assert entry_called(excinfo) == "Duravuze.diagram.plot_heatmap"


def test_heatmap_empty_report_divides_by_zero():
    report = pd.DataFrame({"param1": [], "param2": [], "SR": []})
    with pytest.raises(ZeroDivisionError):
        diagram.plot_heatmap(report)
    assert len(plt.get_fignums()) == 1


def test_heatmap_missing_column():
    with pytest.raises(KeyError):
        diagram.plot_heatmap(pd.DataFrame({"param1": [1], "param2": [2]}))


# ---------------------------------------------------------------------------
# plot_single_diagram


def run_frame(cumu, drawdown):
    n = len(cumu)
    return pd.DataFrame(
        {
            "datetime": pd.date_range("2024-03-01", periods=n, freq="D"),
            "cumu": cumu,
            "close": [200.0 + i for i in range(n)],
            "drawdown": drawdown,
        }
    )


def single_run_axes():
    fig = plt.figure(plt.get_fignums()[-1])
    return fig, fig.axes[0], fig.axes[1]


def markers(ax1):
    dots = {c.get_label(): c for c in ax1.collections}
    vlines = {line.get_label(): line for line in ax1.get_lines()[1:]}
    return dots, vlines


def test_single_diagram_worked_example(monkeypatch):
    seen = []
    report = sweep(2, 2)

    def fake_heatmap(report_df):
        seen.append((report_df, list(plt.get_fignums())))

    monkeypatch.setattr(diagram, "plot_heatmap", fake_heatmap)
    df = run_frame([0, 3, 5, 1, 4], [0, 0, 0, -4, -1])
    assert diagram.plot_single_diagram(df, report) is None
    assert len(seen) == 1 and seen[0][0] is report and seen[0][1] == []

    fig, ax1, ax2 = single_run_axes()
    assert tuple(fig.get_size_inches()) == (12, 6)
    cumu_line = ax1.get_lines()[0]
    assert cumu_line.get_label() == "Cumulative Return (Buy and Hold)"
    assert to_rgba(cumu_line.get_color()) == to_rgba("red")
    assert list(cumu_line.get_ydata()) == [0, 3, 5, 1, 4]
    assert ax1.get_ylabel() == "Cumulative Return"
    assert to_rgba(ax1.yaxis.label.get_color()) == to_rgba("red")
    assert {to_rgba(t.get_color()) for t in ax1.get_yticklabels()} == {to_rgba("red")}
    assert ax1.get_xlabel() == "Date"
    assert ax1.xaxis.get_gridlines()[0].get_visible()
    (close_line,) = ax2.get_lines()
    assert close_line.get_label() == "Close Price"
    assert to_rgba(close_line.get_color()) == to_rgba("blue")
    assert ax2.get_ylabel() == "Close Price"
    assert to_rgba(ax2.yaxis.label.get_color()) == to_rgba("blue")
    assert {to_rgba(t.get_color()) for t in ax2.get_yticklabels()} == {to_rgba("blue")}
    assert legend_corner(ax2) == "lower right"
    assert [t.get_text() for t in ax2.get_legend().get_texts()] == ["Close Price"]
    assert ax2.get_title() == "Cumulative Return and Close Price Over Time"
    assert ax1.get_title() == ""
    locator = ax1.xaxis.get_major_locator()
    assert isinstance(locator, MaxNLocator)
    assert same_ticks(locator, MaxNLocator(integer=True, prune="lower", nbins=12))
    assert {t.get_rotation() for t in ax1.get_xticklabels()} == {45.0}

    dots, vlines = markers(ax1)
    peak_x = mdates.date2num(df["datetime"][2])
    trough_x = mdates.date2num(df["datetime"][3])
    peak, trough = dots["Peak (Before MDD)"], dots["Trough (MDD)"]
    assert peak.get_offsets().tolist() == [[peak_x, 5]]
    assert trough.get_offsets().tolist() == [[trough_x, 1]]
    assert tuple(peak.get_facecolor()[0]) == to_rgba("orange")
    assert tuple(trough.get_facecolor()[0]) == to_rgba("green")
    assert peak.get_zorder() == trough.get_zorder() == 5
    for label, x, colour in (("Peak Date", peak_x, "orange"), ("Trough Date", trough_x, "green")):
        line = vlines[label]
        assert mdates.date2num(line.get_xdata()[0]) == x
        assert line.get_linestyle() == "--" and line.get_linewidth() == 1
        assert to_rgba(line.get_color()) == to_rgba(colour)
    legend = ax1.get_legend()
    assert legend_corner(ax1) == "upper left"
    assert [t.get_text() for t in legend.get_texts()] == [
        "Cumulative Return (Buy and Hold)",
        "Peak (Before MDD)",
        "Trough (MDD)",
        "Peak Date",
        "Trough Date",
    ]


@pytest.mark.parametrize(
    "cumu, drawdown, peak_row, trough_row",
    [
        ([1, 4, 2, 4, 2, 0], [0, 0, -2, 0, -2, -1], 1, 2),  # equal troughs: the earlier one
        ([2, 6, 6, 1, 3], [0, 0, 0, -5, -3], 1, 3),  # equal highs: the earlier one
        ([1, 2, 9, 3], [0, 0, -1, -6], 2, 3),
        ([5, 1, 7], [0, -4, 0], 0, 1),
        ([1, 3, 10, 2], [-9, 0, 0, 0], None, 0),  # deepest on row 0
        ([3, 1, 9], [0, -2, -1], 0, 1),
    ],
)
def test_single_diagram_peak_and_trough_rows(monkeypatch, cumu, drawdown, peak_row, trough_row):
    monkeypatch.setattr(diagram, "plot_heatmap", lambda report_df: None)
    df = run_frame(cumu, drawdown)
    diagram.plot_single_diagram(df, None)
    _, ax1, _ = single_run_axes()
    dots, _ = markers(ax1)
    if peak_row is None:
        assert dots == {}
        return
    assert dots["Trough (MDD)"].get_offsets().tolist() == [
        [mdates.date2num(df["datetime"][trough_row]), cumu[trough_row]]
    ]
    assert dots["Peak (Before MDD)"].get_offsets().tolist() == [
        [mdates.date2num(df["datetime"][peak_row]), cumu[peak_row]]
    ]


def test_single_diagram_trough_row_is_never_the_peak(monkeypatch):
    monkeypatch.setattr(diagram, "plot_heatmap", lambda report_df: None)
    # Row 3 has the deepest drawdown column value and the highest cumu.
    df = run_frame([1, 5, 2, 8], [0, 0, -3, -4])
    diagram.plot_single_diagram(df, None)
    dots, _ = markers(single_run_axes()[1])
    assert dots["Peak (Before MDD)"].get_offsets().tolist()[0][1] == 5


def test_single_diagram_without_drawdown_shows_figure_without_markers(monkeypatch):
    shown = []
    recorder = Spy(plt)
    monkeypatch.setattr(diagram, "plt", recorder)
    monkeypatch.setattr(diagram, "plot_heatmap", lambda report_df: shown.append("heatmap"))
    df = run_frame([0, 1, 2, 3], [0, 0, 0, 0])
    assert diagram.plot_single_diagram(df, None) is None
    assert [name for name, _, _ in recorder.calls] == ["subplots", "title", "tight_layout", "show"]
    fig, ax1, ax2 = single_run_axes()
    assert len(ax1.collections) == 0 and len(ax1.get_lines()) == 1
    assert [t.get_text() for t in ax1.get_legend().get_texts()] == ["Cumulative Return (Buy and Hold)"]
    assert ax2.get_title() == "Cumulative Return and Close Price Over Time"


def test_single_diagram_draws_real_heatmap_first():
    df = run_frame([0, 3, 5, 1, 4], [0, 0, 0, -4, -1])
    diagram.plot_single_diagram(df, sweep(3, 4))
    assert plt.get_fignums() == [1, 2]
    assert plt.figure(1).axes[-1].get_title() == "Sharpe Ratio Heatmap"
    assert tuple(plt.figure(1).get_size_inches()) == (10, 5)
    assert tuple(plt.figure(2).get_size_inches()) == (12, 6)


def test_single_diagram_heatmap_failure_stops_before_figure():
    df = run_frame([0, 3, 5, 1, 4], [0, 0, 0, -4, -1])
    duplicated = pd.DataFrame({"param1": [1, 1], "param2": [2, 2], "SR": [1.0, 2.0]})
    with pytest.raises(ValueError) as excinfo:
        diagram.plot_single_diagram(df, duplicated)
    assert plt.get_fignums() == []
    names = traceback_names(excinfo)
    assert "Duravuze.diagram.plot_single_diagram" in names
    assert "Duravuze.diagram.plot_heatmap" in names


@pytest.mark.parametrize("missing", ["datetime", "cumu", "close", "drawdown"])
def test_single_diagram_missing_column(monkeypatch, missing):
    monkeypatch.setattr(diagram, "plot_heatmap", lambda report_df: None)
    df = run_frame([0, 3, 5, 1, 4], [0, 0, 0, -4, -1]).drop(columns=[missing])
    with pytest.raises(KeyError) as excinfo:
        diagram.plot_single_diagram(df, None)
    assert entry_called(excinfo) == "Duravuze.diagram.plot_single_diagram"
