#include "core/trading_engine.hpp"

#include <algorithm>
#include <utility>

namespace vyr {

BacktestResult run_backtest_loop(BaseTradingEngine& engine, std::span<const Bar> bars,
                                 std::span<const EnhancedSignal> signals) {
    const std::size_t n = std::min(bars.size(), signals.size());
    engine.reserve_equity(n);

    for (std::size_t i = 0; i < n; ++i) {
        const Bar& bar = bars[i];
        const EnhancedSignal& signal = signals[i];
        engine.set_current_bar(i);

        // A position opened on an earlier bar: count the bar, then look for an exit.
        if (engine.has_position()) {
            if (auto& controller = engine.exit_controller()) ++controller->bars_held;
            if (const auto exit = engine.check_exit(bar)) {
                engine.exit_statistics().record_exit(exit->reason);
                if (auto trade = engine.close_position(bar.timestamp, exit->reason, exit->price)) {
                    engine.record_trade(std::move(*trade));
                }
            }
        }

        // The signal is the wanted position: keep a matching one, else close and maybe open.
        const int held = engine.position().direction;
        if (held == 0 || signal.signal != held) {
            if (held != 0) {
                engine.exit_statistics().record_exit(ExitReason::Signal);
                if (auto trade = engine.close_position(bar.timestamp, ExitReason::Signal, bar.close)) {
                    engine.record_trade(std::move(*trade));
                }
            }
            if (signal.signal != 0 && engine.open_position(signal, bar)) {
                if (auto& controller = engine.exit_controller()) {
                    controller->bars_held = 0;
                    controller->entry_time = bar.timestamp;
                }
            }
        }

        engine.record_equity(bar.timestamp, engine.marked_equity(bar.close));
    }

    // Whatever is still open leaves at the last bar of the data, even past the signals.
    if (engine.has_position() && !bars.empty()) {
        const Bar& last = bars.back();
        if (auto trade = engine.close_position(last.timestamp, ExitReason::EndOfData, last.close)) {
            engine.record_trade(std::move(*trade));
        }
    }
    return engine.generate_backtest_result(false, std::nullopt);
}

std::vector<EnhancedSignal> column_signals(std::span<const std::int32_t> values) {
    std::vector<EnhancedSignal> signals;
    signals.reserve(values.size());
    for (const std::int32_t value : values) signals.push_back(EnhancedSignal{value, std::nullopt, std::nullopt});
    return signals;
}

TradingEngine::TradingEngine(double initial_capital, double commission, double slippage, double contract_size,
                             bool enable_dynamic_tp_sl, std::optional<ExitController> exit_controller)
    : engine_(initial_capital, commission, slippage, contract_size, enable_dynamic_tp_sl,
              std::move(exit_controller)) {}

void TradingEngine::set_exit_controller(ExitController controller) {
    engine_.exit_controller() = std::move(controller);
}

void TradingEngine::remove_exit_controller() { engine_.exit_controller().reset(); }

}  // namespace vyr
