/*
 * Tests the JSON forms of the dashboard records: the compact and pretty record forms, the value
 * form with sorted keys, the whole dashboard text and its streamed pieces, and deep clones. The
 * helpers compact, pretty and value_form each run one writer into a fresh string. keys_of and
 * members_of then pull keys and members back out of flat compact objects, so orders and sets can
 * be compared. Number forms are checked directly: non-finite values become null, integral doubles
 * keep a .0, and large or small magnitudes switch to an exponent whose style depends on where the
 * value is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/backtest_json.hpp"
#include "dashboard/dashboard_json.hpp"

namespace vyr::dashboard {
namespace {

using json::ExponentStyle;
using json::JsonCompactWriter;
using json::JsonPrettyWriter;

// NaN and infinity go into fields the tests expect to see written as null.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

template <class R>
std::string compact(const R& value) {
    std::string out;
    JsonCompactWriter w(out);
    write_json_compact(value, w);
    return out;
}

template <class R>
std::string pretty(const R& value) {
    std::string out;
    JsonPrettyWriter w(out);
    write_json_pretty(value, w);
    return out;
}

template <class R>
std::string value_form(const R& value) {
    std::string out;
    JsonCompactWriter w(out);
    write_value_form(value, w);
    return out;
}

// The member keys of a compact flat object text, in order.
std::vector<std::string> keys_of(std::string_view object) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    // Only quoted texts directly followed by ':' count as keys, so string values are skipped. This
    // works on flat objects whose texts hold no escaped quotes.
    while ((at = object.find('"', at)) != std::string_view::npos) {
        const std::size_t end = object.find('"', at + 1);
        if (object.substr(end + 1, 1) == ":") keys.emplace_back(object.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return keys;
}

// "key":value pairs of a compact flat object text, as texts.
std::vector<std::string> members_of(std::string_view object) {
    std::vector<std::string> members;
    // Strips the braces and splits at every comma, so values must hold no commas or nested
    // objects; {"a":1,"b":2} gives "a":1 and "b":2.
    object.remove_prefix(1);
    object.remove_suffix(1);
    std::size_t start = 0;
    // i runs up to the size itself, so the last member, which has no comma after it, is also
    // taken.
    for (std::size_t i = 0; i <= object.size(); ++i) {
        if (i == object.size() || object[i] == ',') {
            members.emplace_back(object.substr(start, i - start));
            start = i + 1;
        }
    }
    return members;
}

// A trade with plain finite values and every optional field left empty.
ExtendedTradeInfo sample_trade() {
    ExtendedTradeInfo t;
    t.trade_id = 1;
    t.open_time = 60;
    t.close_time = 180;
    t.entry_price = 100.0;
    t.exit_price = 110.0;
    t.side = "long";
    t.profit = 9.5;
    t.returns = 10.0;
    t.exit_reason = "TakeProfit";
    t.duration_bars = 2;
    t.price_change = 10.0;
    t.price_change_pct = 10.0;
    t.contract_size = 1.0;
    t.quantity = 2.0;
    return t;
}

TEST(DashboardJson, FlatRecordCompactForms) {
    // Integral doubles keep .0. 1e16 and 1.5e-7 take an exponent without a plus sign, NaN and both
    // infinities become null, and negative zero stays -0.0. 1e-5 is written 0.00001, while
    // 9.99999e-6 takes an exponent.
    EXPECT_EQ(compact(BarOHLC{-60, 100.0, 1e16, 1.5e-7, nan, -0.0}),
              R"({"timestamp":-60,"open":100.0,"high":1e16,"low":1.5e-7,"close":null,"volume":-0.0})");
    EXPECT_EQ(compact(EquityPoint{1700000000, 100000.0, 0.0, inf}),
              R"({"timestamp":1700000000,"equity":100000.0,"returns":0.0,"cumulative_returns":null})");
    EXPECT_EQ(compact(DrawdownPoint{5, -12.25, -0.5, 1e-5, 9.99999e-6}),
              R"({"timestamp":5,"drawdown":-12.25,"drawdown_pct":-0.5,"peak_equity":0.00001,)"
              R"("current_equity":9.99999e-6})");
    EXPECT_EQ(compact(IntrabarPoint{7, 101.5, -inf, 1.5, 1.5}),
              R"({"timestamp":7,"price":101.5,"unrealized_pnl":null,"price_change_from_entry":1.5,)"
              R"("price_change_pct_from_entry":1.5})");
    EXPECT_EQ(compact(MonthlyReturn{2024, 2, 1.25, 3}), R"({"year":2024,"month":2,"return_pct":1.25,"trades_count":3})");
}

TEST(DashboardJson, PrettyRecordLayout) {
    EXPECT_EQ(pretty(MonthlyReturn{2024, 12, -0.5, 0}),
              "{\n  \"year\": 2024,\n  \"month\": 12,\n  \"return_pct\": -0.5,\n  \"trades_count\": 0\n}");
}

TEST(DashboardJson, CountsOfStatisticsAreIntegers) {
    TradeStatistics s;
    s.total_trades = 5;
    s.winning_trades = 2;
    s.max_consecutive_losses = 2;
    s.win_rate = 40.0;
    const std::string text = compact(s);
    // Counts such as total_trades print as integers and win_rate as a float; the object has 15
    // keys in all.
    EXPECT_NE(text.find(R"("total_trades":5,"winning_trades":2,"losing_trades":0,"win_rate":40.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("max_consecutive_wins":0,"max_consecutive_losses":2,)"), std::string::npos);
    EXPECT_EQ(keys_of(text).size(), 15u);
}

TEST(DashboardJson, TradeKeysAreAllPresentInFieldOrder) {
    const std::vector<std::string> expected = {
        "trade_id",       "open_time",        "close_time",   "entry_price",
        "exit_price",     "side",             "profit",       "returns",
        "exit_reason",    "duration_bars",    "price_change", "price_change_pct",
        "contract_size",  "quantity",         "take_profit",  "stop_loss",
        "intrabar_data",  "max_favorable_excursion",          "max_adverse_excursion",
        "max_favorable_excursion_signed",     "max_adverse_excursion_signed",
        "entry_bar_ohlc", "exit_bar_ohlc",
    };
    // Every key is present even when its optional field is empty, in declaration order.
    EXPECT_EQ(keys_of(compact(sample_trade())), expected);
}

TEST(DashboardJson, TradeOptionalFields) {
    ExtendedTradeInfo absent = sample_trade();
    const std::string absent_text = compact(absent);
    // Empty optionals print as null instead of being left out; exit_bar_ohlc comes last, so its
    // null closes the object.
    for (const char* member : {R"("take_profit":null)", R"("stop_loss":null)", R"("intrabar_data":null)",
                               R"("entry_bar_ohlc":null)", R"("exit_bar_ohlc":null})"}) {
        EXPECT_NE(absent_text.find(member), std::string::npos) << member;
    }
    EXPECT_NE(absent_text.find(R"("side":"long")"), std::string::npos);
    EXPECT_NE(absent_text.find(R"("exit_reason":"TakeProfit")"), std::string::npos);

    ExtendedTradeInfo present = sample_trade();
    present.take_profit = 120.0;
    present.stop_loss = nan;  // present but not finite
    // An engaged but empty vector prints as [], not null.
    present.intrabar_data.emplace();
    present.entry_bar_ohlc = BarOHLC{60, 1.0, 2.0, 0.5, 1.5, 10.0};
    const std::string present_text = compact(present);
    EXPECT_NE(present_text.find(R"("take_profit":120.0,"stop_loss":null,"intrabar_data":[],)"), std::string::npos);
    EXPECT_NE(present_text.find(R"("entry_bar_ohlc":{"timestamp":60,"open":1.0,"high":2.0,"low":0.5,)"
                                R"("close":1.5,"volume":10.0},"exit_bar_ohlc":null})"),
              std::string::npos);
}

TEST(DashboardJson, TradeTextsAreEscaped) {
    ExtendedTradeInfo t = sample_trade();
    t.side = "lo\"ng\n";
    t.exit_reason = std::string("a\\b\x01", 4);
    const std::string text = compact(t);
    EXPECT_NE(text.find(R"("side":"lo\"ng\n")"), std::string::npos);
    EXPECT_NE(text.find(R"("exit_reason":"a\\b\u0001")"), std::string::npos);
}

TEST(DashboardJson, PrettyTradeWithPath) {
    ExtendedTradeInfo t = sample_trade();
    t.intrabar_data = std::vector<IntrabarPoint>{{61, 101.0, 2.0, 1.0, 1.0}};
    const std::string text = pretty(t);
    // Each level indents two more spaces, so a point inside the intrabar list sits at six.
    EXPECT_NE(text.find("  \"intrabar_data\": [\n    {\n      \"timestamp\": 61,\n      \"price\": 101.0,"),
              std::string::npos);
    EXPECT_NE(text.find("      \"price_change_pct_from_entry\": 1.0\n    }\n  ],\n  \"max_favorable_excursion\""),
              std::string::npos);
}

DashboardResult empty_result() {
    DashboardResult r;
    // 1e16 is large enough that the tests below see both exponent styles: 1e+16 inside the
    // embedded backtest result and 1e16 in the dashboard's own records.
    r.backtest_result.initial_capital = 1e16;
    return r;
}

TEST(DashboardJson, EmptyDashboardLayout) {
    const std::string text = dashboard_json_text(empty_result());
    // The embedded backtest_result writes initial_capital as 1e+16, and each empty list prints as
    // [] on its key's line.
    EXPECT_TRUE(text.starts_with("{\n  \"backtest_result\": {\n    \"initial_capital\": 1e+16,\n"));
    EXPECT_NE(text.find("\n    \"trades\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"daily_returns\": []\n  },\n  \"extended_trades\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"equity_curve\": [],\n  \"drawdown_curve\": [],\n  \"monthly_returns\": [],\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  \"performance_metrics\": {\n    \"total_return\": 0.0,\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("    \"kelly_criterion\": 0.0\n  }\n}"));
}

// Numbers inside backtest_result keep that writer's style, 2.5e+16, while the dashboard's own
// points and metrics write 2.5e16 and 1e16; the compact form keeps the same split.
TEST(DashboardJson, EmbeddedBacktestKeepsItsOwnNumberForm) {
    DashboardResult r = empty_result();
    TradeResult trade;
    trade.entry_price = 2.5e16;
    r.backtest_result.trades.push_back(trade);
    r.equity_curve.push_back({0, 1e16, 0.0, 0.0});
    r.performance_metrics.total_return = 2.5e16;
    const std::string text = dashboard_json_text(r);
    EXPECT_NE(text.find("\n        \"entry_price\": 2.5e+16,\n"), std::string::npos);  // a trade: eight spaces
    EXPECT_NE(text.find("\n      \"equity\": 1e16,\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"total_return\": 2.5e16,\n"), std::string::npos);

    const std::string flat = compact(r);
    EXPECT_NE(flat.find(R"({"backtest_result":{"initial_capital":1e+16,)"), std::string::npos);
    EXPECT_NE(flat.find(R"("equity_curve":[{"timestamp":0,"equity":1e16,)"), std::string::npos);
}

// The embedded result, two trades, three equity points, three drawdown points and one month make
// ten records, the boundaries the piece tests count.
DashboardResult dashboard_with_lists() {
    DashboardResult r = empty_result();
    r.backtest_result.equity_curve = {1000.0, 1010.0};
    r.extended_trades = {sample_trade(), sample_trade()};
    for (std::int64_t t = 0; t < 3; ++t) {
        r.equity_curve.push_back({t, 1000.0 + double(t), 0.001, 0.1});
        r.drawdown_curve.push_back({t, -1.0, -0.1, 1001.0, 1000.0});
    }
    r.monthly_returns = {{2024, 1, 0.5, 1}};
    return r;
}

TEST(DashboardJson, PiecesMakeTheWholeText) {
    const DashboardResult r = dashboard_with_lists();
    const std::string whole = dashboard_json_text(r);
    // Piece size 1 drains at every record boundary (the embedded result, 2 trades, 3 + 3 points,
    // 1 month); a third of the text drains one to three times; a size beyond the text never.
    const struct {
        std::size_t piece;
        std::size_t min_drains;
        std::size_t max_drains;
    } cases[] = {{1, 10, 10}, {whole.size() / 3, 1, 3}, {whole.size() + 1, 0, 0}};
    for (const auto& c : cases) {
        std::string buffer;
        std::string drained;
        std::size_t drains = 0;
        // The drain is called only once the buffer holds at least piece bytes, and it must clear
        // what it takes. What is still in the buffer after the last record is a tail the caller
        // writes itself, so drained plus buffer equals the whole text.
        const bool finished = write_dashboard_json(r, buffer, c.piece, [&](std::string& text) {
            EXPECT_GE(text.size(), c.piece);
            drained += text;
            text.clear();
            ++drains;
            return true;
        });
        EXPECT_TRUE(finished);
        EXPECT_GE(drains, c.min_drains) << c.piece;
        EXPECT_LE(drains, c.max_drains) << c.piece;
        EXPECT_EQ(drained + buffer, whole) << c.piece;
    }

    // A drain that refuses stops the writing at once.
    std::string buffer;
    std::size_t drains = 0;
    // The comma expression counts the call and then returns false. The first drain comes after the
    // embedded backtest result, and its text stays in the buffer.
    EXPECT_FALSE(write_dashboard_json(r, buffer, 1, [&](std::string&) { return ++drains, false; }));
    EXPECT_EQ(drains, 1u);
    // Nothing is appended after the refused drain, so the buffer is a prefix of the whole text.
    EXPECT_TRUE(whole.starts_with(buffer));
    EXPECT_TRUE(buffer.ends_with("\n  }"));  // after the embedded backtest result
}

TEST(DashboardJson, CompactDashboardHasNoWhitespace) {
    DashboardResult r = empty_result();
    r.extended_trades.push_back(sample_trade());
    r.monthly_returns.push_back({2024, 1, 0.5, 1});
    const std::string text = compact(r);
    // No space or line feed appears anywhere; the sample's text values contain none either.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("monthly_returns":[{"year":2024,"month":1,"return_pct":0.5,"trades_count":1}],)"
                               R"("trade_statistics":{"total_trades":0,)"
                               R"("winning_trades":0,"losing_trades":0,"win_rate":0.0,"avg_win":0.0,"avg_loss":0.0,)"
                               R"("avg_trade":0.0,"largest_win":0.0,"largest_loss":0.0,"max_consecutive_wins":0,)"
                               R"("max_consecutive_losses":0,"avg_trade_duration":0.0,"avg_bars_in_trade":0.0,)"
                               R"("expectancy":0.0,"kelly_criterion":0.0}})"));
}

TEST(DashboardJson, WritersFitIntoACallersDocument) {
    std::string out;
    // The caller's writer uses ExponentStyle::Plus. The dashboard records inside are written in
    // their own style, and afterwards the caller's 1e16 comes out as 1e+16 again.
    JsonCompactWriter w(out, {.exponent = ExponentStyle::Plus});
    w.begin_object();
    w.key("data");
    write_json_compact(empty_result(), w);
    w.key("metrics");
    write_value_form(PerformanceMetrics{}, w);
    w.key("after");
    w.float_value(1e16);
    w.end_object();
    EXPECT_TRUE(out.starts_with(R"({"data":{"backtest_result":{)"));
    EXPECT_TRUE(out.ends_with(R"("volatility":0.0},"after":1e+16})"));  // the caller's style is restored
}

// The value form of one record: the metrics object, or a point as the only element of a list.
template <class R>
std::string sorted_object(const R& value) {
    if constexpr (std::is_same_v<R, PerformanceMetrics>) {
        return value_form(value);
    } else {
        // Point types are written as a one-element list, and the surrounding [ and ] are cut off
        // to leave the single object.
        const std::string list = value_form(std::span<const R>(&value, 1));
        return list.substr(1, list.size() - 2);
    }
}

// Value forms: the same members as the record form, keys in ascending byte order.
template <class R>
void expect_sorted_members(const R& value) {
    // The record form gives the members. The value form must hold the same key:value texts in a
    // different order, so once both member lists are sorted they must be equal.
    const std::string record = compact(value);
    const std::string sorted = sorted_object(value);
    std::vector<std::string> keys = keys_of(sorted);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << sorted;
    std::vector<std::string> expected = members_of(record);
    std::ranges::sort(expected);
    EXPECT_EQ(members_of(sorted), expected);
}

TEST(DashboardJson, ValueFormOfMetricsSortsKeys) {
    PerformanceMetrics m;
    m.sharpe_ratio = nan;
    m.total_return = 12.5;
    m.volatility = 1e-7;
    expect_sorted_members(m);
    const std::string text = value_form(m);
    // annual_return sorts first and volatility last; NaN in sharpe_ratio becomes null as in the
    // record form, and 1e-7 stays 1e-7.
    EXPECT_TRUE(text.starts_with(R"({"annual_return":0.0,"avg_commission_per_trade":0.0,)"));
    EXPECT_NE(text.find(R"("sharpe_ratio":null,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("volatility":1e-7})"));
}

TEST(DashboardJson, ValueFormOfPointLists) {
    const std::vector<EquityPoint> equity = {{60, 100000.0, 0.0, 0.0}, {120, 100010.0, 0.0001, nan}};
    const std::vector<DrawdownPoint> drawdown = {{60, -1.0, -0.001, 100001.0, 100000.0}};
    const std::vector<MonthlyReturn> months = {{2024, 1, 0.5, 2}};
    for (const auto& point : equity) expect_sorted_members(point);
    expect_sorted_members(drawdown[0]);
    expect_sorted_members(months[0]);
    // Sorted keys put cumulative_returns first and timestamp last in each point, and NaN again
    // becomes null.
    EXPECT_EQ(value_form(std::span<const EquityPoint>(equity)),
              R"([{"cumulative_returns":0.0,"equity":100000.0,"returns":0.0,"timestamp":60},)"
              R"({"cumulative_returns":null,"equity":100010.0,"returns":0.0001,"timestamp":120}])");
    EXPECT_EQ(value_form(std::span<const MonthlyReturn>(months)),
              R"([{"month":1,"return_pct":0.5,"trades_count":2,"year":2024}])");
    // An empty span writes [].
    EXPECT_EQ(value_form(std::span<const DrawdownPoint>()), "[]");
}

TEST(DashboardJson, ClonesAreDeepAndKeepMapOrder) {
    DashboardResult r = empty_result();
    // Fifty metrics named m0 to m49 make the entry order visible in the output.
    for (int i = 0; i < 50; ++i) {
        std::string name = "m";
        name += std::to_string(i);
        r.backtest_result.metrics[name] = i;
    }
    ExtendedTradeInfo t = sample_trade();
    t.intrabar_data = std::vector<IntrabarPoint>{{61, 101.0, 2.0, 1.0, 1.0}};
    t.exit_bar_ohlc = BarOHLC{180, 1, 2, 3, 4, 5};
    r.extended_trades.push_back(t);

    DashboardResult copy = clone_dashboard_result(r);
    // The copy prints the same bytes; clearing its intrabar list and its metrics must then leave
    // the source untouched, which shows no storage is shared.
    EXPECT_EQ(compact(copy), compact(r));  // same bytes, map entries in the same order
    copy.extended_trades[0].intrabar_data->clear();
    copy.backtest_result.metrics.clear();
    EXPECT_EQ(r.extended_trades[0].intrabar_data->size(), 1u);
    EXPECT_EQ(r.backtest_result.metrics.size(), 50u);

    // clone_extended_trade_info copies a single trade with the same output.
    ExtendedTradeInfo trade_copy = clone_extended_trade_info(t);
    EXPECT_EQ(compact(trade_copy), compact(t));
}

}  // namespace
}  // namespace vyr::dashboard
