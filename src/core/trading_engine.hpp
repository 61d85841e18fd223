// The plain C++ half of TradingEngine: one BaseTradingEngine and the signal-driven bar
// loop that the single and multi-strategy runs share. The Python class converts tables
// and strategy answers into bars and signals and calls in here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/bar_columns.hpp"
#include "core/base_engine.hpp"
#include "core/exit_controller.hpp"
#include "core/types.hpp"

namespace vyr {

// The signal-driven bars of a run on a reset engine, over the first min(bars, signals)
// bars: exit check, signal handling (the signal is the wanted position: 1 long, -1 short,
// anything else flat), one equity point per bar; then an EndOfData close at the last bar
// of `bars`, also when there were fewer signals. Exits found by the exit check and Signal
// closes are counted in the engine's exit statistics; the end-of-data close is not.
// Bars come as records or, for a signal column, as columns read in place.
void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const EnhancedSignal> signals);
// The same for a signal column: each value is a signal without levels; a 64-bit value
// keeps its low 32 bits.
void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const std::int32_t> signals);
void run_signal_bars(BaseTradingEngine& engine, const BarColumns& bars, std::span<const std::int32_t> signals);
void run_signal_bars(BaseTradingEngine& engine, const BarColumns& bars, std::span<const std::int64_t> signals);

// run_signal_bars, then the result of the run. Cannot fail.
template <class Bars, class Signals>
BacktestResult run_backtest_loop(BaseTradingEngine& engine, const Bars& bars, const Signals& signals) {
    run_signal_bars(engine, bars, signals);
    return engine.generate_backtest_result(false, std::nullopt);
}

class TradingEngine {
public:
    explicit TradingEngine(double initial_capital = 100000.0, double commission = 0.0, double slippage = 0.0,
                           double contract_size = 1.0, bool enable_dynamic_tp_sl = true,
                           std::optional<ExitController> exit_controller = std::nullopt);

    // A run is: reset(), convert the data (a failure leaves the engine reset), then
    // run_backtest_loop with the bars and signals.
    void reset() { engine_.reset(); }
    template <class Bars, class Signals>
    BacktestResult run_backtest_loop(const Bars& bars, const Signals& signals) {
        return vyr::run_backtest_loop(engine_, bars, signals);
    }

    // The result of the last run as it stands; closes nothing.
    BacktestResult generate_result() const { return engine_.generate_backtest_result(false, std::nullopt); }

    // The engine keeps its own copy; counters and position are unchanged.
    void set_exit_controller(ExitController controller);
    void remove_exit_controller();
    bool has_exit_controller() const { return engine_.exit_controller().has_value(); }

    ExitStatistics get_exit_statistics() const { return engine_.exit_statistics(); }
    void reset_exit_statistics() { engine_.exit_statistics() = ExitStatistics{}; }

    BaseTradingEngine& engine() { return engine_; }
    const BaseTradingEngine& engine() const { return engine_; }

private:
    BaseTradingEngine engine_;
};

}  // namespace vyr
