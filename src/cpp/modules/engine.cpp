// Duravuze._engine: the backtest kernel of the research workflow.
//
// From a position series and the per-bar price change it computes the PnL
// with exactly the bookkeeping (and the floating-point operation order) of
// the result-file processing of Duravuze.diagram:
//
//   new_pos[i]    = pos[i] * leverage              (a NaN position counts as flat)
//   new_trades[0] = 0,  new_trades[i] = |new_pos[i] - new_pos[i-1]|
//   new_pnl[0]    = 0,  new_pnl[i]    = price_chg[i] * new_pos[i-1] - new_trades[i] * 0.06 / 100
//   new_cumu      = running sum of new_pnl
//
// and, in one more pass over a window of bars, the raw figures the research
// statistics are built from.  Sums that feed the mean and the standard
// deviation use numpy's pairwise summation, so the mean and the sample
// standard deviation equal pandas' Series.mean() / Series.std() bit for bit.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "rules/native_call.hpp"
#include "rules/rule_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;
namespace signals = duravuze::signals;

namespace {

constexpr double kFeePercent = 0.06;

// numpy's pairwise summation of a contiguous float64 block (blocks of 128,
// eight accumulators), as np.add.reduce runs it.
double pairwise_sum(const double* a, std::ptrdiff_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.add.reduce over a whole contiguous 1-D array: the identity 0.0 plus
// the pairwise sum of all elements.
double numpy_sum(const double* a, std::ptrdiff_t n) {
    double acc = 0.0;
    acc += pairwise_sum(a, n);
    return acc;
}

// Positions are read as float64 or int8; NaN is flat.
struct PosView {
    const double* f64 = nullptr;
    const int8_t* i8 = nullptr;
    std::ptrdiff_t size = 0;
    double operator[](std::ptrdiff_t i) const {
        if (i8) return static_cast<double>(i8[i]);
        double p = f64[i];
        return std::isnan(p) ? 0.0 : p;
    }
};

struct Inputs {
    py::array pos_holder;
    py::array_t<double, py::array::c_style | py::array::forcecast> chg;
    PosView pos;
    const double* price_chg = nullptr;
    std::ptrdiff_t n = 0;
};

Inputs read_inputs(py::handle pos_obj, py::handle chg_obj) {
    Inputs in;
    py::array pos_arr = py::array::ensure(pos_obj);
    if (!pos_arr) throw py::type_error("positions must be an array or a sequence of numbers");
    if (pos_arr.ndim() != 1) throw py::value_error("positions must be one-dimensional");
    if (pos_arr.dtype().kind() == 'i' && pos_arr.dtype().itemsize() == 1) {
        in.pos_holder = py::array_t<int8_t, py::array::c_style | py::array::forcecast>::ensure(pos_arr);
        in.pos.i8 = static_cast<const int8_t*>(in.pos_holder.data());
    } else {
        in.pos_holder = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(pos_arr);
        if (!in.pos_holder) throw py::type_error("positions must be numeric");
        in.pos.f64 = static_cast<const double*>(in.pos_holder.data());
    }
    in.pos.size = in.pos_holder.shape(0);
    in.chg = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(chg_obj);
    if (!in.chg) throw py::type_error("price_chg must be an array of numbers");
    if (in.chg.ndim() != 1) throw py::value_error("price_chg must be one-dimensional");
    if (in.chg.shape(0) != in.pos.size) {
        throw py::value_error("positions and price_chg differ in length: " + std::to_string(in.pos.size) + " and " +
                              std::to_string(in.chg.shape(0)));
    }
    in.price_chg = in.chg.data();
    in.n = in.pos.size;
    return in;
}

// Scratch space reused across calls of a thread: fresh large buffers would
// cost a page fault per 4 KiB on every call.
double* scratch(size_t slot, std::ptrdiff_t m) {
    thread_local std::vector<double> buffers[3];
    std::vector<double>& b = buffers[slot];
    if (b.size() < static_cast<size_t>(m)) b.resize(static_cast<size_t>(m));
    return b.data();
}

// PnL of bars [start, stop) as process_file computes it over that window.

// Leveraged positions of bars [start, stop) into `lev`, NaN as flat.
template <class T>
void leveraged(const T* pos, double leverage, std::ptrdiff_t start, std::ptrdiff_t m, double* lev) {
    for (std::ptrdiff_t k = 0; k < m; ++k) {
        double p = static_cast<double>(pos[start + k]);
        if constexpr (std::is_floating_point_v<T>) p = p != p ? 0.0 : p;
        lev[k] = p * leverage;
    }
}

py::tuple backtest(py::handle pos_obj, py::handle chg_obj, double leverage) {
    Inputs in = read_inputs(pos_obj, chg_obj);
    py::array_t<double> pnl(in.n), cumu(in.n);
    double* p = pnl.mutable_data();
    double* c = cumu.mutable_data();
    {
        py::gil_scoped_release release;
        const std::ptrdiff_t n = in.n;
        if (n > 0) {
            double* lev = scratch(0, n);
            if (in.pos.i8) {
                leveraged(in.pos.i8, leverage, 0, n, lev);
            } else {
                leveraged(in.pos.f64, leverage, 0, n, lev);
            }
            p[0] = 0.0;
            for (std::ptrdiff_t k = 1; k < n; ++k) {
                double t = std::fabs(lev[k] - lev[k - 1]);
                p[k] = in.price_chg[k] * lev[k - 1] - t * kFeePercent / 100;
            }
            double acc = p[0];
            c[0] = acc;
            for (std::ptrdiff_t k = 1; k < n; ++k) {
                acc += p[k];
                c[k] = acc;
            }
        }
    }
    return py::make_tuple(pnl, cumu);
}

// Sum of the positive values, of the magnitudes of the negative ones and of
// their squares, in four independent lanes (the order of the additions
// differs from a running sum only in the last bits).
void gain_pain_sums(const double* x, std::ptrdiff_t m, double& gains, double& pains, double& down_sq) {
    double g[4] = {}, p[4] = {}, d[4] = {};
    std::ptrdiff_t k = 0;
    for (; k + 4 <= m; k += 4) {
        for (int j = 0; j < 4; ++j) {
            const double v = x[k + j];
            const double gain = std::max(v, 0.0), pain = std::max(-v, 0.0);
            g[j] += gain;
            p[j] += pain;
            d[j] += pain * pain;
        }
    }
    for (; k < m; ++k) {
        const double v = x[k];
        const double gain = std::max(v, 0.0), pain = std::max(-v, 0.0);
        g[0] += gain;
        p[0] += pain;
        d[0] += pain * pain;
    }
    gains = (g[0] + g[1]) + (g[2] + g[3]);
    pains = (p[0] + p[1]) + (p[2] + p[3]);
    down_sq = (d[0] + d[1]) + (d[2] + d[3]);
}

py::tuple figures(py::handle pos_obj, py::handle chg_obj, double leverage, std::ptrdiff_t start, std::ptrdiff_t stop) {
    Inputs in = read_inputs(pos_obj, chg_obj);
    if (start < 0 || stop > in.n || start > stop) {
        throw py::value_error("window [" + std::to_string(start) + ", " + std::to_string(stop) + ") is outside the " +
                              std::to_string(in.n) + " bars");
    }
    const std::ptrdiff_t m = stop - start;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double mean = nan, stdev = nan, mdd = nan, worst = nan, best = nan, final_cumu = 0.0;
    double turnover = 0.0, gross_profit = 0.0, gross_loss = 0.0, downside_sq = 0.0;
    std::ptrdiff_t trough = -1, recovery = -1, trade_count = 0, in_market = 0, wins = 0, losses = 0;
    if (m > 0) {
        py::gil_scoped_release release;
        double* lev = scratch(0, m);
        double* pnl = scratch(1, m);
        double* work = scratch(2, m);
        if (in.pos.i8) {
            leveraged(in.pos.i8, leverage, start, m, lev);
        } else {
            leveraged(in.pos.f64, leverage, start, m, lev);
        }
        const double* chg = in.price_chg + start;
        // 1. The PnL of each bar: no running sums, so the loop vectorises.
        //    With int8 positions a change's fee takes one of three values,
        //    computed once with the same operations as for each bar.
        pnl[0] = 0.0;
        std::ptrdiff_t changes = 0, held = lev[0] != 0.0;
        double moved = 0.0;
        if (in.pos.i8) {
            const int8_t* p = in.pos.i8 + start;
            double fee[3];
            for (int step = 0; step < 3; ++step) fee[step] = (step * leverage) * kFeePercent / 100;
            std::ptrdiff_t steps = 0;
            for (std::ptrdiff_t k = 1; k < m; ++k) {
                const int step = std::abs(p[k] - p[k - 1]);
                pnl[k] = chg[k] * lev[k - 1] - fee[step];
                steps += step;
                changes += step != 0;
                held += p[k] != 0;
            }
            moved = static_cast<double>(steps) * std::fabs(leverage);
        } else {
            for (std::ptrdiff_t k = 1; k < m; ++k) {
                const double t = std::fabs(lev[k] - lev[k - 1]);
                pnl[k] = chg[k] * lev[k - 1] - t * kFeePercent / 100;
                moved += t;
                changes += t != 0.0;
                held += lev[k] != 0.0;
            }
        }
        // 2. The cumulative PnL, a running sum as pandas' cumsum is, its
        //    deepest drawdown, and the bar-by-bar extremes and counts.
        double cumu = 0.0, peak = 0.0, deepest = 0.0, peak_at_trough = 0.0, lo = 0.0, hi = 0.0;
        std::ptrdiff_t up = 0, down = 0, deepest_at = 0;
        work[0] = 0.0;
        for (std::ptrdiff_t k = 1; k < m; ++k) {
            const double x = pnl[k];
            up += x > 0.0;
            down += x < 0.0;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
            cumu += x;
            work[k] = cumu;
            peak = std::max(peak, cumu);
            const double dd = cumu - peak;
            if (dd < deepest) {
                deepest = dd;
                deepest_at = k;
                peak_at_trough = peak;
            }
        }
        // 3. Gross profit and loss and the downside sum, in independent lanes.
        double gains = 0.0, pains = 0.0, down_sq = 0.0;
        gain_pain_sums(pnl, m, gains, pains, down_sq);
        trade_count = changes;
        in_market = held;
        turnover = moved;
        gross_profit = gains;
        gross_loss = pains;
        downside_sq = down_sq;
        wins = up;
        losses = down;
        worst = lo;
        best = hi;
        mdd = deepest;
        trough = deepest_at;
        final_cumu = cumu;
        mean = numpy_sum(pnl, m) / static_cast<double>(m);
        if (m > 1) {
            double* sq = lev;  // the leveraged positions are no longer needed
            for (std::ptrdiff_t k = 0; k < m; ++k) {
                const double d = mean - pnl[k];
                sq[k] = d * d;
            }
            stdev = std::sqrt(numpy_sum(sq, m) / static_cast<double>(m - 1));
        }
        if (mdd < 0.0) {
            for (std::ptrdiff_t k = trough + 1; k < m; ++k) {
                if (work[k] >= peak_at_trough) {
                    recovery = k;
                    break;
                }
            }
        } else {
            trough = -1;
        }
    }
    return py::make_tuple(m, mean, stdev, mdd, trough, recovery, trade_count, turnover, in_market, wins, losses,
                          gross_profit, gross_loss, worst, best, downside_sq, final_cumu);
}

// A position list as signalbook returns it (1, -1, 0 and the warm-up 0.0 or
// NaN) to int8, NaN as flat.
py::array_t<int8_t> positions_from_list(py::handle obj) {
    if (!PyList_Check(obj.ptr())) throw py::type_error("positions must be a list");
    PyObject* lst = obj.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(lst);
    py::array_t<int8_t> out(n);
    int8_t* dst = out.mutable_data();
    // The rules fill the list with the interpreter's own 1, -1 and 0 (small
    // ints are shared objects), so most entries are told by identity.
    static PyObject* const one = PyLong_FromLong(1);
    static PyObject* const minus_one = PyLong_FromLong(-1);
    static PyObject* const zero = PyLong_FromLong(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(lst, i);
        if (item == one) {
            dst[i] = 1;
            continue;
        }
        if (item == minus_one) {
            dst[i] = -1;
            continue;
        }
        if (item == zero) {
            dst[i] = 0;
            continue;
        }
        double v;
        if (PyLong_CheckExact(item)) {
            long x = PyLong_AsLong(item);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            v = static_cast<double>(x);
        } else if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else {
            v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        if (std::isnan(v)) v = 0.0;
        if (!(v == -1.0 || v == 0.0 || v == 1.0)) {
            throw py::value_error("position " + std::to_string(v) + " at bar " + std::to_string(i) +
                                  " is not -1, 0 or 1");
        }
        dst[i] = static_cast<int8_t>(v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Positions of a rule as int8, from the rule tables and the evaluator that
// Duravuze.signalbook runs, on the double kind: the list signalbook returns
// for the same float64 or float32 columns and float threshold, with 1, -1 and
// 0 as they are and the warm-up entries (0.0 or NaN) as flat.

signals::KindConstants engine_constants;

template <size_t N>
int checked_mode_index(const std::string_view (&modes)[N], const std::string& mode, const char* table) {
    const int index = signals::mode_index(modes, mode);
    if (index < 0) throw py::value_error(std::string("unknown ") + table + " mode '" + mode + "'");
    return index;
}

template <const auto& Rules>
py::array_t<int8_t> rule_positions(size_t index, const signals::Inputs& in, Py_ssize_t window, Py_ssize_t n) {
    signals::NativeCall<signals::Int8Out> call(engine_constants);
    if (!call.open(Rules[index], in, n))
        throw py::type_error("positions: the columns must be one-dimensional float64 or float32 arrays of at least the "
                             "length of data, and the threshold a float or an int");
    py::array_t<int8_t> out(n);
    int8_t* items = out.mutable_data();
    std::fill(items, items + n, int8_t{0});
    call.kind.out.items = items;
    call.template run<Rules>(index, std::min<Py_ssize_t>(window, n), n);
    return out;
}

py::array_t<int8_t> positions(const std::string& table, const std::string& mode, py::object data, py::object avg,
                              py::object upper, py::object lower, py::object threshold, Py_ssize_t window) {
    if (window < 0) throw py::value_error("positions: the window must not be negative");
    const Py_ssize_t n = (Py_ssize_t)py::len(data);
    signals::Inputs in{data,
                       avg.is_none() ? py::handle() : avg,
                       upper.is_none() ? py::handle() : upper,
                       lower.is_none() ? py::handle() : lower,
                       threshold,
                       py::handle()};
    if (table == "threshold")
        return rule_positions<signals::kThresholdRules>(checked_mode_index(signals::kThresholdModes, mode, "threshold"),
                                                        in, window, n);
    if (table == "band") {
        if (!in.upper || !in.lower) throw py::type_error("positions: band rules read upper and lower");
        return rule_positions<signals::kBandRules>(checked_mode_index(signals::kBandModes, mode, "band"), in, window,
                                                   n);
    }
    if (table == "macd") return rule_positions<signals::kMacdRules>(0, in, window, n);
    throw py::value_error("positions: unknown rule table '" + table + "'");
}

// The average a mode reads ("sma", "ema", "wma"), or None.
py::object mode_average(const std::string& table, const std::string& mode) {
    const signals::Rule& rule =
        table == "band" ? signals::kBandRules[checked_mode_index(signals::kBandModes, mode, "band")]
                        : signals::kThresholdRules[checked_mode_index(signals::kThresholdModes, mode, "threshold")];
    if (rule.avg == signals::Avg::None) return py::none();
    return py::str(std::string(signals::kAverages[(int)rule.avg].name));
}

template <size_t N>
py::tuple mode_names(const std::string_view (&modes)[N]) {
    py::tuple names(N);
    for (size_t j = 0; j < N; ++j) names[j] = py::str(std::string(modes[j]));
    return names;
}

// ---- moving averages of Duravuze.formula ---------------------------------------
//
// Each kernel repeats, operation for operation, the pandas computation that
// defined the average before it was native, so the results are the same
// bits: rolling(window, min_periods=window).mean() and .sum() (Kahan-
// compensated adds and removes with separate compensations, the run of equal
// values, the sign clamp of the mean) and ewm(span=window, adjust=False,
// min_periods=window).mean().  pandas reads an infinite value as NaN in
// these windows; so do the kernels.

using Values = py::array_t<double, py::array::forcecast>;

struct Series1D {
    py::detail::unchecked_reference<double, 1> x;
    Py_ssize_t n;
};

Series1D series_of(const Values& values, const char* name) {
    if (values.ndim() != 1) throw py::value_error(std::string(name) + ": the values must be one-dimensional");
    return Series1D{values.unchecked<1>(), values.shape(0)};
}

inline double prepped(double v) { return std::isinf(v) ? std::numeric_limits<double>::quiet_NaN() : v; }

// A Kahan-compensated window sum with pandas' bookkeeping (the count of
// negative values only where the mean reads it).
template <bool kCountNegatives>
struct WindowSum {
    double sum = 0.0, add_comp = 0.0, remove_comp = 0.0, prev = 0.0;
    int64_t nobs = 0, neg = 0, same = 0;

    void reset(double first) {
        sum = add_comp = remove_comp = 0.0;
        nobs = neg = same = 0;
        prev = first;
    }
    void add(double v) {
        if (v != v) return;
        ++nobs;
        const double y = v - add_comp;
        const double t = sum + y;
        add_comp = t - sum - y;
        sum = t;
        if constexpr (kCountNegatives) neg += std::signbit(v) ? 1 : 0;
        if (v == prev)
            ++same;
        else
            same = 1;
        prev = v;
    }
    void remove(double v) {
        if (v != v) return;
        --nobs;
        const double y = -v - remove_comp;
        const double t = sum + y;
        remove_comp = t - sum - y;
        sum = t;
        if constexpr (kCountNegatives) neg -= std::signbit(v) ? 1 : 0;
    }
    double mean(int64_t minp) const {
        static_assert(kCountNegatives, "the mean reads the count of negative values");
        if (nobs < minp || nobs <= 0) return std::numeric_limits<double>::quiet_NaN();
        if (same >= nobs) return prev;
        const double result = sum / static_cast<double>(nobs);
        if (neg == 0 && result < 0) return 0.0;
        if (neg == nobs && result > 0) return 0.0;
        return result;
    }
    double total(int64_t minp) const {
        if (nobs < minp) return std::numeric_limits<double>::quiet_NaN();
        if (same >= nobs) return prev * static_cast<double>(nobs);
        return sum;
    }
};

// Slides a window of `window` rows over value(0..n-1), in pandas' order:
// the first row starts the sums, each later row removes the row that left
// and adds the new one (a window of 1 starts afresh on every row), and
// emit(i) reads the sums of the window ending at row i.  `Sums` is one
// WindowSum or several slid together.
template <class Sums, class Value, class Emit>
void slide(Sums& sums, Py_ssize_t n, Py_ssize_t window, Value value, Emit emit) {
    if (window == 1) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            sums.reset(value(i));
            sums.add(value(i));
            emit(i);
        }
        return;
    }
    sums.reset(value(0));
    for (Py_ssize_t i = 0; i < window; ++i) {
        sums.add(value(i));
        emit(i);
    }
    for (Py_ssize_t i = window; i < n; ++i) {
        sums.remove(value(i - window));
        sums.add(value(i));
        emit(i);
    }
}

// The sums of x[j] and j * x[j] of the weighted average, slid in one pass.
struct PairSum {
    WindowSum<false> plain, weighted;
    struct Pair {
        double x, jx;
    };
    void reset(Pair v) {
        plain.reset(v.x);
        weighted.reset(v.jx);
    }
    void add(Pair v) {
        plain.add(v.x);
        weighted.add(v.jx);
    }
    void remove(Pair v) {
        plain.remove(v.x);
        weighted.remove(v.jx);
    }
};

py::array_t<double> all_nan(Py_ssize_t n) {
    py::array_t<double> out(n);
    std::fill(out.mutable_data(), out.mutable_data() + n, std::numeric_limits<double>::quiet_NaN());
    return out;
}

py::array_t<double> rolling_mean(const Values& values, Py_ssize_t window) {
    const Series1D in = series_of(values, "rolling_mean");
    if (window < 1 || window > in.n) return all_nan(in.n);
    py::array_t<double> out(in.n);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        WindowSum<true> sums;
        slide(
            sums, in.n, window, [&](Py_ssize_t j) { return prepped(in.x(j)); },
            [&](Py_ssize_t i) { o[i] = sums.mean(window); });
    }
    return out;
}

// sum_{k<w} (w - k) x[t-k] = (w - t) * S_t + R_t, with S and R the rolling
// sums of x[j] and j * x[j] over the window ending at t.
py::array_t<double> rolling_wma(const Values& values, Py_ssize_t window) {
    const Series1D in = series_of(values, "rolling_wma");
    if (window < 1 || window > in.n) return all_nan(in.n);
    py::array_t<double> out(in.n);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        const double w = static_cast<double>(window);
        const double denominator = static_cast<double>(static_cast<int64_t>(window) * (window + 1)) / 2.0;
        PairSum sums;
        slide(
            sums, in.n, window,
            [&](Py_ssize_t j) {
                const double v = in.x(j);
                return PairSum::Pair{prepped(v), prepped(v * static_cast<double>(j))};
            },
            [&](Py_ssize_t i) {
                const double numerator =
                    (w - static_cast<double>(i)) * sums.plain.total(window) + sums.weighted.total(window);
                o[i] = numerator / denominator;
            });
    }
    return out;
}

py::array_t<double> rolling_ema(const Values& values, Py_ssize_t window) {
    const Series1D in = series_of(values, "rolling_ema");
    if (window < 1 || window > in.n) return all_nan(in.n);
    py::array_t<double> out(in.n);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        const double com = (static_cast<double>(window) - 1.0) / 2.0;
        const double alpha = 1.0 / (1.0 + com);
        const double old_factor = 1.0 - alpha;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Right after an observation the divisor is old_factor + alpha; when
        // that is exactly 1.0 the division changes no bit and is skipped.
        const bool unit_step = old_factor + alpha == 1.0;
        double weighted = prepped(in.x(0));
        double old_wt = 1.0;
        Py_ssize_t nobs = weighted == weighted ? 1 : 0;
        o[0] = nobs >= window ? weighted : nan;
        for (Py_ssize_t i = 1; i < in.n; ++i) {
            const double cur = prepped(in.x(i));
            const bool observed = cur == cur;
            nobs += observed ? 1 : 0;
            if (weighted == weighted) {
                old_wt *= old_factor;  // a NaN row ages the average too (weights by position)
                if (observed) {
                    if (weighted != cur) {
                        weighted = old_wt * weighted + alpha * cur;
                        if (!(unit_step && old_wt == old_factor)) weighted /= (old_wt + alpha);
                    }
                    old_wt = 1.0;
                }
            } else if (observed) {
                weighted = cur;
            }
            o[i] = nobs >= window ? weighted : nan;
        }
    }
    return out;
}

// Every entry point hands a C++ failure to Python as an exception.
template <class R, class... A>
auto guarded(R (*f)(A...)) {
    return [f](A... args) -> R {
        try {
            return f(args...);
        } catch (py::error_already_set&) {
            throw;
        } catch (py::builtin_exception&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;  // pybind11 turns it into MemoryError
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Duravuze._engine: ") + e.what());
        }
    };
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native backtest kernel of Duravuze.research (bit-identical to diagram.process_file).";
    m.def("backtest", guarded(backtest), py::arg("positions"), py::arg("price_chg"), py::arg("leverage") = 1.0,
          "Per-bar PnL and cumulative PnL, as (pnl, cumu) float64 arrays.");
    m.def("figures", guarded(figures), py::arg("positions"), py::arg("price_chg"), py::arg("leverage"),
          py::arg("start"), py::arg("stop"),
          "Raw figures of the bars [start, stop), PnL restarted at start: (bars, mean, std, mdd, trough, "
          "recovery, trades, turnover, in_market, wins, losses, gross_profit, gross_loss, worst, best, "
          "downside_sq, final_cumu).");
    m.def("positions_from_list", guarded(positions_from_list), py::arg("positions"),
          "A signalbook position list as an int8 array, NaN read as flat.");
    engine_constants.load(py::module_::import("numpy"));
    m.def("positions", guarded(positions), py::arg("table"), py::arg("mode"), py::arg("data"), py::arg("avg"),
          py::arg("upper"), py::arg("lower"), py::arg("threshold"), py::arg("window"),
          "Positions of a rule of the table 'threshold', 'band' or 'macd' as int8: signalbook's list for the "
          "same columns, with the warm-up as flat.");
    m.def("mode_average", guarded(mode_average), py::arg("table"), py::arg("mode"),
          "The average ('sma', 'ema', 'wma') that a mode reads, or None.");
    m.def("rolling_mean", guarded(rolling_mean), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_mean of a float64 array, as a float64 array.");
    m.def("rolling_ema", guarded(rolling_ema), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_ema of a float64 array, as a float64 array.");
    m.def("rolling_wma", guarded(rolling_wma), py::arg("values"), py::arg("window"),
          "Duravuze.formula.rolling_wma of a float64 array, as a float64 array.");
    m.attr("THRESHOLD_MODES") = mode_names(signals::kThresholdModes);
    m.attr("BAND_MODES") = mode_names(signals::kBandModes);
    py::dict averages;  // name: (Duravuze.formula function, column the threshold rules store it in)
    for (const signals::AverageKind& a : signals::kAverages)
        if (a.avg != signals::Avg::None) averages[py::str(std::string(a.name))] = py::make_tuple(a.function, a.column);
    m.attr("AVERAGES") = averages;
}
