/*
 * Turns a backtest result and its bars into the dashboard's records: per-trade details with bar
 * snapshots and intrabar paths, a bar-by-bar equity curve, drawdowns, monthly returns, metrics and
 * trade statistics. build_dashboard drives it. It warns about unsorted or duplicate main bars and
 * a doubled contract size, and takes the median positive bar step as the interval. It then calls
 * the builders in an order where metrics, drawdowns and monthly returns all read the equity curve
 * built before them. The builders share no state; each reads spans and returns new vectors.
 */
#include "dashboard/builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include "common/console.hpp"
#include "common/civil_date.hpp"
#include "dashboard/metrics.hpp"
#include "dashboard/self_check.hpp"

namespace vyr::dashboard {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Only the exact string "long" counts as long; any other side, "Long" included, takes the short
// direction in every formula here.
bool is_long(const TradeResult& trade) { return trade.side == "long"; }

// Price move in the trade's favour: price − entry for a long trade, entry − price otherwise.
double directed_move(bool long_side, double entry, double price) { return long_side ? price - entry : entry - price; }

// change / base × 100, 0 when the base is 0.
double percent_of(double change, double base) { return base == 0.0 ? 0.0 : change / base * 100.0; }

struct BarOrder {
    bool unsorted = false;
    bool duplicate = false;
};

// Compares each bar only with its predecessor, so timestamps 1, 2, 1 set unsorted but not
// duplicate, while 1, 2, 2 set duplicate only.
BarOrder scan_bar_order(std::span<const Bar> bars) {
    BarOrder order;
    for (std::size_t k = 1; k < bars.size(); ++k) {
        if (bars[k].timestamp < bars[k - 1].timestamp) order.unsorted = true;
        if (bars[k].timestamp == bars[k - 1].timestamp) order.duplicate = true;
    }
    return order;
}

// First index in [0, bars.size()] whose bar does not satisfy `before`; a plain binary
// search, defined (if meaningless) on unsorted bars too.
template <class Before>
std::size_t first_not(std::span<const Bar> bars, Before before) {
    std::size_t lo = 0;
    std::size_t hi = bars.size();
    while (lo < hi) {
        // lo + (hi − lo) / 2 cannot overflow the way (lo + hi) / 2 could; the loop keeps every
        // index below lo satisfying `before` and every index from hi on failing it.
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(bars[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Main bar by exact timestamp; of several bars with one timestamp, the last in list order.
// Bars in ascending order are searched in place; others through a stably sorted index.
class BarLookup {
public:
    explicit BarLookup(std::span<const Bar> bars) : bars_(bars) {
        // Sorted bars need no index; an empty index_ is what find() takes as the sign to search
        // bars_ directly, which also covers an empty bar list.
        if (std::ranges::is_sorted(bars, {}, &Bar::timestamp)) return;
        index_.resize(bars.size());
        std::iota(index_.begin(), index_.end(), std::size_t{0});
        // The stable sort keeps equal timestamps in list order, so the last index of a run of
        // equal times is still the last such bar in the list.
        std::ranges::stable_sort(index_, {}, [&](std::size_t i) { return bars[i].timestamp; });
    }

    std::optional<BarOHLC> find(std::int64_t t) const {
        const Bar* bar = nullptr;
        if (index_.empty()) {
            // end is one past the last bar stamped at or before t, so the candidate is bars_[end −
            // 1] and it must match exactly: for times 10, 20, 20, 30 and t = 20, end is 3 and the
            // second 20 wins.
            const std::size_t end = first_not(bars_, [t](const Bar& b) { return b.timestamp <= t; });
            if (end > 0 && bars_[end - 1].timestamp == t) bar = &bars_[end - 1];
        } else {
            // upper_bound over the sorted index gives the same one-past-the-last position as the
            // sorted case, only through index_.
            const auto it = std::ranges::upper_bound(index_, t, {}, [&](std::size_t i) { return bars_[i].timestamp; });
            if (it != index_.begin() && bars_[*(it - 1)].timestamp == t) bar = &bars_[*(it - 1)];
        }
        if (bar == nullptr) return std::nullopt;
        return BarOHLC{bar->timestamp, bar->open, bar->high, bar->low, bar->close, bar->volume};
    }

private:
    std::span<const Bar> bars_;
    std::vector<std::size_t> index_;
};

// (exit − entry) / interval truncated toward zero, clamped to the 64-bit range; an interval
// below 1 counts as 1.
std::int64_t duration_in_bars(std::int64_t entry, std::int64_t exit, std::int64_t interval) {
    // The subtraction is done in 128 bits so that no pair of 64-bit times can overflow; entry 0,
    // exit 150 and interval 60 give 2, and an exit before the entry gives a negative count.
    const __int128 bars = (static_cast<__int128>(exit) - entry) / std::max<std::int64_t>(interval, 1);
    return static_cast<std::int64_t>(std::clamp<__int128>(bars, int64_min, int64_max));
}

// The trade's intrabar path (bars stamped from entry to exit, both inclusive) and its
// signed excursions: the largest favourable move (≥ 0) and the largest adverse one (≤ 0).
void fill_intrabar_path(ExtendedTradeInfo& info, const TradeResult& trade, std::span<const Bar> intrabar,
                        double contract_size) {
    const std::int64_t entry_time = trade.entry_time;
    const std::int64_t exit_time = trade.exit_time;
    // Both searches assume intrabar bars ascend by time: first is the first bar at or after entry,
    // end the first bar after exit.
    const std::size_t first = first_not(intrabar, [=](const Bar& b) { return b.timestamp < entry_time; });
    const std::size_t end = first_not(intrabar, [=](const Bar& b) { return b.timestamp <= exit_time; });

    std::vector<IntrabarPoint> path;
    // Both extremes start at 0, so a trade that only ever moves its way keeps an adverse excursion
    // of 0, and the reverse.
    double favorable = 0.0;
    double adverse = 0.0;
    if (first < end) {
        const bool long_side = is_long(trade);
        const double entry = trade.entry_price;
        path.reserve(end - first);
        for (const Bar& bar : intrabar.subspan(first, end - first)) {
            // long: high − entry and low − entry; short: entry − low and entry − high (NaN skipped)
            const double fav = long_side ? bar.high - entry : entry - bar.low;
            const double adv = long_side ? bar.low - entry : entry - bar.high;
            if (fav > favorable) favorable = fav;
            if (adv < adverse) adverse = adv;
            const double change = bar.close - entry;
            // Profit is directed but the change is not: entry 100, close 103, quantity 2 and
            // contract size 1 give profit 6 on a long trade and −6 on a short one, with change 3
            // and 3 % in both.
            path.push_back(IntrabarPoint{bar.timestamp, bar.close,
                                         directed_move(long_side, entry, bar.close) * trade.quantity * contract_size,
                                         change, percent_of(change, entry)});
        }
    }
    // When no intrabar bar falls in the window, the path is empty and all four excursions are 0.
    info.intrabar_data = std::move(path);
    info.max_favorable_excursion_signed = favorable;
    info.max_adverse_excursion_signed = adverse;
    info.max_favorable_excursion = std::fabs(favorable);
    info.max_adverse_excursion = std::fabs(adverse);
}

// Positions of the trades stably sorted by one of their times.
std::vector<std::size_t> trade_order(std::span<const TradeResult> trades, std::int64_t TradeResult::*time) {
    std::vector<std::size_t> order(trades.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps trades with equal times in list order, which fixes the order in which
    // they open and close in the equity sweep.
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return trades[i].*time; });
    return order;
}

struct Month {
    std::int32_t year = 0;
    std::int32_t month = 0;  // 1..12

    // The defaulted comparison orders by year, then month, giving the chronological order that the
    // sort and equal_range of exit months rely on.
    friend auto operator<=>(const Month&, const Month&) = default;
};

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// UTC calendar month of a time; none when its year does not fit the record's 32 bits.
std::optional<Month> month_of(std::int64_t unix_seconds) {
    const civil::CivilDate date = civil::civil_from_days(civil::unix_day(unix_seconds));
    if (date.year < int32_min || date.year > int32_max) return std::nullopt;
    return Month{static_cast<std::int32_t>(date.year), static_cast<std::int32_t>(date.month)};
}

// Whether a time with a representable month lies before the last day of that month. The last
// day is the day before the next month's first, known only while that month's year fits.
bool before_last_day_of_month(std::int64_t unix_seconds) {
    const std::int64_t day = civil::unix_day(unix_seconds);
    const civil::CivilDate date = civil::civil_from_days(day);
    // December of the largest 32-bit year has no representable next month, so it counts as having
    // reached its last day.
    if (date.year == int32_max && date.month == 12) return false;
    // The next day is the 1st only on a month's last day: Jan 30 gives true, Jan 31 gives false.
    return civil::civil_from_days(day + 1).day != 1;
}

}  // namespace

// Only strictly positive steps are kept, so duplicate and backward timestamps add nothing; the
// 128-bit difference is capped at the 64-bit maximum.
std::vector<std::int64_t> collect_positive_bar_intervals(std::span<const Bar> bars) {
    std::vector<std::int64_t> intervals;
    for (std::size_t k = 1; k < bars.size(); ++k) {
        const __int128 diff = static_cast<__int128>(bars[k].timestamp) - bars[k - 1].timestamp;
        if (diff > 0) intervals.push_back(static_cast<std::int64_t>(std::min<__int128>(diff, int64_max)));
    }
    return intervals;
}

std::int64_t bar_interval(std::span<const Bar> bars) {
    std::vector<std::int64_t> intervals = collect_positive_bar_intervals(bars);
    // Fewer than two bars, or no forward step, give an interval of 1.
    if (intervals.empty()) return 1;
    // nth_element at size / 2 takes the upper median: steps 60, 60, 120, 300 give 120.
    const auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::ranges::nth_element(intervals, middle);
    return std::max<std::int64_t>(*middle, 1);
}

std::vector<ExtendedTradeInfo> build_extended_trades(std::span<const TradeResult> trades,
                                                     std::span<const Bar> main_bars,
                                                     std::optional<std::span<const Bar>> intrabar_bars,
                                                     std::int64_t bar_interval, double contract_size) {
    const BarLookup lookup(main_bars);
    std::vector<ExtendedTradeInfo> out;
    out.reserve(trades.size());
    for (std::size_t i = 0; i < trades.size(); ++i) {
        const TradeResult& t = trades[i];
        ExtendedTradeInfo info;
        // Ids are 1-based positions in the input list.
        info.trade_id = static_cast<std::int32_t>(i + 1);
        info.open_time = t.entry_time;
        info.close_time = t.exit_time;
        info.entry_price = t.entry_price;
        info.exit_price = t.exit_price;
        info.side = t.side;
        info.profit = t.pnl;
        info.returns = t.returns;
        info.exit_reason = exit_reason_name(t.exit_reason);
        info.duration_bars = duration_in_bars(t.entry_time, t.exit_time, bar_interval);
        info.price_change = t.exit_price - t.entry_price;
        // Percent of the entry price; an entry price of 0 gives 0.
        info.price_change_pct = percent_of(t.exit_price - t.entry_price, t.entry_price);
        info.contract_size = t.contract_size;
        info.quantity = t.quantity;
        info.take_profit = t.take_profit;
        info.stop_loss = t.stop_loss;
        // The path's profit uses the generator's contract_size, while info.contract_size above
        // copies the trade's own.
        if (intrabar_bars) fill_intrabar_path(info, t, *intrabar_bars, contract_size);
        // nullopt when no main bar carries exactly the entry (or exit) time.
        info.entry_bar_ohlc = lookup.find(t.entry_time);
        info.exit_bar_ohlc = lookup.find(t.exit_time);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<EquityPoint> build_equity_curve(std::span<const TradeResult> trades, std::span<const Bar> main_bars,
                                            double initial_capital, double contract_size) {
    // Two sorted orders let one pass over the bars advance an entry cursor and an exit cursor
    // instead of rescanning every trade per bar.
    const std::vector<std::size_t> by_entry = trade_order(trades, &TradeResult::entry_time);
    const std::vector<std::size_t> by_exit = trade_order(trades, &TradeResult::exit_time);
    std::vector<std::size_t> open;  // removal moves the last element into the gap
    open.reserve(trades.size());
    std::vector<EquityPoint> curve;
    curve.reserve(main_bars.size());

    double realized = initial_capital;
    double previous = initial_capital;
    std::size_t next_entry = 0;
    std::size_t next_exit = 0;
    for (const Bar& bar : main_bars) {
        const std::int64_t t = bar.timestamp;
        // Entries are taken before exits, so a trade that opens and closes by the same bar joins
        // open and leaves it again in this bar, adding only realized profit.
        for (; next_entry < by_entry.size() && trades[by_entry[next_entry]].entry_time <= t; ++next_entry) {
            open.push_back(by_entry[next_entry]);
        }
        for (; next_exit < by_exit.size() && trades[by_exit[next_exit]].exit_time <= t; ++next_exit) {
            const std::size_t closed = by_exit[next_exit];
            realized += trades[closed].pnl;
            if (const auto it = std::ranges::find(open, closed); it != open.end()) {
                *it = open.back();
                open.pop_back();
            }
        }
        // unrealized = Σ quantity × contract size × move in the trade's favour, in list order
        double unrealized = 0.0;
        for (const std::size_t i : open) {
            const TradeResult& trade = trades[i];
            unrealized += trade.quantity * contract_size * directed_move(is_long(trade), trade.entry_price, bar.close);
        }
        // Realized capital plus the open trades' marked-to-close profit.
        const double equity = unrealized + realized;
        // returns = (equity − previous) / previous; cumulative = (equity − initial) / initial × 100
        const double returns = previous > 0.0 ? (equity - previous) / previous : 0.0;
        // returns is a fraction and cumulative a percent: previous 1000, equity 1050 and initial
        // 1000 give 0.05 and 5.
        const double cumulative = initial_capital > 0.0 ? (equity - initial_capital) / initial_capital * 100.0 : 0.0;
        curve.push_back(EquityPoint{t, equity, returns, cumulative});
        previous = equity;
    }
    return curve;
}

std::vector<DrawdownPoint> build_drawdown_curve(std::span<const EquityPoint> equity_curve, double initial_capital) {
    std::vector<DrawdownPoint> curve;
    curve.reserve(equity_curve.size());
    // The peak starts at the initial capital, so equity that never rises above 1000 and falls to
    // 950 shows −50, or −5 %.
    double peak = initial_capital;
    for (const EquityPoint& p : equity_curve) {
        if (p.equity > peak) peak = p.equity;
        // drawdown = equity − peak; in percent of the peak while the peak is positive
        const double pct = peak > 0.0 ? (p.equity - peak) / peak * 100.0 : 0.0;
        curve.push_back(DrawdownPoint{p.timestamp, p.equity - peak, pct, peak, p.equity});
    }
    return curve;
}

std::vector<MonthlyReturn> build_monthly_returns(std::span<const EquityPoint> equity_curve,
                                                 std::span<const TradeResult> trades) {
    // Months of the exits, sorted, so a month's trade count is one equal range.
    std::vector<Month> exit_months;
    exit_months.reserve(trades.size());
    for (const TradeResult& t : trades) {
        // Exits whose year does not fit 32 bits are not counted in any month.
        if (const auto month = month_of(t.exit_time)) exit_months.push_back(*month);
    }
    std::ranges::sort(exit_months);

    std::vector<MonthlyReturn> months;
    std::optional<Month> current;
    double base = 0.0;  // the previous month's last equity; the first month's own first equity
    double last = 0.0;
    // return = (last − base) / base × 100 while the base is positive
    const auto close_month = [&] {
        // Exit months are sorted, so the trades closed in this month are one contiguous range.
        const auto [lo, hi] = std::ranges::equal_range(exit_months, *current);
        const double pct = base > 0.0 ? (last - base) / base * 100.0 : 0.0;
        months.push_back(MonthlyReturn{current->year, current->month, pct, static_cast<std::int32_t>(hi - lo)});
    };
    for (const EquityPoint& p : equity_curve) {
        const auto month = month_of(p.timestamp);
        // A point with no representable month is skipped without closing the month in progress.
        if (!month) continue;
        // Months are grouped over consecutive points only; an unsorted curve can produce the same
        // month more than once.
        if (current == month) {
            last = p.equity;
            continue;
        }
        if (current) {
            close_month();
            // Each month's return is chained from the previous month's last equity: January 1000 →
            // 1100 and February ending at 1210 give 10 % and 10 %.
            base = last;
        } else {
            base = p.equity;
        }
        current = month;
        last = p.equity;
    }
    if (current) close_month();

    // The last month counts only when the curve reaches its last day.
    if (!equity_curve.empty() && !months.empty() && month_of(equity_curve.back().timestamp) &&
        before_last_day_of_month(equity_curve.back().timestamp)) {
        // Only the final, incomplete month is dropped; a first month that starts mid-month stays.
        months.pop_back();
    }
    return months;
}

DashboardResult build_dashboard(BacktestResult result, std::span<const Bar> main_bars,
                                std::optional<std::span<const Bar>> intrabar_bars,
                                const DashboardSettings& settings) {
    const BarOrder order = scan_bar_order(main_bars);
    // These checks only warn; the dashboard is still built.
    if (order.unsorted) {
        console::write("⚠️ Основные бары не отсортированы по времени — результаты могут быть искажены\n");
    }
    if (order.duplicate) {
        console::write("⚠️ Обнаружены дубликаты timestamp в барах — поиск по времени может быть некорректен\n");
    }
    const std::span<const TradeResult> trades = result.trades;
    if (settings.contract_size != 1.0 &&
        std::ranges::any_of(trades, [](const TradeResult& t) { return t.quantity != 1.0; })) {
        console::write("⚠️ contract_size генератора не равен 1, а quantity сделок уже учитывает размер контракта "
                       "движка — нереализованная прибыль умножится на него дважды\n");
    }
    const std::int64_t interval = bar_interval(main_bars);
    // With intrabar resolution off, no paths are built and every excursion is 0.
    const auto paths = settings.use_intrabar_resolution ? intrabar_bars : std::nullopt;

    DashboardResult out;
    out.extended_trades = build_extended_trades(trades, main_bars, paths, interval, settings.contract_size);
    // The metrics, drawdown and monthly builders below all read this curve, so it must be built
    // first.
    out.equity_curve = build_equity_curve(trades, main_bars, settings.initial_capital, settings.contract_size);
    out.performance_metrics = calculate_performance_metrics(out.equity_curve, trades, result.total_trades,
                                                            result.total_commission, interval);
    out.drawdown_curve = build_drawdown_curve(out.equity_curve, settings.initial_capital);
    out.monthly_returns = build_monthly_returns(out.equity_curve, trades);
    out.trade_statistics = calculate_trade_statistics(trades, interval);
    // trades views result.trades, so the move must come after every builder that reads it.
    out.backtest_result = std::move(result);
    check_dashboard_metrics(out);
    return out;
}

}  // namespace vyr::dashboard
