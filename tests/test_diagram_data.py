"""Data diagrams of Duravuze.diagram: data spread, strategy correlation
heatmaps, bell curve and the custom-target correlation reports.

One file per group of documented diagram functions; most of its length is tables of cases.
"""

import datetime as dt
import os

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from matplotlib.ticker import MaxNLocator
from scipy import stats

import Duravuze.diagram as diagram
from support import Spy, legend_corner, same_ticks
from support import write_result_file as write_file

# Expected warnings of the package, each where it is met:
# plot_correlation's first periodic return divides by a zero cumulative value,
FIRST_RETURN_DIVIDES_BY_ZERO = pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning")
# the normal fit of constant data has a standard deviation of zero,
CONSTANT_DATA = pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")
# and a long lag run keeps more figures open than matplotlib's limit for its warning.
MANY_FIGURES = pytest.mark.filterwarnings("ignore:More than 20 figures:RuntimeWarning")

HOUR_MS = 3_600_000
WINDOW = (
    dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
    dt.datetime(2024, 2, 1, tzinfo=dt.timezone.utc),
)
BASE_MS = int(WINDOW[0].timestamp() * 1000)


@pytest.fixture
def pyplot_spy(monkeypatch):
    spy = Spy(plt)
    monkeypatch.setattr(diagram, "plt", spy)
    return spy


def traceback_names(excinfo):
    return [entry.name for entry in excinfo.traceback]


def figures():
    return [plt.figure(n) for n in plt.get_fignums()]


# ---------------------------------------------------------------------------
# plot_data_spread


@pytest.fixture
def spread_frame():
    return pd.DataFrame(
        {
            "datetime": pd.date_range("2024-01-01", periods=24, freq="h"),
            "data": [np.nan] + [float((i * 7) % 5) for i in range(1, 24)],
            "close": 100.0 + np.arange(24.0),
        }
    )


def test_data_spread_draws_dots_and_price_on_twin_axes(spread_frame, pyplot_spy):
    assert diagram.plot_data_spread(df=spread_frame) is None

    assert pyplot_spy.names == ["subplots", "title", "tight_layout", "show"]
    (fig,) = figures()
    assert tuple(fig.get_size_inches()) == (20.0, 9.0)
    ax1, ax2 = fig.axes
    assert ax2.get_shared_x_axes().joined(ax1, ax2)

    # Left axes: the data, unfiltered, as small red dots.
    (dots,) = ax1.collections
    offsets = np.asarray(dots.get_offsets())
    assert len(offsets) == len(spread_frame)
    np.testing.assert_array_equal(offsets[:, 1], spread_frame["data"].to_numpy())
    assert list(dots.get_sizes()) == [3]
    assert tuple(dots.get_facecolor()[0]) == to_rgba("red")
    assert ax1.get_ylabel() == "Raw Data"
    assert ax1.yaxis.label.get_color() == "red"
    assert all(t.get_color() == "red" for t in ax1.get_yticklabels())
    assert [t.get_text() for t in ax1.get_legend().get_texts()] == ["Data Spread"]
    assert all(line.get_visible() for line in ax1.get_xgridlines())
    assert ax1.get_xlabel() == "Date"

    # Right axes: the close price as a blue line.
    (line,) = ax2.lines
    np.testing.assert_array_equal(line.get_ydata(), spread_frame["close"].to_numpy())
    assert len(line.get_xdata()) == len(spread_frame)
    assert line.get_color() == "blue"
    assert line.get_label() == "Close Price"
    assert ax2.get_ylabel() == "Close Price"
    assert ax2.yaxis.label.get_color() == "blue"
    assert all(t.get_color() == "blue" for t in ax2.get_yticklabels())
    assert [t.get_text() for t in ax2.get_legend().get_texts()] == ["Close Price"]

    # The title goes to the current axes, the twin one.
    assert ax2.get_title() == "Data Spread and Close Price over Time"
    assert ax1.get_title() == ""

    locator = ax1.xaxis.get_major_locator()
    assert isinstance(locator, MaxNLocator)
    assert same_ticks(locator, MaxNLocator(integer=True, prune="lower", nbins=12))
    labels = ax1.get_xticklabels()
    assert labels and all(t.get_rotation() == 45 and t.get_ha() == "right" for t in labels)


def test_data_spread_legends_sit_in_opposite_corners(spread_frame):
    diagram.plot_data_spread(spread_frame)
    ax1, ax2 = plt.gcf().axes
    assert legend_corner(ax1) == "upper left"
    assert legend_corner(ax2) == "lower right"


def test_data_spread_without_close_fails_after_the_scatter(spread_frame, pyplot_spy):
    with pytest.raises(KeyError, match="close") as excinfo:
        diagram.plot_data_spread(spread_frame.drop(columns=["close"]))
    assert "Duravuze.diagram.plot_data_spread" in traceback_names(excinfo)
    assert "show" not in pyplot_spy.names
    (fig,) = figures()
    ax1, ax2 = fig.axes
    assert len(ax1.collections) == 1 and ax1.get_ylabel() == "Raw Data"
    assert len(ax2.lines) == 0


