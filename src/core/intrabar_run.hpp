// The intrabar run: a strategy's signals act on main bars (say hourly), while take-profit,
// stop-loss and exit-rule exits are looked for on the finer bars (say minutes) that fall
// inside each main bar. Same engine state and bookkeeping as the signal-driven runs, with a
// bar loop of its own: per main bar the signal first, then the exit on the finer bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base_engine.hpp"
#include "core/types.hpp"

namespace vyr {

// End of the half-open window [t_d, end) of main bar d: the next main bar's timestamp; for
// the last bar its timestamp plus the last spacing, or plus 3600 when it is the only bar.
// Sums saturate at the 64-bit limits.
[[nodiscard]] std::int64_t intrabar_window_end(std::span<const Bar> main_bars, std::size_t d);

// Replaces `groups` by one group per main bar: the minute bars whose timestamp lies in that
// bar's window, in their input order. Each window takes its bars independently, so with main
// timestamps out of order a minute bar may sit in several groups and a window may be empty.
void build_intrabar_groups(std::vector<std::vector<Bar>>& groups, std::span<const Bar> main_bars,
                           std::span<const Bar> minute_bars);

// The bar loop over the first min(main bars, signals) main bars of an engine that was reset
// and whose intrabar_groups were built (or left empty: no minute data), then an EndOfData
// close at the last main bar's close, counted in total_exits, and the result. Per main bar:
// - signal: 1 long, -1 short, anything else flat. A position on the other side (or flat
//   wanted) closes with Signal at the open of the group's first minute (the bar's close
//   without minutes); a new position enters at the bar's close, timed at the first minute;
// - exit, only with a position and a non-empty group: with levels, the first minute after
//   the entry minute whose range reaches the stop-loss (tested first) or the take-profit
//   closes at that level; without levels, the exit rules at the bar's close, unless the bar
//   is the entry's;
// - one equity point, the open position marked at the bar's close (marked_equity).
[[nodiscard]] BacktestResult run_intrabar_loop(BaseTradingEngine& engine, std::span<const Bar> main_bars,
                                               std::span<const EnhancedSignal> signals);

}  // namespace vyr
