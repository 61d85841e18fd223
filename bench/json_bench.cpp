// Write and read throughput of a large backtest result (100,000 trades, a
// 1,000,000-point equity curve with its timestamps and drawdown series), beside
// nlohmann/json parsing and dumping the same text when it is installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/mapped_buffer.hpp"
#include "core/backtest_json.hpp"

#if VYR_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// A fixed-seed result shaped like a long backtest: one-minute equity points from a normal random
// walk, drawdown as a non-positive fraction of the running peak, and trades 600 s apart.
vyr::BacktestResult make_result() {
    constexpr std::size_t bars = 1'000'000;
    constexpr std::size_t trades = 100'000;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 25.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    vyr::BacktestResult r;
    r.initial_capital = 100000.0;
    r.equity_curve.reserve(bars);
    r.equity_curve_timestamps.reserve(bars);
    r.drawdown_series.reserve(bars);
    double equity = r.initial_capital;
    double peak = equity;
    for (std::size_t i = 0; i < bars; ++i) {
        equity += step(rng);
        peak = equity > peak ? equity : peak;
        const std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>(i) * 60;
        r.equity_curve.push_back(equity);
        r.equity_curve_timestamps.push_back(t);
        // A fraction, not a percent: 99,000 under a 100,000 peak gives -0.01.
        r.drawdown_series.push_back({t, (equity - peak) / peak});
    }
    r.trades.reserve(trades);
    for (std::size_t i = 0; i < trades; ++i) {
        vyr::TradeResult t;
        t.entry_time = 1'600'000'000 + static_cast<std::int64_t>(i) * 600;
        t.exit_time = t.entry_time + 540;
        t.entry_price = 100.0 + unit(rng) * 50.0;
        // The exit lies within 2 percent of the entry, above or below it.
        t.exit_price = t.entry_price * (0.98 + unit(rng) * 0.04);
        t.side = i % 2 ? "short" : "long";
        t.quantity = 10.0;
        t.pnl = (t.exit_price - t.entry_price) * t.quantity;
        t.returns = (t.exit_price / t.entry_price - 1.0) * 100.0;
        // Cycles through every exit reason, so each reason's text is written and read.
        t.exit_reason = static_cast<vyr::ExitReason>(i % vyr::exit_reason_count);
        t.commission_amount = t.entry_price * t.quantity * 0.001;
        // Take-profit on every third trade and stop-loss on every second, so every sixth trade has
        // both and trades such as 1 and 5 have neither.
        if (i % 3 == 0) t.take_profit = t.entry_price * 1.02;
        if (i % 2 == 0) t.stop_loss = t.entry_price * 0.99;
        r.trades.push_back(std::move(t));
        r.total_commission += r.trades.back().commission_amount;
    }
    // 1,000,000 / 1,440 gives 694 days; the date text cycles through days 1 to 30 and so repeats.
    for (std::size_t d = 0; d < bars / 1440; ++d) {
        r.daily_returns.push_back({"2020-09-" + std::to_string(d % 30 + 1), unit(rng) * 0.02 - 0.01});
    }
    // The same five names fill both maps.
    for (const char* name : {"sharpe_ratio", "max_drawdown", "win_rate", "profit_factor", "total_pnl"}) {
        r.metrics[name] = unit(rng);
        r.trade_analysis[name] = unit(rng) * 100.0;
    }
    r.final_capital = equity;
    r.total_return = equity / r.initial_capital - 1.0;
    r.total_trades = trades;
    return r;
}

// Built once, on first call, and shared by every benchmark.
const vyr::BacktestResult& result() {
    static const vyr::BacktestResult r = make_result();
    return r;
}

// Writes result() with the given writer type over a fresh string and returns the text.
template <class Writer, class Write>
std::string write_text(Write write) {
    std::string out;
    Writer w(out);
    write(result(), w);
    return out;
}

// Made once and reused as the input of the reading and parsing benchmarks; each is passed in as an
// argument, so it is built before the timed loop starts.
const std::string& compact_text() {
    static const std::string s = write_text<vyr::json::JsonCompactWriter>(
        [](const auto& r, auto& w) { vyr::write_json_compact(r, w); });
    return s;
}

const std::string& pretty_text() {
    static const std::string s = write_text<vyr::json::JsonPrettyWriter>(
        [](const auto& r, auto& w) { vyr::write_json_pretty(r, w); });
    return s;
}

void BM_vyr_write_compact(benchmark::State& state) {
    // Reused across iterations: clear() empties it without giving back its storage, so later
    // iterations write into room already there.
    std::string out;
    for (auto _ : state) {
        out.clear();
        vyr::json::JsonCompactWriter w(out);
        vyr::write_json_compact(result(), w);
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes of the last text written, which is the same text each time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_vyr_write_pretty(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        vyr::json::JsonPrettyWriter w(out);
        vyr::write_json_pretty(result(), w);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// As a server's answer is written: into a small buffer that spills into a mapped one.
void BM_vyr_write_compact_spilled(benchmark::State& state) {
    // A new MappedBuffer in each iteration, so setting one up is part of what is timed.
    std::size_t size = 0;
    for (auto _ : state) {
        vyr::MappedBuffer out;
        std::string piece;
        // piece is the small buffer, and 64 KiB is the size at which it goes to out.
        vyr::json::JsonCompactWriter w(piece, out, 64 * 1024);
        vyr::write_json_compact(result(), w);
        // Moves what is still in piece into out, so that out.size() is the whole text.
        w.spill();
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A failed read marks the benchmark as errored, with the reader's message.
void read_text(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = vyr::backtest_result_from_json(text);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_vyr_read_compact(benchmark::State& state) { read_text(state, compact_text()); }
void BM_vyr_read_pretty(benchmark::State& state) { read_text(state, pretty_text()); }

// Three iterations in each of five repetitions, with only the aggregates of the repetitions
// reported.
#define VYR_JSON_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)

VYR_JSON_BENCH(BM_vyr_write_compact);
VYR_JSON_BENCH(BM_vyr_write_pretty);
VYR_JSON_BENCH(BM_vyr_write_compact_spilled);
VYR_JSON_BENCH(BM_vyr_read_compact);
VYR_JSON_BENCH(BM_vyr_read_pretty);

#if VYR_HAVE_NLOHMANN

// One tree parsed from the compact text, made once and dumped by both dump benchmarks.
const nlohmann::json& parsed() {
    static const nlohmann::json j = nlohmann::json::parse(compact_text());
    return j;
}

void parse_text(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_nlohmann_parse_compact(benchmark::State& state) { parse_text(state, compact_text()); }
void BM_nlohmann_parse_pretty(benchmark::State& state) { parse_text(state, pretty_text()); }

void dump_text(benchmark::State& state, int indent) {
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string s = parsed().dump(indent);
        size = s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// An indent of -1 asks for compact output and 2 for two-space indentation.
void BM_nlohmann_dump_compact(benchmark::State& state) { dump_text(state, -1); }
void BM_nlohmann_dump_pretty(benchmark::State& state) { dump_text(state, 2); }

VYR_JSON_BENCH(BM_nlohmann_dump_compact);
VYR_JSON_BENCH(BM_nlohmann_dump_pretty);
VYR_JSON_BENCH(BM_nlohmann_parse_compact);
VYR_JSON_BENCH(BM_nlohmann_parse_pretty);

#endif

}  // namespace

BENCHMARK_MAIN();