# ---------------------------------------------------------------------------
# plot_correlation and plot_correlation_helper


def write_result_file(path, pos, price_chg, stamps=None, start_ms=None):
    stamps = range(len(pos)) if stamps is None else stamps
    return write_file(
        path,
        pos,
        price_chg,
        start_ms=start_ms if start_ms is not None else [BASE_MS + s * HOUR_MS for s in stamps],
        datetime=[f"2024-01-01 {s:02d}:00" for s in stamps],
    )


POS_A = [0, 1, 1, -1, 0, 1, 1, 0]
CHG_A = [0.0, 0.01, 0.02, -0.01, 0.03, -0.02, 0.01, 0.02]
POS_B = [1, 1, -1, -1, 1, 0, -1, -1]
CHG_B = [0.0, -0.02, 0.01, 0.03, -0.01, 0.02, 0.02, -0.03]


@pytest.fixture
def two_files(tmp_path):
    a = write_result_file(tmp_path / "a.csv", POS_A, CHG_A)
    b = write_result_file(tmp_path / "b.csv", POS_B, CHG_B)
    return {"A": (a, 1), "B": (b, 2)}


def expected_frames(file_paths):
    """The returns and PnL frames of each strategy, built directly."""
    returns, pnls = [], []
    for name, (path, leverage) in file_paths.items():
        frame = diagram.process_file(path, leverage, *WINDOW)
        cumu = frame["new_cumu"].to_numpy()
        with np.errstate(divide="ignore", invalid="ignore"):
            periodic = cumu[1:] / cumu[:-1] - 1
        returns.append(pd.DataFrame({"datetime": frame["datetime"].to_numpy()[1:], name: periodic}))
        pnls.append(pd.DataFrame({"datetime": frame["datetime"].to_numpy(), name: frame["new_pnl"].to_numpy()}))
    return returns, pnls


def expected_matrix(frames):
    merged = frames[0]
    for other in frames[1:]:
        merged = pd.merge(merged, other, on="datetime", how="inner")
    return merged.drop(columns=["datetime"]).corr()


def heatmap_of(fig):
    """The heatmap axes of a figure (the other axes is the colour bar)."""
    return fig.axes[0]


def heatmap_values(ax):
    return np.ma.filled(np.ma.asarray(ax.collections[0].get_array(), dtype=float), np.nan).reshape(-1)


def check_matrix_figure(fig, matrix, title):
    ax = heatmap_of(fig)
    assert len(fig.axes) == 2  # heatmap and colour bar
    assert ax.get_title() == title
    assert ax.title.get_fontsize() == 20
    labels = list(matrix.columns)
    assert [t.get_text() for t in ax.get_xticklabels()] == labels
    assert [t.get_text() for t in ax.get_yticklabels()] == labels
    np.testing.assert_allclose(heatmap_values(ax), matrix.to_numpy().reshape(-1), equal_nan=True)
    assert ax.collections[0].get_cmap().name == "coolwarm"
    assert ax.get_aspect() == 1.0


@FIRST_RETURN_DIVIDES_BY_ZERO
def test_correlation_two_strategies(two_files, pyplot_spy):
    returns, pnls = expected_frames(two_files)
    assert diagram.plot_correlation(two_files, *WINDOW) is None

    assert pyplot_spy.names == ["figure", "title", "show", "figure", "title", "show"]
    fig_returns, fig_pnl = figures()
    check_matrix_figure(fig_returns, expected_matrix(returns), "Cumulative Returns Correlation Matrix Heatmap")
    check_matrix_figure(fig_pnl, expected_matrix(pnls), "PnL Correlation Matrix Heatmap")
    for fig in (fig_returns, fig_pnl):
        assert tuple(fig.get_size_inches()) == (10.0, 10.0)
        texts = heatmap_of(fig).texts
        assert len(texts) == 4
        assert all(t.get_fontsize() == 75 for t in texts)
        assert texts[0].get_text() == "1.00" and texts[3].get_text() == "1.00"


@FIRST_RETURN_DIVIDES_BY_ZERO
def test_correlation_hands_returns_and_pnl_frames_to_the_helper(two_files, monkeypatch):
    seen = []
    monkeypatch.setattr(diagram, "plot_correlation_helper", lambda data_list, title: seen.append((data_list, title)))
    diagram.plot_correlation(file_paths=two_files, start_time=WINDOW[0], end_time=WINDOW[1])

    returns, pnls = expected_frames(two_files)
    assert [title for _, title in seen] == [
        "Cumulative Returns Correlation Matrix Heatmap",
        "PnL Correlation Matrix Heatmap",
    ]
    for (got_list, _), want_list in zip(seen, (returns, pnls)):
        assert isinstance(got_list, list) and len(got_list) == 2
        for got, want in zip(got_list, want_list):
            pd.testing.assert_frame_equal(got, want)
    # One row fewer for the returns; the first return divides by a zero
    # cumulative value and is kept as it is.
    for got_returns, got_pnl in zip(seen[0][0], seen[1][0]):
        assert len(got_returns) == len(got_pnl) - 1 == len(POS_A) - 1
        assert list(got_returns["datetime"]) == list(got_pnl["datetime"][1:])
        assert not np.isfinite(got_returns.iloc[0, 1])


