/*
 * Tests the JSON writers and reader of BacktestResult: exact pretty and compact layouts, writing
 * inside a caller's document, round trips that reproduce every byte, messages for truncated and
 * malformed texts, the other forms the reader accepts, and how non-finite floats are written.
 * pretty and compact render a result with a fresh writer of each kind; outcome and fault run the
 * reader and reduce its answer to a message string for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/backtest_json.hpp"

namespace vyr {
namespace {

using json::JsonCompactWriter;
using json::JsonPrettyWriter;

// A fresh writer at depth zero, so the text starts at the record's own brace and ends at its
// closing brace with no newline after it.
std::string pretty(const BacktestResult& r) {
    std::string out;
    JsonPrettyWriter w(out);
    write_json_pretty(r, w);
    return out;
}

std::string compact(const BacktestResult& r) {
    std::string out;
    JsonCompactWriter w(out);
    write_json_compact(r, w);
    return out;
}

// The message, or "ok".
std::string outcome(std::string_view text) {
    // A successful read answers "ok", so a comparison with an expected message also fails when a
    // bad text was accepted.
    auto r = backtest_result_from_json(text);
    return r ? "ok" : r.error().message();
}

// The message without its position.
std::string fault(std::string_view text) {
    std::string m = outcome(text);
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// One trade with take_profit set and stop_loss left empty, which both layouts write as null;
// losing_trades and trade_analysis keep their defaults and are written as 0 and {}.
BacktestResult small_result() {
    BacktestResult r;
    r.initial_capital = 100000.0;
    r.final_capital = 110000.0;
    r.total_return = 0.1;
    r.total_trades = 1;
    r.winning_trades = 1;
    r.equity_curve = {100000.0, 110000.0};
    r.equity_curve_timestamps = {1000, 4600};
    TradeResult t;
    t.entry_time = 1000;
    t.exit_time = 4600;
    t.entry_price = 100.0;
    t.exit_price = 110.0;
    t.side = "long";
    t.pnl = 9.5;
    t.returns = 10.0;
    t.exit_reason = ExitReason::TakeProfit;
    t.contract_size = 1.0;
    t.quantity = 2.0;
    t.commission_amount = 0.5;
    t.take_profit = 110.0;
    r.trades = {t};
    r.metrics = {{"sharpe_ratio", 1.5}};
    r.total_commission = 0.5;
    r.drawdown_series = {{1000, 0.0}};
    r.daily_returns = {{"1970-01-01", 0.1}};
    return r;
}

const std::string small_pretty =
    "{\n"
    "  \"initial_capital\": 100000.0,\n"
    "  \"final_capital\": 110000.0,\n"
    "  \"total_return\": 0.1,\n"
    "  \"total_trades\": 1,\n"
    "  \"winning_trades\": 1,\n"
    "  \"losing_trades\": 0,\n"
    "  \"equity_curve\": [\n"
    "    100000.0,\n"
    "    110000.0\n"
    "  ],\n"
    "  \"equity_curve_timestamps\": [\n"
    "    1000,\n"
    "    4600\n"
    "  ],\n"
    "  \"trades\": [\n"
    "    {\n"
    "      \"entry_time\": 1000,\n"
    "      \"exit_time\": 4600,\n"
    "      \"entry_price\": 100.0,\n"
    "      \"exit_price\": 110.0,\n"
    "      \"side\": \"long\",\n"
    "      \"pnl\": 9.5,\n"
    "      \"returns\": 10.0,\n"
    "      \"exit_reason\": \"TakeProfit\",\n"
    "      \"contract_size\": 1.0,\n"
    "      \"quantity\": 2.0,\n"
    "      \"commission_amount\": 0.5,\n"
    "      \"take_profit\": 110.0,\n"
    "      \"stop_loss\": null\n"
    "    }\n"
    "  ],\n"
    "  \"metrics\": {\n"
    "    \"sharpe_ratio\": 1.5\n"
    "  },\n"
    "  \"trade_analysis\": {},\n"
    "  \"total_commission\": 0.5,\n"
    "  \"drawdown_series\": [\n"
    "    {\n"
    "      \"timestamp\": 1000,\n"
    "      \"drawdown\": 0.0\n"
    "    }\n"
    "  ],\n"
    "  \"daily_returns\": [\n"
    "    {\n"
    "      \"date\": \"1970-01-01\",\n"
    "      \"return_pct\": 0.1\n"
    "    }\n"
    "  ]\n"
    "}";

// The same document without whitespace; the refusal and acceptance tests edit copies of it by text
// replacement, so its exact spelling matters to them.
const std::string small_compact =
    R"({"initial_capital":100000.0,"final_capital":110000.0,"total_return":0.1,"total_trades":1,)"
    R"("winning_trades":1,"losing_trades":0,"equity_curve":[100000.0,110000.0],"equity_curve_timestamps":[1000,4600],)"
    R"("trades":[{"entry_time":1000,"exit_time":4600,"entry_price":100.0,"exit_price":110.0,"side":"long",)"
    R"("pnl":9.5,"returns":10.0,"exit_reason":"TakeProfit","contract_size":1.0,"quantity":2.0,)"
    R"("commission_amount":0.5,"take_profit":110.0,"stop_loss":null}],"metrics":{"sharpe_ratio":1.5},)"
    R"("trade_analysis":{},"total_commission":0.5,"drawdown_series":[{"timestamp":1000,"drawdown":0.0}],)"
    R"("daily_returns":[{"date":"1970-01-01","return_pct":0.1}]})";

// Every extreme value each field kind can hold, all exit reasons, escapes.
BacktestResult rich_result() {
    constexpr double max = std::numeric_limits<double>::max();
    BacktestResult r;
    r.initial_capital = 100000.0;
    r.final_capital = 1e16;
    r.total_return = 0.1 + 0.2;
    // The largest u64 would lose digits through a double, so it checks integers are written and
    // read as integers.
    r.total_trades = std::numeric_limits<std::uint64_t>::max();
    r.winning_trades = 7;
    r.losing_trades = 0;
    // -0.0 must keep its sign, denorm_min and both double extremes must read back unchanged, and
    // the spread of magnitudes from 1e-6 to 1e15 must all reproduce the same text.
    r.equity_curve = {-0.0, std::numeric_limits<double>::denorm_min(), max, -max, 1e-6, 0.00001, 123456.789, 1e15};
    // Both int64 extremes test timestamps at the limits of their type.
    r.equity_curve_timestamps = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0};
    // One trade per exit reason; the cast below relies on the enumerators being numbered 0 to
    // exit_reason_count - 1.
    for (std::size_t i = 0; i < exit_reason_count; ++i) {
        TradeResult t;
        // Trade 0 enters at -7200, so negative timestamps are covered.
        t.entry_time = static_cast<std::int64_t>(i) * 3600 - 7200;
        t.exit_time = t.entry_time + 60;
        t.entry_price = 100.0 + static_cast<double>(i) * 0.25;
        t.exit_price = 1.5e16;
        // Even trades get a side holding a quote, a backslash, a newline, a control byte and two-
        // and four-byte UTF-8 sequences, which must come back byte for byte.
        t.side = i % 2 ? "short" : "lo\"ng\\\n\x01 caf\xc3\xa9 \xf0\x9f\x98\x80";
        t.pnl = -2.5e-7 * static_cast<double>(i);
        t.returns = 1e-300;
        t.exit_reason = static_cast<ExitReason>(i);
        t.quantity = 3.0;
        // Every third trade sets take_profit and every fourth sets stop_loss to -0.0, so set and
        // empty optionals meet in several combinations.
        if (i % 3 == 0) t.take_profit = 120.0;
        if (i % 4 == 0) t.stop_loss = -0.0;
        r.trades.push_back(t);
    }
    // A map key with quotes, a tab and UTF-8 checks keys are escaped and restored like values.
    r.metrics = {{"key \"quoted\"\t\xc3\xa9", -1.25}};
    r.total_commission = 12.5;
    r.drawdown_series = {{60, -0.5}, {-1, 0.0}};
    // \x1f is a control character, which JSON text must carry escaped, here inside a date string.
    r.daily_returns = {{"2024-01-01", 0.01}, {"d\xc3\xa9j\xc3\xa0\x1f", -0.0}};
    return r;
}

TEST(BacktestJson, PrettyLayout) { EXPECT_EQ(pretty(small_result()), small_pretty); }

TEST(BacktestJson, CompactLayout) { EXPECT_EQ(compact(small_result()), small_compact); }

// A default result writes each empty sequence as [] and each empty map as {} on its key's line,
// not opened across lines.
TEST(BacktestJson, EmptyListsAndMaps) {
    const BacktestResult empty;
    const std::string p = pretty(empty);
    for (const char* line : {"\n  \"equity_curve\": [],\n", "\n  \"trades\": [],\n", "\n  \"metrics\": {},\n",
                             "\n  \"trade_analysis\": {},\n", "\n  \"daily_returns\": []\n}"}) {
        EXPECT_NE(p.find(line), std::string::npos) << line;
    }
    const std::string c = compact(empty);
    // In compact form the empty fields still appear, each in declared order.
    EXPECT_NE(c.find(R"("equity_curve":[],"equity_curve_timestamps":[],"trades":[],"metrics":{},"trade_analysis":{})"),
              std::string::npos);
}

// Inside a caller's document at depth 1, where the caller writes "1e16": the
// result's lines move two spaces right and its own floats keep "1e+16".
TEST(BacktestJson, EmbeddedInCallersDocument) {
    // Writes the result as a value under a key of the caller's object, then a caller float after
    // it.
    BacktestResult r = small_result();
    r.final_capital = 1e16;
    std::string out;
    JsonPrettyWriter w(out);
    w.begin_object();
    w.key("backtest_result");
    write_json_pretty(r, w);
    w.key("scale");
    w.float_value(1e16);
    w.end_object();

    // The expected nesting: every newline of the standalone rendering gains two spaces, as the
    // result starts at depth 1.
    std::string shifted;
    for (const char c : pretty(r)) {
        shifted += c;
        if (c == '\n') shifted += "  ";
    }
    EXPECT_EQ(out, "{\n  \"backtest_result\": " + shifted + ",\n  \"scale\": 1e16\n}");
    // Checks a field at depth two, a trade field at depth four, and the result's closing brace
    // back at depth one before the caller's next key.
    EXPECT_NE(out.find("\n    \"final_capital\": 1e+16,\n"), std::string::npos);
    EXPECT_NE(out.find("\n        \"entry_time\": 1000,\n"), std::string::npos);
    EXPECT_NE(out.find("\n  },\n  \"scale\""), std::string::npos);

    // In a compact array the result and the caller's next value are separated by a single comma,
    // with nothing added around either.
    std::string c;
    JsonCompactWriter cw(c);
    cw.begin_array();
    write_json_compact(r, cw);
    cw.float_value(1e16);
    cw.end_array();
    EXPECT_EQ(c, "[" + compact(r) + ",1e16]");
}

// Each record type has its own writer, usable as an element of a caller's array.
TEST(BacktestJson, SingleRecordWriters) {
    std::string out;
    JsonCompactWriter w(out);
    w.begin_array();
    write_json_compact(ExitReason::MinProfitReached, w);
    write_json_compact(BacktestDrawdownPoint{60, 1e16}, w);
    write_json_compact(DailyReturn{"2024-02-29", -0.0}, w);
    w.end_array();
    // ExitReason is written as its bare variant name, drawdown 1e16 as 1e+16, and return_pct -0.0
    // keeps its sign.
    EXPECT_EQ(out, R"(["MinProfitReached",{"timestamp":60,"drawdown":1e+16},{"date":"2024-02-29","return_pct":-0.0}])");

    std::string p;
    JsonPrettyWriter pw(p);
    // Alone, a pretty drawdown point starts at depth zero like a whole result.
    write_json_pretty(BacktestDrawdownPoint{60, 0.5}, pw);
    EXPECT_EQ(p, "{\n  \"timestamp\": 60,\n  \"drawdown\": 0.5\n}");
}

// For small, extreme and default results, pretty text read back reproduces both layouts exactly,
// and compact text read back reproduces itself.
TEST(BacktestJson, RoundTripsKeepEveryByte) {
    for (const BacktestResult& original : {small_result(), rich_result(), BacktestResult{}}) {
        const std::string p = pretty(original);
        const std::string c = compact(original);
        auto from_pretty = backtest_result_from_json(p);
        ASSERT_TRUE(from_pretty) << from_pretty.error().message();
        EXPECT_EQ(pretty(*from_pretty), p);
        EXPECT_EQ(compact(*from_pretty), c);
        auto from_compact = backtest_result_from_json(c);
        ASSERT_TRUE(from_compact) << from_compact.error().message();
        EXPECT_EQ(compact(*from_compact), c);
    }
}

TEST(BacktestJson, MapsRoundTripWithAllEntries) {
    BacktestResult r = small_result();
    // Fifty keys "0m" to "49m" make a map of many entries.
    for (int i = 0; i < 50; ++i) r.metrics[std::to_string(i).append("m")] = i * 0.5;
    // The empty key in trade_analysis must read back as its own entry.
    r.trade_analysis = {{"a", 1.0}, {"b", 2.0}, {"", -1.0}};
    auto back = backtest_result_from_json(pretty(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->metrics, r.metrics);
    EXPECT_EQ(back->trade_analysis, r.trade_analysis);
}

// A text cut anywhere ends inside a value: always the EOF family, at the end.
TEST(BacktestJson, EveryTruncationIsAnEofError) {
    for (const std::string& text : {pretty(rich_result()), compact(rich_result())}) {
        std::size_t line = 1, column = 0;
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            // The prefix is copied into its own buffer so a read past its end does not find the
            // rest of the text in memory.
            const std::vector<char> prefix(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
            auto r = backtest_result_from_json(std::string_view(prefix.data(), prefix.size()));
            ASSERT_FALSE(r) << cut;
            const std::string want = " at line " + std::to_string(line) + " column " + std::to_string(column);
            const std::string m = r.error().message();
            // rfind from position 0 checks the message starts with the EOF prefix.
            ASSERT_EQ(m.rfind("EOF while parsing ", 0), 0u) << cut << ": " << m;
            ASSERT_TRUE(m.ends_with(want)) << cut << ": " << m;
            // The position is advanced after the check, so the character at cut counts only for
            // the next, longer prefix.
            if (text[cut] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
    }
}

// Replaces the first occurrence only, and fails the test when from is absent, so a stale row
// cannot pass on an unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(BacktestJson, RefusedTexts) {
    // The list of accepted names appended to every unknown-variant message.
    const std::string variants =
        ", expected one of `None`, `TakeProfit`, `StopLoss`, `Signal`, `EndOfData`, `StrategyExit`, "
        "`MaxBarsReached`, `MaxTimeReached`, `NightExit`, `MaxDrawdown`, `MinProfitReached`";
    const std::string reason = R"("exit_reason":"TakeProfit")";
    const std::string curve = R"("equity_curve":[100000.0,110000.0])";
    const std::string drawdowns = R"("drawdown_series":[{"timestamp":1000,"drawdown":0.0}])";
    // Rows cover exit_reason as a wrong name, a wrong shape and malformed one-key maps, integers
    // given as floats or negatives, null for sequences and floats, duplicate and missing fields,
    // records given as arrays of the wrong length, and extra elements or a trailing comma inside
    // such an array.
    const struct {
        std::string from, to, message;
    } rows[] = {
        {reason, R"("exit_reason":"takeprofit")", "unknown variant `takeprofit`" + variants},
        {reason, R"("exit_reason":"ExitReason.TakeProfit")", "unknown variant `ExitReason.TakeProfit`" + variants},
        {reason, R"("exit_reason":{"Bogus":null})", "unknown variant `Bogus`" + variants},
        {reason, R"("exit_reason":1)", "expected value"},
        {reason, R"("exit_reason":null)", "expected value"},
        {reason, R"("exit_reason":["TakeProfit"])", "expected value"},
        {reason, R"("exit_reason":{})", "expected value"},
        {reason, R"("exit_reason":{"TakeProfit":null,"StopLoss":null})", "expected value"},
        {reason, R"("exit_reason":{"TakeProfit":1})", "invalid type: integer `1`, expected unit"},
        {reason, R"("exit_reason":{"TakeProfit":{}})", "invalid type: map, expected unit"},
        {reason, R"("exit_reason":{1:null})", "invalid type: integer `1`, expected variant identifier"},
        {reason, R"("exit_reason":{"TakeProfit" null})", "expected `:`"},
        {R"("total_trades":1)", R"("total_trades":3.0)", "invalid type: floating point `3.0`, expected u64"},
        {R"("total_trades":1)", R"("total_trades":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("entry_time":1000)", R"("entry_time":1000.0)", "invalid type: floating point `1000.0`, expected i64"},
        {"[1000,4600]", "[1000,4600.5]", "invalid type: floating point `4600.5`, expected i64"},
        {R"("side":"long")", R"("side":5)", "invalid type: integer `5`, expected a string"},
        {curve, R"("equity_curve":null)", "invalid type: null, expected a sequence"},
        {curve, R"("equity_curve":[100000.0,null])", "invalid type: null, expected f64"},
        {R"("metrics":{"sharpe_ratio":1.5})", R"("metrics":[])", "invalid type: sequence, expected a map"},
        {R"("metrics":{"sharpe_ratio":1.5})", R"("metrics":{"sharpe_ratio":null})", "invalid type: null, expected f64"},
        {R"("trades":[{)", R"("trades":[5,{)", "invalid type: integer `5`, expected struct TradeResult"},
        {R"("trades":[{)", R"("trades":[],"trades":[{)", "duplicate field `trades`"},
        {drawdowns, R"("drawdown_series":[[60]])", "invalid length 1, expected struct DrawdownPoint with 2 elements"},
        {drawdowns, R"("drawdown_series":[[60,0.5,1]])", "trailing characters"},
        {drawdowns, R"("drawdown_series":[[60,0.5,]])", "trailing comma"},
        {drawdowns, R"("drawdown_series":"none")", "invalid type: string \"none\", expected a sequence"},
        {R"("date":"1970-01-01",)", "", "missing field `date`"},
        {R"(,"take_profit":110.0,"stop_loss":null)", R"(,"take_profit":110.0,"stop_loss":null,"pnl":1.0)",
         "duplicate field `pnl`"},
        {R"({"entry_time":1000,"exit_time":4600,"entry_price":100.0,"exit_price":110.0,"side":"long",)"
         R"("pnl":9.5,"returns":10.0,"exit_reason":"TakeProfit","contract_size":1.0,"quantity":2.0,)"
         R"("commission_amount":0.5,"take_profit":110.0,"stop_loss":null})",
         R"([1000,4600,100.0,110.0,"long",9.5,10.0,"TakeProfit",1.0,2.0,0.5])",
         "invalid length 11, expected struct TradeResult with 13 elements"},
    };
    // fault drops the position, so each row states only the message.
    for (const auto& row : rows) EXPECT_EQ(fault(replaced(small_compact, row.from, row.to)), row.message) << row.to;

    // Anything after the one document, a number or a second copy, is refused.
    EXPECT_EQ(fault(small_compact + " 5"), "trailing characters");
    EXPECT_EQ(fault(small_compact + small_compact), "trailing characters");
    // A result wrapped under another key is not unwrapped: the unknown outer keys are skipped and
    // the outer object then lacks every field of its own.
    EXPECT_EQ(fault(R"({"backtest_result":)" + small_compact + R"(,"extended_trades":[]})"),
              "missing field `initial_capital`");
}

TEST(BacktestJson, MissingFieldNamesTheFirstInTableOrderAtTheClosingBrace) {
    // Both total_trades and daily_returns are removed; the message names total_trades, the earlier
    // of the two in declared order.
    std::string text = replaced(small_pretty, "  \"total_trades\": 1,\n", "");
    text = replaced(text, ",\n  \"daily_returns\": [\n    {\n      \"date\": \"1970-01-01\",\n"
                          "      \"return_pct\": 0.1\n    }\n  ]",
                    "");
    // The closing brace stands alone on the last line, so the line is the newline count plus one
    // and the column is 1 once it is read.
    const auto last_line = 1 + std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(outcome(text), "missing field `total_trades` at line " + std::to_string(last_line) + " column 1");
    // For "{}" both characters have been read, so the column is 2.
    EXPECT_EQ(outcome("{}"), "missing field `initial_capital` at line 1 column 2");
    // Empty text fails before any value, at column 0.
    EXPECT_EQ(outcome(""), "EOF while parsing a value at line 1 column 0");
}

TEST(BacktestJson, AcceptedForms) {
    // Marks the test failed on any refusal and returns a default result, so later checks still
    // run.
    const auto read = [](const std::string& text) {
        auto r = backtest_result_from_json(text);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : BacktestResult{};
    };
    const std::string reason = R"("exit_reason":"TakeProfit")";

    // exit_reason may also be a one-key map with a null value, with whitespace allowed around its
    // parts.
    EXPECT_EQ(read(replaced(small_compact, reason, R"("exit_reason":{"TakeProfit":null})")).trades[0].exit_reason,
              ExitReason::TakeProfit);
    EXPECT_EQ(read(replaced(small_compact, reason, R"("exit_reason": { "StopLoss" : null } )")).trades[0].exit_reason,
              ExitReason::StopLoss);

    // take_profit and stop_loss may be left out and then read as empty.
    const TradeResult bare = read(replaced(small_compact, R"(,"take_profit":110.0,"stop_loss":null)", "")).trades[0];
    EXPECT_FALSE(bare.take_profit);
    EXPECT_FALSE(bare.stop_loss);
    EXPECT_EQ(read(small_compact).trades[0].take_profit, 110.0);

    // An integer is accepted where a float field is expected.
    EXPECT_EQ(read(replaced(small_compact, R"("entry_price":100.0)", R"("entry_price":100)")).trades[0].entry_price,
              100.0);

    // Unknown fields, with any nesting of values, are skipped and leave no trace in the written
    // form.
    const BacktestResult extra = read(replaced(small_compact, R"({"initial_capital")",
                                               R"({"version":"2.0.0","deep":[{"a":[[{}]],"b":"\u00e9"},null,true,-1e5],)"
                                               R"("initial_capital")"));
    EXPECT_EQ(compact(extra), small_compact);

    // A drawdown point may be a two-element array in field order.
    const BacktestResult points = read(replaced(small_compact, R"({"timestamp":1000,"drawdown":0.0})", "[60, 0.5]"));
    ASSERT_EQ(points.drawdown_series.size(), 1u);
    EXPECT_EQ(points.drawdown_series[0].timestamp, 60);
    EXPECT_EQ(points.drawdown_series[0].drawdown, 0.5);

    // Repeated map keys keep the last value, unlike repeated struct fields, which are refused.
    EXPECT_EQ(read(replaced(small_compact, R"({"sharpe_ratio":1.5})", R"({"a":1,"a":2})")).metrics,
              (MetricMap{{"a", 2.0}}));

    // side and date are free text: no set of values or date format is checked.
    const BacktestResult free_text = read(replaced(replaced(small_compact, R"("side":"long")", R"("side":"sideways")"),
                                                   R"("date":"1970-01-01")", R"("date":"not a date")"));
    EXPECT_EQ(free_text.trades[0].side, "sideways");
    EXPECT_EQ(free_text.daily_returns[0].date, "not a date");

    // A trade may be a 13-element array in field order and then reads to the same trade, written
    // back as an object.
    const std::string trade_as_array =
        R"([1000,4600,100.0,110.0,"long",9.5,10.0,"TakeProfit",1.0,2.0,0.5,110.0,null])";
    const std::string trade_object =
        R"({"entry_time":1000,"exit_time":4600,"entry_price":100.0,"exit_price":110.0,"side":"long",)"
        R"("pnl":9.5,"returns":10.0,"exit_reason":"TakeProfit","contract_size":1.0,"quantity":2.0,)"
        R"("commission_amount":0.5,"take_profit":110.0,"stop_loss":null})";
    EXPECT_EQ(compact(read(replaced(small_compact, trade_object, trade_as_array))), small_compact);
}

// Non-finite floats are written as null, which the reader refuses for a float.
TEST(BacktestJson, NonFiniteValuesWriteNullAndDoNotReadBack) {
    BacktestResult r = small_result();
    r.metrics = {{"sharpe_ratio", std::numeric_limits<double>::quiet_NaN()}};
    r.equity_curve[1] = std::numeric_limits<double>::infinity();
    r.trades[0].stop_loss = -std::numeric_limits<double>::infinity();
    // NaN and both infinities all come out as null, in a sequence, a map and an optional.
    const std::string c = compact(r);
    EXPECT_NE(c.find(R"("equity_curve":[100000.0,null])"), std::string::npos);
    EXPECT_NE(c.find(R"("metrics":{"sharpe_ratio":null})"), std::string::npos);
    EXPECT_NE(c.find(R"("stop_loss":null})"), std::string::npos);
    // Every one of these nulls gives the same message, so which the reader meets first does not
    // change the result.
    EXPECT_EQ(fault(c), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace vyr
