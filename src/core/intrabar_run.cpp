#include "core/intrabar_run.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "common/saturating.hpp"

namespace vyr {
namespace {

bool earlier(const Bar& bar, std::int64_t time) { return bar.timestamp < time; }

// Minute bars in time order: each window is one contiguous run, found by binary search.
void group_ascending(std::vector<std::vector<Bar>>& groups, std::span<const Bar> main_bars,
                     std::span<const Bar> minute_bars) {
    for (std::size_t d = 0; d < main_bars.size(); ++d) {
        const std::int64_t start = main_bars[d].timestamp;
        const std::int64_t end = intrabar_window_end(main_bars, d);
        if (end <= start) continue;
        const auto first = std::lower_bound(minute_bars.begin(), minute_bars.end(), start, earlier);
        const auto last = std::lower_bound(first, minute_bars.end(), end, earlier);
        groups[d].assign(first, last);
    }
}

// Minute bars in any order: the window is searched in the indices sorted by time, and the
// indices it holds are put back in input order.
void group_unordered(std::vector<std::vector<Bar>>& groups, std::span<const Bar> main_bars,
                     std::span<const Bar> minute_bars) {
    std::vector<std::size_t> by_time(minute_bars.size());
    std::iota(by_time.begin(), by_time.end(), std::size_t{0});
    std::stable_sort(by_time.begin(), by_time.end(), [&](std::size_t a, std::size_t b) {
        return minute_bars[a].timestamp < minute_bars[b].timestamp;
    });
    const auto earlier_index = [&](std::size_t index, std::int64_t time) {
        return minute_bars[index].timestamp < time;
    };
    std::vector<std::size_t> in_window;
    for (std::size_t d = 0; d < main_bars.size(); ++d) {
        const std::int64_t start = main_bars[d].timestamp;
        const std::int64_t end = intrabar_window_end(main_bars, d);
        if (end <= start) continue;
        const auto first = std::lower_bound(by_time.begin(), by_time.end(), start, earlier_index);
        const auto last = std::lower_bound(first, by_time.end(), end, earlier_index);
        in_window.assign(first, last);
        std::sort(in_window.begin(), in_window.end());
        groups[d].reserve(in_window.size());
        for (const std::size_t index : in_window) groups[d].push_back(minute_bars[index]);
    }
}

void book_close(BaseTradingEngine& engine, std::int64_t time, ExitReason reason, double price) {
    engine.exit_statistics().record_exit(reason);
    if (auto trade = engine.close_position(time, reason, price)) engine.record_trade(std::move(*trade));
}

struct TimedExit {
    ExitReason reason;
    double price;
    std::int64_t time;
};

// The exit of the open position inside main bar `bar` with its minute bars `group` (not
// empty). Levels are tested minute by minute, stop-loss first, skipping minutes at the entry
// time; a position without levels asks the exit rules at the bar's close, except in the main
// bar that opened it (an exit there would be stamped with the bar's time, before the entry minute).
[[nodiscard]] inline std::optional<TimedExit> find_intrabar_exit(const BaseTradingEngine& engine, const Bar& bar,
                                                                 std::span<const Bar> group, bool opened_in_bar) {
    const Position& position = engine.position();
    const std::optional<double>& stop_loss = position.stop_loss;
    const std::optional<double>& take_profit = position.take_profit;
    if (stop_loss || take_profit) {
        const bool is_long = position.direction == 1;
        for (const Bar& minute : group) {
            if (minute.timestamp == position.entry_time) continue;
            if (stop_loss && (is_long ? minute.low <= *stop_loss : minute.high >= *stop_loss)) {
                return TimedExit{ExitReason::StopLoss, *stop_loss, minute.timestamp};
            }
            if (take_profit && (is_long ? minute.high >= *take_profit : minute.low <= *take_profit)) {
                return TimedExit{ExitReason::TakeProfit, *take_profit, minute.timestamp};
            }
        }
        return std::nullopt;
    }
    if (opened_in_bar) return std::nullopt;
    const auto decision = engine.check_exit(bar);
    if (!decision) return std::nullopt;
    return TimedExit{decision->reason, decision->price, bar.timestamp};
}

}  // namespace

std::int64_t intrabar_window_end(std::span<const Bar> main_bars, std::size_t d) {
    const std::size_t n = main_bars.size();
    if (d + 1 < n) return main_bars[d + 1].timestamp;
    if (n == 1) return saturating_add(main_bars[0].timestamp, 3600);
    const std::int64_t last = main_bars[n - 1].timestamp;
    return saturating_add(last, saturating_sub(last, main_bars[n - 2].timestamp));
}

void build_intrabar_groups(std::vector<std::vector<Bar>>& groups, std::span<const Bar> main_bars,
                           std::span<const Bar> minute_bars) {
    groups.clear();
    groups.resize(main_bars.size());
    const bool ascending = std::is_sorted(minute_bars.begin(), minute_bars.end(),
                                          [](const Bar& a, const Bar& b) { return a.timestamp < b.timestamp; });
    if (ascending) {
        group_ascending(groups, main_bars, minute_bars);
    } else {
        group_unordered(groups, main_bars, minute_bars);
    }
}

BacktestResult run_intrabar_loop(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                                 std::span<const EnhancedSignal> signals) {
    const std::size_t m = std::min(main_bars.size(), signals.size());
    const std::vector<std::vector<Bar>>& groups = engine.intrabar_groups();
    engine.reserve_equity(m);

    for (std::size_t i = 0; i < m; ++i) {
        const Bar& bar = main_bars[i];
        const EnhancedSignal& signal = signals[i];
        const std::span<const Bar> group = i < groups.size() ? std::span<const Bar>(groups[i]) : std::span<const Bar>();
        engine.set_current_bar(i);
        if (engine.has_position()) {
            if (auto& controller = engine.exit_controller()) ++controller->bars_held;
        }

        // Keep a position on the wanted side; otherwise close it at the bar's first price,
        // then open the wanted one at the bar's close, timed at its first minute.
        const std::int32_t held = engine.position().direction;
        const std::int32_t wanted = signal.signal;
        bool opened = false;
        if (held == 0 ? wanted != 0 : wanted != held) [[unlikely]] {
            if (held != 0) {
                book_close(engine, bar.timestamp, ExitReason::Signal, group.empty() ? bar.close : group.front().open);
            }
            if (wanted != 0) {
                Bar entry_bar = bar;
                if (!group.empty()) {
                    entry_bar.timestamp = group.front().timestamp;
                    entry_bar.open = group.front().open;
                }
                opened = engine.open_position(signal, entry_bar);
                if (opened) {
                    if (auto& controller = engine.exit_controller()) {
                        controller->bars_held = 0;
                        controller->entry_time = entry_bar.timestamp;
                    }
                }
            }
        }

        if (engine.has_position() && !group.empty()) {
            if (const auto exit = find_intrabar_exit(engine, bar, group, opened)) {
                book_close(engine, exit->time, exit->reason, exit->price);
            }
        }

        engine.record_equity(bar.timestamp, engine.marked_equity(bar.close));
    }

    // Whatever is still open leaves at the last main bar of the data, even past the signals.
    if (const auto time = engine.intrabar_exit_time(main_bars)) {
        book_close(engine, *time, ExitReason::EndOfData, main_bars.back().close);
    }
    return engine.generate_backtest_result(false, std::nullopt);
}

}  // namespace vyr
