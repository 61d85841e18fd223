// The signal-driven bar loop on 10,000,000 bars whose wanted position changes every
// 15 to 25 bars (long, flat, short in turn). "BarLoop" times the bars alone (exit checks,
// signals, equity points, end-of-data close); "Run" adds the result with its metrics.
// Bars come as records or, as a table's arrays give them, as columns with 64-bit signals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/bar_columns.hpp"
#include "core/trading_engine.hpp"

namespace {

// Ten million bars with timestamps 60 s apart.
constexpr std::size_t bar_count = 10'000'000;

// The same bars and wanted positions in each form the benchmarks feed the engine: bar records with
// signal records, bar records with a 32-bit column, and per-field arrays with a 64-bit column.
struct Data {
    std::vector<vyr::Bar> bars;
    std::vector<vyr::EnhancedSignal> signals;
    std::vector<std::int32_t> column;
    std::vector<std::int64_t> timestamps;
    std::vector<double> open, high, low, close, volume;
    std::vector<std::int64_t> wide_column;

    // A view of the arrays through their pointers, valid only while this Data lives; the static
    // instance lasts the whole program.
    vyr::BarColumns columns() const {
        return vyr::BarColumns{timestamps.data(), open.data(),   high.data(),    low.data(),
                               close.data(),      volume.data(), volume.size(), timestamps.size()};
    }
};

// Built once, on first call; each benchmark calls it before bench(), so building stays out of the
// timed loop.
const Data& data() {
    static const Data d = [] {
        Data out;
        out.bars.reserve(bar_count);
        out.signals.reserve(bar_count);
        out.column.reserve(bar_count);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        // A shift-and-xor generator over a 64-bit state, so every run sees the same bars.
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        double price = 100.0;
        std::int32_t wanted = 1;
        std::size_t left = 20;
        for (std::size_t i = 0; i < bar_count; ++i) {
            const double open = price;
            // The close moves by whole steps of 0.001 percent, from -1 to +1 percent of the price;
            // high and low then add a spread of 0 to 0.099 percent beyond open and close.
            price += (static_cast<double>(next() % 2001) - 1000.0) * 1e-5 * price;
            const double spread = static_cast<double>(next() % 100) * 1e-5 * price;
            out.bars.push_back(vyr::Bar{static_cast<std::int64_t>(i) * 60, open, std::max(open, price) + spread,
                                        std::min(open, price) - spread, price, 1000.0});
            // left counts down the bars of the current position. On the bar where it reads zero,
            // the wanted position goes from long to flat, flat to short or short to long, and
            // next() % 11 draws a new count of 15 to 25.
            if (left-- == 0) {
                wanted = wanted == 1 ? 0 : wanted == 0 ? -1 : 1;
                left = 15 + next() % 11;
            }
            out.signals.push_back(vyr::EnhancedSignal{wanted, std::nullopt, std::nullopt});
            out.column.push_back(wanted);
        }
        for (const vyr::Bar& bar : out.bars) {
            out.timestamps.push_back(bar.timestamp);
            out.open.push_back(bar.open);
            out.high.push_back(bar.high);
            out.low.push_back(bar.low);
            out.close.push_back(bar.close);
            out.volume.push_back(bar.volume);
        }
        // The 32-bit column widened to the 64-bit signals the columns form takes.
        out.wide_column.assign(out.column.begin(), out.column.end());
        return out;
    }();
    return d;
}

enum class Form { Signals, Column, Columns };

template <class Body>
void bench(benchmark::State& state, bool dynamic_levels, Body body) {
    // One engine per benchmark, reused, with reset() before every run, timed or not.
    vyr::TradingEngine engine(100000.0, 0.05, 0.01, 1.0, dynamic_levels);
    // One untimed run, so the engine's curves and trade list already have their room, as
    // on any run after an engine's first.
    engine.reset();
    body(engine);
    for (auto _ : state) {
        engine.reset();
        body(engine);
    }
    // Items are bars, so the reported rate is bars per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bar_count));
    // The trade count left by the last run.
    state.counters["trades"] = static_cast<double>(engine.engine().trades().size());
}

// Times run_signal_bars alone; the final capital is kept live so the loop cannot be optimised
// away.
void BM_BarLoop(benchmark::State& state, Form form, bool dynamic_levels) {
    const Data& d = data();
    bench(state, dynamic_levels, [&](vyr::TradingEngine& engine) {
        if (form == Form::Column) {
            vyr::run_signal_bars(engine.engine(), d.bars, std::span<const std::int32_t>(d.column));
        } else if (form == Form::Columns) {
            vyr::run_signal_bars(engine.engine(), d.columns(), std::span<const std::int64_t>(d.wide_column));
        } else {
            vyr::run_signal_bars(engine.engine(), d.bars, std::span<const vyr::EnhancedSignal>(d.signals));
        }
        benchmark::DoNotOptimize(engine.engine().current_capital());
    });
}

// The same three forms through run_backtest_loop, so building the returned result is part of the
// time.
void BM_Run(benchmark::State& state, Form form, bool dynamic_levels) {
    const Data& d = data();
    bench(state, dynamic_levels, [&](vyr::TradingEngine& engine) {
        const vyr::BacktestResult result =
            form == Form::Column    ? engine.run_backtest_loop(d.bars, std::span<const std::int32_t>(d.column))
            : form == Form::Columns ? engine.run_backtest_loop(d.columns(), std::span<const std::int64_t>(d.wide_column))
                                    : engine.run_backtest_loop(d.bars, std::span<const vyr::EnhancedSignal>(d.signals));
        benchmark::DoNotOptimize(result.final_capital);
    });
}

// Wall-clock milliseconds per run; only the signal-record form is also run with dynamic levels.
BENCHMARK_CAPTURE(BM_BarLoop, column, Form::Column, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BarLoop, columns, Form::Columns, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BarLoop, signals, Form::Signals, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BarLoop, signals_dynamic_levels, Form::Signals, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, column, Form::Column, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, columns, Form::Columns, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, signals, Form::Signals, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