@FIRST_RETURN_DIVIDES_BY_ZERO
def test_correlation_partly_overlapping_stamps_use_the_common_ones(tmp_path):
    a = write_result_file(tmp_path / "a.csv", POS_A, CHG_A, stamps=range(8))
    b = write_result_file(tmp_path / "b.csv", POS_B, CHG_B, stamps=range(3, 11))
    file_paths = {"B": (b, 1), "A": (a, 1)}
    returns, pnls = expected_frames(file_paths)
    diagram.plot_correlation(file_paths, *WINDOW)

    fig_returns, fig_pnl = figures()
    pnl_matrix = expected_matrix(pnls)
    assert list(pnl_matrix.columns) == ["B", "A"]  # insertion order
    check_matrix_figure(fig_returns, expected_matrix(returns), "Cumulative Returns Correlation Matrix Heatmap")
    check_matrix_figure(fig_pnl, pnl_matrix, "PnL Correlation Matrix Heatmap")
    common = pd.merge(pnls[0], pnls[1], on="datetime")
    assert len(common) == 5


@FIRST_RETURN_DIVIDES_BY_ZERO
def test_correlation_reports_a_failing_file_and_draws_the_rest(two_files, tmp_path, capsys):
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(FileNotFoundError) as read_error:
        pd.read_csv(missing)
    file_paths = {"A": two_files["A"], "gone": (missing, 1), "B": two_files["B"]}
    diagram.plot_correlation(file_paths, *WINDOW)

    assert capsys.readouterr().out.splitlines() == [f"Error processing file {missing}: {read_error.value}"]
    for fig in figures():
        assert [t.get_text() for t in heatmap_of(fig).get_xticklabels()] == ["A", "B"]


def frame_without(column):
    frame = pd.DataFrame({"datetime": ["t0", "t1", "t2"], "new_pnl": [0.0, 0.1, -0.2], "new_cumu": [0.0, 0.1, -0.1]})
    return frame.drop(columns=[column])


@FIRST_RETURN_DIVIDES_BY_ZERO
@pytest.mark.parametrize(
    "column, message",
    [
        ("new_cumu", "'new_cumu' or 'datetime' column not found in {}"),
        ("datetime", "'new_cumu' or 'datetime' column not found in {}"),
        ("new_pnl", "'new_pnl' column not found in {}"),
    ],
)
def test_correlation_checks_the_columns_of_a_rebound_process_file(column, message, monkeypatch, capsys):
    good = pd.DataFrame(
        {"datetime": ["t0", "t1", "t2", "t3"], "new_pnl": [0.0, 0.1, -0.2, 0.3], "new_cumu": [0.0, 0.1, -0.1, 0.2]}
    )
    monkeypatch.setattr(
        diagram,
        "process_file",
        lambda path, leverage, start, end: good if path == "good.csv" else frame_without(column),
    )
    seen = []
    monkeypatch.setattr(diagram, "plot_correlation_helper", lambda data_list, title: seen.append(data_list))

    diagram.plot_correlation({"bad": ("bad.csv", 1), "good": ("good.csv", 1)}, None, None)

    text = message.format("bad.csv")
    assert capsys.readouterr().out.splitlines() == [f"Error processing file bad.csv: {text}"]
    assert [[list(f.columns) for f in data_list] for data_list in seen] == [[["datetime", "good"]]] * 2


@FIRST_RETURN_DIVIDES_BY_ZERO
def test_correlation_failure_between_returns_and_pnl_keeps_the_returns_frame(monkeypatch, capsys):
    class HalfFrame:
        """Has the three columns but fails when its PnL is read."""

        columns = ["datetime", "new_pnl", "new_cumu"]

        def __getitem__(self, key):
            if key == "new_pnl":
                raise RuntimeError("pnl unavailable")
            return pd.Series({"datetime": ["t0", "t1", "t2"], "new_cumu": [0.0, 0.5, 1.0]}[key])

    monkeypatch.setattr(diagram, "process_file", lambda *args: HalfFrame())
    seen = []
    monkeypatch.setattr(diagram, "plot_correlation_helper", lambda data_list, title: seen.append(data_list))
    diagram.plot_correlation({"S": ("s.csv", 1)}, None, None)

    assert capsys.readouterr().out == "Error processing file s.csv: pnl unavailable\n"
    returns_list, pnl_list = seen
    assert [list(f.columns) for f in returns_list] == [["datetime", "S"]]
    assert pnl_list == []


