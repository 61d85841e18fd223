#include "core/trading_engine.hpp"

#include <algorithm>
#include <concepts>
#include <utility>

namespace vyr {
namespace {

inline std::int32_t signal_value(const EnhancedSignal& s) { return s.signal; }
inline std::int32_t signal_value(std::int32_t s) { return s; }
inline std::int32_t signal_value(std::int64_t s) { return low_32_bits(s); }
inline EnhancedSignal enhanced(const EnhancedSignal& s) { return s; }
template <std::integral Value>
EnhancedSignal enhanced(Value s) {
    return EnhancedSignal{signal_value(s), std::nullopt, std::nullopt};
}

void book_close(BaseTradingEngine& engine, std::int64_t time, ExitReason reason, double price) {
    if (auto trade = engine.close_position(time, reason, price)) engine.record_trade(std::move(*trade));
}

// How many bars ahead the loop asks for records; the hardware stream alone leaves the
// loop waiting on memory. Columns are plain streams that the hardware follows.
constexpr std::size_t prefetch_distance = 32;

// Bar records with the field access of BarColumns.
struct BarRecords {
    std::span<const Bar> bars;

    std::size_t size() const { return bars.size(); }
    bool empty() const { return bars.empty(); }
    const Bar& operator[](std::size_t i) const { return bars[i]; }
    const Bar& back() const { return bars.back(); }
    std::int64_t timestamp_at(std::size_t i) const { return bars[i].timestamp; }
    double high_at(std::size_t i) const { return bars[i].high; }
    double low_at(std::size_t i) const { return bars[i].low; }
    double close_at(std::size_t i) const { return bars[i].close; }
};

template <class Signal>
void prefetch(const BarRecords& records, std::span<const Signal> signals, std::size_t ahead) {
    __builtin_prefetch(&records.bars[ahead]);
    __builtin_prefetch(&signals[ahead]);
}

template <class Signal>
void prefetch(const BarColumns&, std::span<const Signal>, std::size_t) {}

// Bars is BarRecords or BarColumns (a local copy, so that the loop's stores into the
// engine cannot move its pointers); the loop reads only the fields it uses, and a whole
// bar only for the exit rules.
template <class Bars, class Signal>
void run_bars(BaseTradingEngine& engine, const Bars& source, std::span<const Signal> signals) {
    const Bars bars = source;
    const std::size_t n = std::min(bars.size(), signals.size());
    engine.reserve_equity(n);

    for (std::size_t i = 0; i < n; ++i) {
        prefetch(bars, signals, std::min(i + prefetch_distance, n - 1));
        const std::int64_t timestamp = bars.timestamp_at(i);
        const double close = bars.close_at(i);
        const std::int32_t wanted = signal_value(signals[i]);
        engine.set_current_bar(i);

        // A position opened on an earlier bar: count the bar, then look for an exit.
        if (engine.has_position()) {
            if (auto& controller = engine.exit_controller()) ++controller->bars_held;
            const auto decision = engine.check_exit(bars.high_at(i), bars.low_at(i), close, [&] { return bars[i]; });
            if (decision) [[unlikely]] {
                engine.exit_statistics().record_exit(decision->reason);
                book_close(engine, timestamp, decision->reason, decision->price);
            }
        }

        // Keep a position on the wanted side; otherwise close it, then open the wanted one.
        const std::int32_t held = engine.position().direction;
        if (held == 0 ? wanted != 0 : wanted != held) [[unlikely]] {
            if (held != 0) {
                engine.exit_statistics().record_exit(ExitReason::Signal);
                book_close(engine, timestamp, ExitReason::Signal, close);
            }
            if (wanted != 0 &&
                engine.open_position(enhanced(signals[i]), timestamp, bars.high_at(i), bars.low_at(i), close)) {
                if (auto& controller = engine.exit_controller()) {
                    controller->bars_held = 0;
                    controller->entry_time = timestamp;
                }
            }
        }

        engine.record_equity(timestamp, engine.marked_equity(close));
    }

    // Whatever is still open leaves at the last bar of the data, even past the signals.
    if (engine.has_position() && !bars.empty()) {
        book_close(engine, bars.back().timestamp, ExitReason::EndOfData, bars.back().close);
    }
}

}  // namespace

void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const EnhancedSignal> signals) {
    run_bars(engine, BarRecords{bars}, signals);
}

void run_signal_bars(BaseTradingEngine& engine, std::span<const Bar> bars, std::span<const std::int32_t> signals) {
    run_bars(engine, BarRecords{bars}, signals);
}

void run_signal_bars(BaseTradingEngine& engine, const BarColumns& bars, std::span<const std::int32_t> signals) {
    run_bars(engine, bars, signals);
}

void run_signal_bars(BaseTradingEngine& engine, const BarColumns& bars, std::span<const std::int64_t> signals) {
    run_bars(engine, bars, signals);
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
