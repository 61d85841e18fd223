// Time to compress one /api/dashboard-data body (1,000 trades with 30-point
// intrabar paths, 20,000 equity and drawdown points; about 10 MB of JSON) with
// each content coding at its default level, and the size it comes to.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/json_writer.hpp"
#include "dashboard/dashboard_json.hpp"
#include "http/compression.hpp"

namespace {

using vyr::http::ContentCoding;

// Builds a fixed result from seed 11 and writes it as compact JSON: hourly equity and drawdown
// points from a normal random walk with step deviation 25, then the trades.
std::string dashboard_body() {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> step(0.0, 25.0);
    vyr::dashboard::DashboardResult r;
    double equity = 100000.0;
    double peak = equity;
    for (int i = 0; i < 20'000; ++i) {
        const std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>(i) * 3600;
        const double before = equity;
        equity += step(rng);
        peak = equity > peak ? equity : peak;
        // The step's return against the previous equity, then the cumulative percent against
        // 100,000; 100,000 to 100,500 gives 0.005 and 0.5.
        r.equity_curve.push_back({t, equity, equity / before - 1.0, (equity / 100000.0 - 1.0) * 100.0});
        // The drawdown is never positive because peak is updated first: 99,000 under a 100,000
        // peak gives -1,000 and -1 percent.
        r.drawdown_curve.push_back({t, equity - peak, (equity - peak) / peak * 100.0, peak, equity});
    }
    for (int i = 0; i < 1'000; ++i) {
        vyr::dashboard::ExtendedTradeInfo trade;
        trade.trade_id = i + 1;
        // Trades open 72,000 s apart and stay open 36,000 s; their 30 path points, 1,200 s apart,
        // fall inside that span.
        trade.open_time = 1'600'000'000 + static_cast<std::int64_t>(i) * 72'000;
        trade.close_time = trade.open_time + 36'000;
        trade.entry_price = 100.0 + step(rng) / 10.0;
        trade.exit_price = trade.entry_price + step(rng) / 10.0;
        trade.side = i % 2 == 0 ? "long" : "short";
        trade.exit_reason = "Signal";
        std::vector<vyr::dashboard::IntrabarPoint> path;
        for (int k = 0; k < 30; ++k) {
            const double price = trade.entry_price + step(rng) / 20.0;
            path.push_back({trade.open_time + k * 1200, price, price - trade.entry_price, price - trade.entry_price,
                            (price / trade.entry_price - 1.0) * 100.0});
        }
        trade.intrabar_data = std::move(path);
        r.extended_trades.push_back(std::move(trade));
    }
    std::string out;
    vyr::json::JsonCompactWriter w(out);
    write_json_compact(r, w);
    return out;
}

// Built on first call and shared by every coding's run.
const std::string& body() {
    static const std::string text = dashboard_body();
    return text;
}

void BM_Compress(benchmark::State& state) {
    const auto coding = static_cast<ContentCoding>(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        auto encoded = vyr::http::encode_body(coding, body());
        size = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetLabel(std::string(vyr::http::coding_name(coding)));
    // Raw size over the encoded size of the last iteration: 10 MB coded to 1 MB gives 10.
    state.counters["ratio"] = static_cast<double>(body().size()) / static_cast<double>(size);
    // Throughput counts raw input bytes, so every coding is measured on the same base.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK(BM_Compress)
    ->Arg(static_cast<int>(ContentCoding::Zstd))
    ->Arg(static_cast<int>(ContentCoding::Gzip))
    ->Arg(static_cast<int>(ContentCoding::Deflate))
    ->Arg(static_cast<int>(ContentCoding::Brotli))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