def test_correlation_when_every_strategy_fails(tmp_path, capsys):
    paths = {name: (str(tmp_path / f"{name}.csv"), 1) for name in ("X", "Y")}
    with pytest.raises(IndexError) as excinfo:
        diagram.plot_correlation(paths, *WINDOW)
    assert "Duravuze.diagram.plot_correlation_helper" in traceback_names(excinfo)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines] == [f"Error processing file {p}" for p, _ in paths.values()]
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "file_paths, error, message",
    [
        (None, AttributeError, "items"),
        ({"A": ("a.csv", 1, 2)}, ValueError, r"^too many values to unpack \(expected 2\)$"),
        ({"A": ("a.csv",)}, ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ({"A": 3}, TypeError, r"^cannot unpack non-iterable int object$"),
    ],
)
def test_correlation_bad_strategy_map_propagates(file_paths, error, message, capsys):
    with pytest.raises(error, match=message) as excinfo:
        diagram.plot_correlation(file_paths, *WINDOW)
    assert "Duravuze.diagram.plot_correlation" in traceback_names(excinfo)
    assert capsys.readouterr().out == ""
    assert plt.get_fignums() == []


def random_frames(count, rows=12, seed=3):
    rng = np.random.default_rng(seed)
    stamps = [f"t{i}" for i in range(rows)]
    return [pd.DataFrame({"datetime": stamps, f"S{k}": rng.normal(size=rows)}) for k in range(count)]


@pytest.mark.parametrize(
    "count, side, annotation",
    [(1, 10.0, 150.0), (2, 10.0, 75.0), (3, 10.0, 50.0), (8, 10.0, 18.75), (9, 10.8, 18.0), (10, 12.0, 18.0)],
)
def test_helper_figure_and_annotation_sizes(count, side, annotation):
    frames = random_frames(count)
    matrix = expected_matrix([f.copy() for f in frames])
    diagram.plot_correlation_helper(frames, title="Sized")

    (fig,) = figures()
    np.testing.assert_allclose(fig.get_size_inches(), (side, side))
    ax = heatmap_of(fig)
    assert len(ax.texts) == count * count
    for text in ax.texts:
        assert text.get_fontsize() == pytest.approx(annotation)
    check_matrix_figure(fig, matrix, "Sized")
    assert [t.get_text() for t in ax.texts[:: count + 1]] == ["1.00"] * count


def test_helper_with_one_frame_drops_the_callers_datetime():
    (frame,) = random_frames(1)
    others = random_frames(2)
    diagram.plot_correlation_helper([frame], "One")
    assert list(frame.columns) == ["S0"]
    diagram.plot_correlation_helper(others, "Two")
    assert [list(f.columns) for f in others] == [["datetime", "S0"], ["datetime", "S1"]]


def test_helper_without_value_columns_divides_by_zero():
    frames = [pd.DataFrame({"datetime": ["t0", "t1"]}), pd.DataFrame({"datetime": ["t0", "t1"]})]
    with pytest.raises(ZeroDivisionError, match="^float division$") as excinfo:
        diagram.plot_correlation_helper(frames, "Empty")
    assert "Duravuze.diagram.plot_correlation_helper" in traceback_names(excinfo)
    (fig,) = figures()
    assert tuple(fig.get_size_inches()) == (10.0, 10.0)


def test_helper_with_an_empty_list_raises_index_error():
    with pytest.raises(IndexError):
        diagram.plot_correlation_helper([], "Nothing")
    assert plt.get_fignums() == []


# ---------------------------------------------------------------------------
# plot_bell_curve


def bell_label(mu, std):
    return f"Fit Normal Distribution\nMean: {mu:.2f}, Std Dev: {std:.2f}"


@pytest.mark.parametrize(
    "values",
    [
        [1.0, 2.5, 0.5, 3.0, 2.0, 4.5, 1.5],
        [np.nan, 1.0, 2.5, np.nan, 0.5, 3.0, 2.0, 4.5, 1.5, np.nan],
    ],
    ids=["complete", "with-nan"],
)
def test_bell_curve_fits_the_data(values, pyplot_spy):
    df = pd.DataFrame({"data": values, "other": ["x"] * len(values)})
    clean = pd.Series(values).dropna()
    mu, std = stats.norm.fit(clean)
    assert diagram.plot_bell_curve(df) is None

    assert pyplot_spy.names == ["plot", "legend", "title", "xlabel", "ylabel", "show"]
    (fig,) = figures()
    (ax,) = fig.axes
    (line,) = ax.lines
    x = np.linspace(0.5, 4.5, 100)
    np.testing.assert_allclose(line.get_xdata(), x)
    np.testing.assert_allclose(line.get_ydata(), stats.norm.pdf(x, mu, std))
    assert to_rgba(line.get_color()) == to_rgba("k") and line.get_linestyle() == "-" and line.get_linewidth() == 2
    assert line.get_label() == bell_label(mu, std)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [bell_label(mu, std)]
    assert ax.get_title() == "Bell Curve (Normal Distribution)"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Value", "Density")
    assert len(ax.collections) == 0 and len(ax.lines) == 1  # the data themselves are not drawn


