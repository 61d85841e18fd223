#include "core/trading_engine.hpp"

#include <algorithm>
#include <utility>

namespace vyr {
namespace {

inline std::int32_t signal_value(const EnhancedSignal& s) { return s.signal; }
inline std::int32_t signal_value(std::int32_t s) { return s; }
inline EnhancedSignal enhanced(const EnhancedSignal& s) { return s; }
inline EnhancedSignal enhanced(std::int32_t s) { return EnhancedSignal{s, std::nullopt, std::nullopt}; }

void book_close(BaseTradingEngine& engine, std::int64_t time, ExitReason reason, double price) {
    if (auto trade = engine.close_position(time, reason, price)) engine.record_trade(std::move(*trade));
}

// How many bars ahead the loop asks for its input; the hardware stream alone leaves the
// loop waiting on memory.
constexpr std::size_t prefetch_distance = 32;

template <class Signal>
void run_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const Signal> signals) {
    const std::size_t n = std::min(bars.size(), signals.size());
    engine.reserve_equity(n);

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t ahead = std::min(i + prefetch_distance, n - 1);
        __builtin_prefetch(&bars[ahead]);
        __builtin_prefetch(&signals[ahead]);
        const Bar& bar = bars[i];
        const std::int32_t wanted = signal_value(signals[i]);
        engine.set_current_bar(i);

        // A position opened on an earlier bar: count the bar, then look for an exit.
        if (engine.has_position()) {
            if (auto& controller = engine.exit_controller()) ++controller->bars_held;
            if (const auto decision = engine.check_exit(bar)) [[unlikely]] {
                engine.exit_statistics().record_exit(decision->reason);
                book_close(engine, bar.timestamp, decision->reason, decision->price);
            }
        }

        // Keep a position on the wanted side; otherwise close it, then open the wanted one.
        const std::int32_t held = engine.position().direction;
        if (held == 0 ? wanted != 0 : wanted != held) [[unlikely]] {
            if (held != 0) {
                engine.exit_statistics().record_exit(ExitReason::Signal);
                book_close(engine, bar.timestamp, ExitReason::Signal, bar.close);
            }
            if (wanted != 0 && engine.open_position(enhanced(signals[i]), bar)) {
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
        book_close(engine, bars.back().timestamp, ExitReason::EndOfData, bars.back().close);
    }
}

}  // namespace

void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const EnhancedSignal> signals) {
    run_bars(engine, bars, signals);
}

void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const std::int32_t> signals) {
    run_bars(engine, bars, signals);
}

BacktestResult run_backtest_loop(BaseTradingEngine& engine, std::span<const Bar> bars,
                                 std::span<const EnhancedSignal> signals) {
    run_bars(engine, bars, signals);
    return engine.generate_backtest_result(false, std::nullopt);
}

BacktestResult run_backtest_loop(BaseTradingEngine& engine, std::span<const Bar> bars,
                                 std::span<const std::int32_t> signals) {
    run_bars(engine, bars, signals);
    return engine.generate_backtest_result(false, std::nullopt);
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