@pytest.mark.parametrize(
    "values, second_line",
    [
        ([0.5 - 1.25, 0.5 + 1.25], "Mean: 0.50, Std Dev: 1.25"),
        ([-0.05, -0.01], "Mean: -0.03, Std Dev: 0.02"),
        pytest.param([2.0] * 5, "Mean: 2.00, Std Dev: 0.00", marks=CONSTANT_DATA),
    ],
)
def test_bell_curve_legend_text(values, second_line):
    diagram.plot_bell_curve(df=pd.DataFrame({"data": values}))
    (text,) = plt.gca().get_legend().get_texts()
    assert text.get_text().split("\n") == ["Fit Normal Distribution", second_line]


@CONSTANT_DATA
def test_bell_curve_constant_data_spans_a_single_point():
    diagram.plot_bell_curve(pd.DataFrame({"data": [3.0, 3.0, 3.0]}))
    (line,) = plt.gca().lines
    np.testing.assert_array_equal(line.get_xdata(), np.full(100, 3.0))


def test_bell_curve_draws_onto_an_open_figure():
    fig = plt.figure()
    plt.plot([0, 1], [0, 1], label="earlier")
    diagram.plot_bell_curve(pd.DataFrame({"data": [1.0, 2.0, 4.0]}))
    assert figures() == [fig]
    labels = [t.get_text() for t in plt.gca().get_legend().get_texts()]
    assert labels[0] == "earlier" and labels[1].startswith("Fit Normal Distribution\n")


@pytest.mark.parametrize(
    "df, error",
    [
        (pd.DataFrame({"value": [1.0, 2.0]}), KeyError),
        # scipy's normal fit averages the empty array left once NaN are dropped (0 / 0), then raises
        pytest.param(
            pd.DataFrame({"data": [np.nan, np.nan]}),
            ValueError,
            marks=[
                pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning"),
                pytest.mark.filterwarnings("ignore:invalid value encountered in scalar divide:RuntimeWarning"),
            ],
        ),
    ],
    ids=["no-data-column", "only-nan"],
)
def test_bell_curve_failures_draw_nothing(df, error):
    with pytest.raises(error) as excinfo:
        diagram.plot_bell_curve(df)
    assert "Duravuze.diagram.plot_bell_curve" in traceback_names(excinfo)
    assert plt.get_fignums() == []


# ---------------------------------------------------------------------------
# plot_custom_correlation

METHODS = ["pearson", "spearman", "kendall"]


def make_data(rows=14, numeric=3, seed=7):
    rng = np.random.default_rng(seed)
    data = {"start_time": np.arange(rows) * HOUR_MS, "end_time": (np.arange(rows) + 1) * HOUR_MS}
    for k in range(numeric):
        data[f"x{k}"] = rng.normal(size=rows).round(6)
    data["label"] = [f"bar{i}" for i in range(rows)]
    return pd.DataFrame(data)


def write_data(path, frame, index=True):
    frame.to_csv(path, index=index)
    return str(path)


def target(frame):
    return frame["x0"] * 2 - frame["x1"] + 0.5 * frame["x0"] ** 2


def expected_report(frame, column, method):
    label = f"correlation_with_{column}_{method}"
    matrix = frame.corr(method=method)
    return matrix[[column]].rename(columns={column: label}).sort_values(by=label, ascending=False)


def expected_reports(frame, numeric_cols, max_lag):
    """{file suffix: (analysed column, expected report)} computed directly."""
    frame = frame.copy()
    frame["target_custom"] = target(frame)
    reports = {}
    base = frame[numeric_cols + ["target_custom"]].dropna()
    for method in METHODS:
        reports[f"_{method}_no_lag.csv"] = ("target_custom", expected_report(base, "target_custom", method))
    for lag in range(1, max_lag + 1):
        col = f"target_custom_lag_{lag}"
        frame[col] = frame["target_custom"].shift(-lag)
        data = frame[numeric_cols + [col]].dropna()
        if len(data) <= 1:
            continue
        for method in METHODS:
            reports[f"_{method}_lag_{lag}.csv"] = (col, expected_report(data, col, method))
    return reports


def expected_lines(prefix, max_lag, rows):
    lines = []
    for method in METHODS:
        lines.append(
            f"{method.capitalize()} correlation with target_custom (no lag) saved to {prefix}_{method}_no_lag.csv"
        )
    for lag in range(1, max_lag + 1):
        if rows - lag <= 1:
            lines.append(f"Not enough data for lag {lag}")
            continue
        for method in METHODS:
            lines.append(
                f"{method.capitalize()} correlation with target_custom_lag_{lag} saved to "
                f"{prefix}_{method}_lag_{lag}.csv"
            )
    return lines


def check_reports(prefix, reports):
    for suffix, (column, want) in reports.items():
        path = prefix + suffix
        with open(path) as fh:
            header = fh.readline().rstrip("\n")
        assert header == f",correlation_with_{column}_{suffix.split('_')[1]}"
        got = pd.read_csv(path, index_col=0)
        # The analysed column itself (correlation 1) sorts ahead of every lower one.
        assert got.loc[column].iloc[0] == pytest.approx(1.0) == got.iloc[0, 0]
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-12, atol=1e-12)


def saved_reports(directory):
    return sorted(os.listdir(directory))


def test_custom_correlation_reports_figures_and_lines(tmp_path, monkeypatch, capsys):
    frame = make_data()
    path = write_data(tmp_path / "data.csv", frame)
    out_dir = tmp_path / "reports" / "deep"
    prefix = str(out_dir / "run1")
    at_show = []  # reports on disk when each figure is shown
    spy = Spy(plt, on_call=lambda name: name == "show" and at_show.append(len(os.listdir(out_dir))))
    monkeypatch.setattr(diagram, "plt", spy)

    assert diagram.plot_custom_correlation(path, prefix, target, 2) is None

    numeric_cols = ["x0", "x1", "x2"]
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"Created directory: {out_dir}"] + expected_lines(prefix, 2, len(frame))
    reports = expected_reports(frame, numeric_cols, 2)
    assert saved_reports(out_dir) == sorted("run1" + s for s in reports)
    check_reports(prefix, reports)

    # Each report is written after its figure was shown.
    assert at_show == list(range(9))
    assert spy.names == ["figure", "title", "xticks", "tight_layout", "show"] * 9
    titles = []
    for fig, (_suffix, (column, want)) in zip(figures(), reports.items()):
        assert tuple(fig.get_size_inches()) == (8.0, 4.0)
        ax = fig.axes[0]
        assert len(fig.axes) == 2  # heatmap and colour bar
        titles.append(ax.get_title())
        assert ax.title.get_fontsize() == 16
        assert [t.get_text() for t in ax.get_yticklabels()] == [column]
        assert [t.get_text() for t in ax.get_xticklabels()] == numeric_cols + [column]
        row = want.iloc[:, 0].reindex(numeric_cols + [column]).to_numpy()
        np.testing.assert_allclose(heatmap_values(ax), row)
        assert [t.get_text() for t in ax.texts] == [f"{v:.2f}" for v in row]
        assert all(t.get_fontsize() == 8 for t in ax.texts)
        for tick in ax.get_xticklabels():
            assert (tick.get_rotation(), tick.get_ha(), tick.get_fontsize()) == (45, "right", 8)
        assert ax.collections[0].get_cmap().name == "coolwarm"
    assert titles == [f"{m.capitalize()} Correlation: Numeric Columns vs target_custom (No Lag)" for m in METHODS] + [
        f"{m.capitalize()} Correlation: Numeric Columns vs target_custom_lag_{lag}" for lag in (1, 2) for m in METHODS
    ]


def test_custom_correlation_skips_the_saved_index_and_excluded_columns(tmp_path, monkeypatch):
    frame = make_data()
    path = write_data(tmp_path / "data.csv", frame, index=True)
    pandas_spy = Spy(pd)
    monkeypatch.setattr(diagram, "pd", pandas_spy)
    received = []

    def recording_target(df):
        received.append(list(df.columns))
        df["junk"] = 1.0  # a copy: must not reach the analysed data
        return target(df)

    prefix = str(tmp_path / "r")
    diagram.plot_custom_correlation(path, prefix, recording_target, max_lag=0)

    ((args, kwargs),) = pandas_spy.named("read_csv")
    assert args == (path,) and list(kwargs) == ["usecols"]
    usecols = kwargs["usecols"]
    assert usecols.__name__ == "<lambda>"
    assert usecols.__qualname__ == "plot_custom_correlation.<locals>.<lambda>"
    assert usecols.__module__ == "Duravuze.diagram"
    assert usecols.__code__.co_varnames == ("col",)
    assert usecols("Unnamed: 0") is False and usecols("x0") is True and usecols(col="start_time") is True

    assert received == [["start_time", "end_time", "x0", "x1", "x2", "label"]]
    for method in METHODS:
        report = pd.read_csv(f"{prefix}_{method}_no_lag.csv", index_col=0)
        assert sorted(report.index) == ["target_custom", "x0", "x1", "x2"]


@pytest.mark.slow  # 75 figures; the default itself is checked against the stub in test_example.py
def test_custom_correlation_default_max_lag_is_24(tmp_path, capsys):
    frame = make_data(rows=30, numeric=2)
    path = write_data(tmp_path / "data.csv", frame, index=False)
    prefix = str(tmp_path / "lags")
    with pytest.warns(RuntimeWarning, match="More than 20 figures"):
        diagram.plot_custom_correlation(path, prefix, target)

    assert capsys.readouterr().out.splitlines() == expected_lines(prefix, 24, 30)
    reports = expected_reports(frame, ["x0", "x1"], 24)
    assert len(reports) == 75 and len(plt.get_fignums()) == 75
    assert saved_reports(tmp_path) == sorted(["data.csv"] + ["lags" + s for s in reports])
    check_reports(prefix, reports)


@MANY_FIGURES
def test_custom_correlation_short_file_stops_analysing_lags(tmp_path, capsys):
    frame = make_data(rows=10, numeric=2)
    path = write_data(tmp_path / "data.csv", frame)
    out = tmp_path / "out"
    out.mkdir()
    prefix = str(out / "short")
    diagram.plot_custom_correlation(path, prefix, target, 12)

    lines = capsys.readouterr().out.splitlines()
    assert lines == expected_lines(prefix, 12, 10)  # existing directory: no "Created" line
    assert lines[-4:] == [f"Not enough data for lag {lag}" for lag in (9, 10, 11, 12)]
    reports = expected_reports(frame, ["x0", "x1"], 12)
    assert len(reports) == 3 * 9
    assert saved_reports(out) == sorted("short" + s for s in reports)
    check_reports(prefix, reports)


def test_custom_correlation_max_lag_zero_writes_only_no_lag_reports(tmp_path, capsys):
    frame = make_data()
    path = write_data(tmp_path / "data.csv", frame)
    prefix = str(tmp_path / "out" / "p")
    diagram.plot_custom_correlation(path, prefix, target, max_lag=0)
    assert capsys.readouterr().out.splitlines() == [f"Created directory: {tmp_path / 'out'}"] + expected_lines(
        prefix, 0, len(frame)
    )
    assert saved_reports(tmp_path / "out") == sorted(f"p_{m}_no_lag.csv" for m in METHODS)
    assert len(plt.get_fignums()) == 3


@pytest.mark.parametrize("numeric, width", [(5, 8.0), (10, 8.0), (11, 8.8), (15, 12.0)])
def test_custom_correlation_figure_width(numeric, width, tmp_path):
    path = write_data(tmp_path / "data.csv", make_data(numeric=numeric))
    diagram.plot_custom_correlation(path, str(tmp_path / "w"), target, 0)
    for fig in figures():
        np.testing.assert_allclose(fig.get_size_inches(), (width, 4.0))


def test_custom_correlation_prefix_without_directory_writes_to_cwd(tmp_path, monkeypatch, capsys):
    path = write_data(tmp_path / "data.csv", make_data())
    monkeypatch.chdir(tmp_path)
    diagram.plot_custom_correlation(path, "plain", target, 0)
    lines = capsys.readouterr().out.splitlines()
    assert lines == expected_lines("plain", 0, 14)
    assert saved_reports(tmp_path) == sorted(["data.csv"] + [f"plain_{m}_no_lag.csv" for m in METHODS])


def test_custom_correlation_unreadable_file(tmp_path, capsys):
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(FileNotFoundError) as read_error:
        pd.read_csv(missing)
    out_dir = tmp_path / "new"
    assert diagram.plot_custom_correlation(missing, str(out_dir / "p"), target) is None
    assert capsys.readouterr().out.splitlines() == [
        f"Created directory: {out_dir}",
        f"Error reading {missing}: {read_error.value}",
    ]
    assert out_dir.is_dir() and saved_reports(out_dir) == []
    assert plt.get_fignums() == []


def failing_target(df):
    raise KeyError("no such column")


@pytest.mark.parametrize(
    "target_func, line",
    [
        (failing_target, "Error applying target_series_func: 'no such column'"),
        (lambda df: df["label"], "Target series is missing or not numeric."),
        (lambda df: "constant text", "Target series is missing or not numeric."),
    ],
    ids=["raises", "strings", "string-scalar"],
)
def test_custom_correlation_unusable_target(target_func, line, tmp_path, capsys):
    path = write_data(tmp_path / "data.csv", make_data())
    assert diagram.plot_custom_correlation(path, str(tmp_path / "p"), target_func, 2) is None
    assert capsys.readouterr().out.splitlines() == [line]
    assert saved_reports(tmp_path) == ["data.csv"]
    assert plt.get_fignums() == []


def test_custom_correlation_target_function_is_called_once(tmp_path):
    path = write_data(tmp_path / "data.csv", make_data())
    calls = []
    diagram.plot_custom_correlation(path, str(tmp_path / "p"), lambda df: calls.append(df) or target(df), 1)
    assert len(calls) == 1 and isinstance(calls[0], pd.DataFrame)


def test_custom_correlation_without_numeric_columns(tmp_path, capsys):
    frame = make_data(numeric=0)
    path = write_data(tmp_path / "data.csv", frame)
    result = diagram.plot_custom_correlation(path, str(tmp_path / "p"), lambda df: df["start_time"] * 1.0, 1)
    assert result is None
    assert capsys.readouterr().out.splitlines() == ["No numeric columns found to correlate with."]
    assert saved_reports(tmp_path) == ["data.csv"]
    assert plt.get_fignums() == []


def test_custom_correlation_replaces_a_target_column_of_the_file(tmp_path):
    frame = make_data()
    frame["target_custom"] = 0.25  # numeric, so the new values fit its dtype
    path = write_data(tmp_path / "data.csv", frame)
    prefix = str(tmp_path / "p")
    diagram.plot_custom_correlation(path, prefix, target, 0)
    check_reports(prefix, expected_reports(make_data(), ["x0", "x1", "x2"], 0))


def test_custom_correlation_unwritable_report_raises_and_keeps_earlier_ones(tmp_path, capsys):
    path = write_data(tmp_path / "data.csv", make_data())
    prefix = str(tmp_path / "p")
    (tmp_path / "p_spearman_no_lag.csv").mkdir()  # in the way of the second report
    with pytest.raises(OSError) as excinfo:
        diagram.plot_custom_correlation(path, prefix, target, 2)
    assert "Duravuze.diagram.plot_custom_correlation" in traceback_names(excinfo)
    assert capsys.readouterr().out.splitlines() == expected_lines(prefix, 0, 14)[:1]
    assert os.path.isfile(prefix + "_pearson_no_lag.csv")
    check_reports(
        prefix, {k: v for k, v in expected_reports(make_data(), ["x0", "x1", "x2"], 0).items() if "pearson" in k}
    )
    assert len(plt.get_fignums()) == 2


def test_custom_correlation_directory_creation_failure_propagates(tmp_path, capsys):
    blocker = tmp_path / "file.txt"
    blocker.write_text("x")
    path = write_data(tmp_path / "data.csv", make_data())
    with pytest.raises(OSError):
        diagram.plot_custom_correlation(path, str(blocker / "sub" / "p"), target, 0)
    assert capsys.readouterr().out == ""


def test_custom_correlation_target_of_wrong_length_propagates(tmp_path, capsys):
    path = write_data(tmp_path / "data.csv", make_data())
    with pytest.raises(ValueError):
        diagram.plot_custom_correlation(path, str(tmp_path / "p"), lambda df: [1.0, 2.0], 0)
    assert capsys.readouterr().out == ""


def test_custom_correlation_matrix_without_the_analysed_column(tmp_path, monkeypatch, capsys):
    original = pd.DataFrame.corr

    def corr_without_last_column(self, *args, **kwargs):
        matrix = original(self, *args, **kwargs)
        return matrix.drop(columns=[matrix.columns[-1]])

    monkeypatch.setattr(pd.DataFrame, "corr", corr_without_last_column)
    path = write_data(tmp_path / "data.csv", make_data())
    assert diagram.plot_custom_correlation(path, str(tmp_path / "p"), target, 1) is None
    assert capsys.readouterr().out.splitlines() == [
        "Pearson: Target missing in correlation matrix.",
        "Spearman: Target missing in correlation matrix.",
        "Kendall: Target missing in correlation matrix.",
        "Pearson: target_custom_lag_1 missing in correlation matrix.",
        "Spearman: target_custom_lag_1 missing in correlation matrix.",
        "Kendall: target_custom_lag_1 missing in correlation matrix.",
    ]
    assert saved_reports(tmp_path) == ["data.csv"]
    assert plt.get_fignums() == []


# ---------------------------------------------------------------------------
# small contracts of the strategy loops and the helper


class Named:
    """A path whose str and format differ."""

    def __str__(self):
        return "path-as-str"

    def __format__(self, format_spec):
        return "path-as-format"


class Failure(Exception):
    def __str__(self):
        return "failure-as-str"

    def __format__(self, format_spec):
        return "failure-as-format"


@pytest.mark.parametrize(
    "function, later, message",
    [
        ("plot_combined_equity", ValueError, "No objects to concatenate"),
        ("plot_correlation", IndexError, "list index out of range"),
    ],
)
def test_error_line_formats_path_and_exception_with_str(function, later, message, monkeypatch, capsys):
    def failing_process_file(*args):
        raise Failure()

    monkeypatch.setattr(diagram, "process_file", failing_process_file)
    with pytest.raises(later, match=f"^{message}$"):
        getattr(diagram, function)({"S": (Named(), 1)}, None, None)  # nothing processed: the report fails later
    assert capsys.readouterr().out.splitlines()[0] == "Error processing file path-as-str: failure-as-str"


class RecordingModule:
    """Stands in for a module global and records every attribute looked up."""

    def __init__(self, real):
        self.real, self.looked_up = real, []

    def __getattr__(self, name):
        self.looked_up.append(name)
        return getattr(self.real, name)


def test_helper_with_one_frame_makes_no_use_of_pd(monkeypatch):
    recorder = RecordingModule(pd)
    monkeypatch.setattr(diagram, "pd", recorder)
    (frame,) = random_frames(1)
    diagram.plot_correlation_helper([frame], "One")
    assert recorder.looked_up == []
    assert list(frame.columns) == ["S0"]
    diagram.plot_correlation_helper(random_frames(2), "Two")
    assert recorder.looked_up == ["merge"]
