/*
 * Checks that write_trace_json renders a GraphExecutionTrace in one fixed, two-space-indented
 * layout, and that read_trace_json reads that layout back. The reader is also checked against
 * other accepted forms and against malformed texts, whose exact messages and positions are
 * compared. outcome turns a read into "ok" or its error message, fault strips the trailing
 * position from that message, and document wraps node and edge texts in an otherwise valid
 * top-level object. sample builds one trace that holds every node kind, with values chosen to
 * exercise escaping, number formatting, nulls and signed zero. Further tests cover writing in
 * pieces through a callback, every truncation of a valid text, and very deep or odd values inside
 * skipped keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph_backtester/trace_json.hpp"

namespace vyr::graph {
namespace {

// One table entry: a text to read and the full outcome expected for it. expected is a string_view,
// so it must point at text that outlives the table, such as a string literal.
struct Row {
    std::string input;
    std::string_view expected;
};

// The message, or "ok".
std::string outcome(std::string_view text) {
    // The result converts to true on success; otherwise error() carries the message that the tests
    // compare word for word.
    auto trace = read_trace_json(text);
    return trace ? "ok" : trace.error().message();
}

// The message without its position.
std::string fault(std::string_view text) {
    std::string m = outcome(text);
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// A document with the given nodes and edges texts.
std::string document(std::string_view nodes, std::string_view edges = "") {
    // With both arguments empty this yields {"nodes": [], "edges": [], "metadata": {},
    // "created_at": 7}. The inserted texts go inside the arrays, so a caller can pass several
    // comma-separated items.
    return std::string(R"({"nodes": [)") + std::string(nodes) + R"(], "edges": [)" + std::string(edges) +
           R"(], "metadata": {}, "created_at": 7})";
}

// Every kind once, with values whose texts are fixed.
GraphExecutionTrace sample(double feature_value = std::numeric_limits<double>::quiet_NaN()) {
    GraphExecutionTrace t;
    t.created_at = -3;
    t.metadata = {{"initial_capital", "100000"}};
    t.nodes = {
        EntryNode{"entry_1", 1700000000, 100.5, 1.0, -1, std::string("sig_0")},
        EntryNode{"entry_2", 5, 1e16, 2.5e-7, 1, std::nullopt},
        ExitNode{"exit_3", 6, 99.5, -0.0, GraphExitReason::MaxHoldTime, "entry_2"},
        SignalNode{"sig_4", "go \"long\"\n", 1.0, 7, {{"rsi", 30.0}}},
        FeatureNode{"feat_5", "close", feature_value, 8},
        PatternNode{"pat_6", "p/\x01", 0.5, 9, {"a", "é"}},
        MetricNode{"n7", "PortfolioSnapshot", 0.0, 10, "balance=1.00"},
        SignalNode{"sig_8", "empty", 1.0, 11, {}},
    };
    // An infinite weight has no JSON number, so it is written as null just like an absent weight.
    // 0.25 shows that a finite weight is written as given.
    t.edges = {Edge{"sig_0", "entry_1", std::string("triggered"), std::nullopt},
               Edge{"a", "b", std::nullopt, std::numeric_limits<double>::infinity()},
               Edge{"c", "d", std::nullopt, 0.25}};
    return t;
}

// Even an empty trace has all four top-level keys. Empty containers stay on one line as [] and {}.
TEST(GraphTraceJson, EmptyTraceLayout) {
    GraphExecutionTrace t;
    t.created_at = 1712345678;
    const std::string text = write_trace_json(t);
    EXPECT_EQ(text, "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"metadata\": {},\n  \"created_at\": 1712345678\n}");
    auto back = read_trace_json(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->nodes.empty() && back->edges.empty() && back->metadata.empty());
    EXPECT_EQ(back->created_at, t.created_at);
}

// Doubles always show a fraction or an exponent (1.0, 30.0, 1e16), while integer fields such as
// time and direction do not. Node members follow each kind's own field order, and "type" always
// comes first.
TEST(GraphTraceJson, EveryKindLayout) {
    const std::string expected = R"({
  "nodes": [
    {
      "type": "Entry",
      "id": "entry_1",
      "time": 1700000000,
      "price": 100.5,
      "quantity": 1.0,
      "direction": -1,
      "signal_id": "sig_0"
    },
    {
      "type": "Entry",
      "id": "entry_2",
      "time": 5,
      "price": 1e16,
      "quantity": 2.5e-7,
      "direction": 1,
      "signal_id": null
    },
    {
      "type": "Exit",
      "id": "exit_3",
      "time": 6,
      "price": 99.5,
      "pnl": -0.0,
      "reason": "MaxHoldTime",
      "entry_id": "entry_2"
    },
    {
      "type": "Signal",
      "id": "sig_4",
      "name": "go \"long\"\n",
      "strength": 1.0,
      "time": 7,
      "features": {
        "rsi": 30.0
      }
    },
    {
      "type": "Feature",
      "id": "feat_5",
      "name": "close",
      "value": null,
      "time": 8
    },
    {
      "type": "Pattern",
      "id": "pat_6",
      "label": "p/\u0001",
      "confidence": 0.5,
      "time": 9,
      "features": [
        "a",
        "é"
      ]
    },
    {
      "type": "Metric",
      "id": "n7",
      "name": "PortfolioSnapshot",
      "value": 0.0,
      "time": 10,
      "context": "balance=1.00"
    },
    {
      "type": "Signal",
      "id": "sig_8",
      "name": "empty",
      "strength": 1.0,
      "time": 11,
      "features": {}
    }
  ],
  "edges": [
    {
      "from": "sig_0",
      "to": "entry_1",
      "label": "triggered",
      "weight": null
    },
    {
      "from": "a",
      "to": "b",
      "label": null,
      "weight": null
    },
    {
      "from": "c",
      "to": "d",
      "label": null,
      "weight": 0.25
    }
  ],
  "metadata": {
    "initial_capital": "100000"
  },
  "created_at": -3
})";
    EXPECT_EQ(write_trace_json(sample()), expected);
}

// A finite feature value makes the text readable. Writing what was read must then reproduce the
// first text byte for byte.
TEST(GraphTraceJson, RoundTripWithoutNaN) {
    const GraphExecutionTrace t = sample(12.0);
    const std::string first = write_trace_json(t);
    auto back = read_trace_json(first);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(write_trace_json(*back), first);
    EXPECT_EQ(back->created_at, -3);
    EXPECT_FALSE(back->edges[1].weight.has_value());  // infinity went out as null
    EXPECT_FALSE(std::get<EntryNode>(back->nodes[1]).signal_id.has_value());
    // The text -0.0 must read back as negative zero, not as plain 0.
    EXPECT_TRUE(std::signbit(std::get<ExitNode>(back->nodes[2]).pnl));
}

// The writer emits null for NaN, but a Feature value must be an f64, so reading the written text
// fails.
TEST(GraphTraceJson, NaNIsWrittenButNotReadBack) {
    EXPECT_EQ(fault(write_trace_json(sample())), "invalid type: null, expected f64");
}

TEST(GraphTraceJson, AcceptedForms) {
    const auto first = [](std::string_view text) {
        auto t = read_trace_json(text);
        EXPECT_TRUE(t) << text << ": " << t.error().message();
        // A default Node lets the lambda still return something after a failed read; the EXPECT
        // above has already recorded the failure.
        return t ? t->nodes.at(0) : Node{};
    };
    // "type" anywhere, unknown keys skipped, a missing signal_id, an integer price.
    const Node e = first(document(R"({"id": "e", "time": 3, "x": [1, {"y": 2}], "price": 100, "quantity": 1.5,
                                    "direction": -2, "type": "Entry"})"));
    // The price 100 is written as an integer but is read into a double as 100.0. direction accepts
    // -2, so it is not limited to ±1.
    ASSERT_TRUE(std::holds_alternative<EntryNode>(e));
    EXPECT_EQ(std::get<EntryNode>(e).price, 100.0);
    EXPECT_EQ(std::get<EntryNode>(e).direction, -2);
    EXPECT_FALSE(std::get<EntryNode>(e).signal_id.has_value());

    const std::string exit_prefix =
        R"({"type": "Exit", "id": "x", "time": 1, "price": 1, "pnl": 1, "entry_id": "e", "reason": )";
    // A reason is read either as a bare variant string or as a map with a single variant key whose
    // value is null or an empty map. Whitespace inside that map is ignored.
    const std::pair<std::string_view, GraphExitReason> reasons[] = {
        {R"("StopLoss")", GraphExitReason::StopLoss},
        {R"({"StopLoss": null})", GraphExitReason::StopLoss},
        {R"({"TakeProfit": {}})", GraphExitReason::TakeProfit},
        {R"({ "EndOfData" : { } })", GraphExitReason::EndOfData},
    };
    for (const auto& [text, reason] : reasons) {
        EXPECT_EQ(std::get<ExitNode>(first(document(exit_prefix + std::string(text) + "}"))).reason, reason) << text;
    }

    // Positional forms.
    auto positional = read_trace_json(
        R"([[["Entry", "e", 1, 2.5, 3, 1, null], ["Metric", "m", "n", 1, 2, "c"], ["Feature", "f", "close", 1, 2]],
            [["a", "b", null, null], ["c", "d", "l", 2]], {"k": "v", "k": "w"}, 9])");
    // In the positional form the top level is an array of nodes, edges, metadata and created_at,
    // in that order. Each node is an array that starts with its kind, followed by its fields in
    // declaration order, so an Entry needs six values after "Entry".
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_EQ(positional->nodes.size(), 3u);
    EXPECT_EQ(std::get<MetricNode>(positional->nodes[1]).context, "c");
    EXPECT_EQ(positional->edges[1].weight, 2.0);
    // A repeated metadata key is not refused: the later value, "w", replaces the earlier one.
    EXPECT_EQ(positional->metadata.at("k"), "w");
    EXPECT_EQ(positional->created_at, 9);

    // An edge with only its ends.
    auto edge = read_trace_json(document("", R"({"to": "b", "from": "a", "other": 1})"));
    // Edge keys may come in any order and unknown keys are skipped. Missing label and weight read
    // as absent, not as errors.
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->edges[0].label || edge->edges[0].weight);

    // Whitespace of any of the four JSON kinds is allowed before and after the document.
    EXPECT_EQ(outcome(" \t\r\n" + document("") + " \n"), "ok");
}

TEST(GraphTraceJson, RefusedTexts) {
    // Every required Entry field except "type", so one case can add one extra or repeated key to
    // an otherwise complete node.
    const std::string entry_fields = R"("id": "e", "time": 1, "price": 1, "quantity": 1, "direction": 1)";
    const std::string exit_fields = R"("type": "Exit", "id": "x", "time": 1, "price": 1, "pnl": 1, "entry_id": "e")";
    struct Case {
        std::string text;
        std::string_view message;
    };
    // Number fields are checked by kind and range. 1.0 is refused where an i64 is needed,
    // 9223372036854775808 (2^63) is beyond i64, and 2147483648 (2^31) is beyond i32. 1e3 is
    // reported as `1000.0`. Variant names are case-sensitive. In positional nodes the reported
    // length leaves out the kind, so ["Entry", "e", 1] counts as 2. A fifth element in a
    // positional edge is reported as trailing characters.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct GraphExecutionTrace"},
        {"[]", "invalid length 0, expected struct GraphExecutionTrace with 4 elements"},
        {"[[], [], {}, 1, 2]", "trailing characters"},
        {"{}", "missing field `nodes`"},
        {R"({"nodes": [], "metadata": {}})", "missing field `edges`"},
        {R"({"nodes": [], "edges": [], "metadata": {}})", "missing field `created_at`"},
        {R"({"nodes": [], "nodes": []})", "duplicate field `nodes`"},
        {R"({"nodes": {}, "edges": [], "metadata": {}, "created_at": 1})", "invalid type: map, expected a sequence"},
        {R"({"nodes": [], "edges": [], "metadata": [], "created_at": 1})", "invalid type: sequence, expected a map"},
        {R"({"nodes": [], "edges": [], "metadata": {"a": 1}, "created_at": 1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"nodes": [], "edges": [], "metadata": {}, "created_at": 1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"nodes": [], "edges": [], "metadata": {}, "created_at": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {document("5"), "invalid type: integer `5`, expected internally tagged enum Node"},
        {document("{}"), "missing field `type`"},
        {document("[]"), "missing field `type`"},
        {document(R"({"type": 5})"), "invalid type: integer `5`, expected variant identifier"},
        {document(R"({"type": "entry"})"),
         "unknown variant `entry`, expected one of `Entry`, `Exit`, `Signal`, `Feature`, `Pattern`, `Metric`"},
        {document(R"({"type": "Entry", "type": "Entry"})"), "duplicate field `type`"},
        {document(R"({"type": "Entry", "id": "e"})"), "missing field `time`"},
        {document(R"({"type": "Entry", )" + entry_fields + R"(, "id": "f"})"), "duplicate field `id`"},
        {document(R"({"type": "Entry", "id": "e", "time": 1.0})"), "invalid type: floating point `1.0`, expected i64"},
        {document(R"({"type": "Entry", "id": "e", "time": 1e3})"),
         "invalid type: floating point `1000.0`, expected i64"},
        {document(R"({"type": "Entry", "id": null})"), "invalid type: null, expected a string"},
        {document(R"({"type": "Entry", )" + entry_fields + R"(, "signal_id": 5})"),
         "invalid type: integer `5`, expected a string"},
        {document(R"({"type": "Entry", "id": "e", "time": 1, "price": 1, "quantity": 1, "direction": 2147483648})"),
         "invalid value: integer `2147483648`, expected i32"},
        {document(R"({"type": "Feature", "id": "f", "name": "n", "value": null, "time": 1})"),
         "invalid type: null, expected f64"},
        {document(R"({"type": "Signal", "id": "s", "name": "n", "strength": 1, "time": 1, "features": []})"),
         "invalid type: sequence, expected a map"},
        {document(R"({"type": "Pattern", "id": "p", "label": "l", "confidence": 1, "time": 1, "features": [1]})"),
         "invalid type: integer `1`, expected a string"},
        {document("{" + exit_fields + R"(, "reason": "stopLoss"})"),
         "unknown variant `stopLoss`, expected one of `TakeProfit`, `StopLoss`, `StrategyExit`, `EndOfData`, "
         "`MaxHoldTime`"},
        {document("{" + exit_fields + R"(, "reason": {"Stop": null}})"),
         "unknown variant `Stop`, expected one of `TakeProfit`, `StopLoss`, `StrategyExit`, `EndOfData`, "
         "`MaxHoldTime`"},
        {document("{" + exit_fields + R"(, "reason": 5})"), "invalid type: integer `5`, expected string or map"},
        {document("{" + exit_fields + R"(, "reason": {}})"), "invalid value: map, expected map with a single key"},
        {document("{" + exit_fields + R"(, "reason": {"StopLoss": null, "EndOfData": null}})"),
         "invalid value: map, expected map with a single key"},
        {document("{" + exit_fields + R"(, "reason": {"StopLoss": 1}})"), "invalid type: integer `1`, expected unit"},
        {document("{" + exit_fields + R"(, "reason": {"StopLoss": {"a": 1}}})"), "invalid type: map, expected unit"},
        {document(R"(["Entry", "e", 1])"), "invalid length 2, expected struct variant Node::Entry with 6 elements"},
        {document(R"(["Exit"])"), "invalid length 0, expected struct variant Node::Exit with 6 elements"},
        {document(R"(["Signal", "s"])"), "invalid length 1, expected struct variant Node::Signal with 5 elements"},
        {document(R"(["Feature", "f"])"), "invalid length 1, expected struct variant Node::Feature with 4 elements"},
        {document(R"(["Pattern"])"), "invalid length 0, expected struct variant Node::Pattern with 5 elements"},
        {document(R"(["Metric"])"), "invalid length 0, expected struct variant Node::Metric with 5 elements"},
        {document(R"(["Feature", "f", "n", 1, 2, 3, 4])"), "invalid length 6, expected 4 elements in sequence"},
        {document(R"([5])"), "invalid type: integer `5`, expected variant identifier"},
        {document("", "5"), "invalid type: integer `5`, expected struct Edge"},
        {document("", R"({"to": "b"})"), "missing field `from`"},
        {document("", R"({"from": "a"})"), "missing field `to`"},
        {document("", R"({"from": "a", "to": "b", "to": "c"})"), "duplicate field `to`"},
        {document("", R"({"from": "a", "to": "b", "weight": "1"})"), "invalid type: string \"1\", expected f64"},
        {document("", R"(["a", "b"])"), "invalid length 2, expected struct Edge with 4 elements"},
        {document("", R"(["a", "b", null, null, 1])"), "trailing characters"},
        {document("") + " x", "trailing characters"},
        {document("") + " {}", "trailing characters"},
        {R"({"nodes": [)", "EOF while parsing a list"},
    };
    // Positions are stripped here; ErrorPositions and ErrorPositionsOfKeysAndContainers check them
    // separately.
    for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.message) << c.text;
}

TEST(GraphTraceJson, ErrorPositions) {
    // A fault in a node's fields is reported where the node closes.
    EXPECT_EQ(outcome("{\"nodes\": [{\"type\": \"Feature\", \"id\": \"f\",\n"
                      " \"name\": 1, \"value\": 1,\n \"time\": 1\n }]}"),
              "invalid type: integer `1`, expected a string at line 4 column 2");
    EXPECT_EQ(outcome("{\"nodes\": [{\n\"id\": \"e\"}]}"), "missing field `type` at line 2 column 10");
    // An unknown kind is reported at column 26, the closing quote of "Nope", and not at the node's
    // close.
    EXPECT_EQ(outcome(R"({"nodes": [{"type": "Nope"}]})"),
              "unknown variant `Nope`, expected one of `Entry`, `Exit`, `Signal`, `Feature`, `Pattern`, `Metric` at "
              "line 1 column 26");
}

// For example, nested_arrays(3) is "[[[]]]": a balanced value nested depth levels deep.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 100,000 levels of nesting under an unknown key must be skipped without any depth error. This is
// checked inside a node, before "type", inside an edge, and at the top level.
TEST(GraphTraceJson, SkippedValuesHaveNoDepthLimit) {
    const std::string feature = R"({"type": "Feature", "id": "f", "name": "n", "value": 1, "time": 1, "x": )";
    const std::string deep = nested_arrays(100'000);
    EXPECT_EQ(outcome(document(feature + deep + "}")), "ok");                       // in a node
    EXPECT_EQ(outcome(document(R"({"x": )" + deep + R"(, "type": "Feature", "id": "f", "name": "n", "value": 1,
                                   "time": 1})")), "ok");                          // before "type"
    EXPECT_EQ(outcome(document("", R"({"from": "a", "to": "b", "x": )" + deep + "}")), "ok");  // in an edge
    EXPECT_EQ(outcome(R"({"x": )" + deep + R"(, "nodes": [], "edges": [], "metadata": {}, "created_at": 1})"), "ok");
    // Unclosed, the text ends first.
    const std::string open(1'000'000, '[');
    // A million '[' with no closing brackets never ends, so the text runs out and the read fails
    // with an EOF message.
    EXPECT_EQ(fault(R"({"nodes": [{"type": "Feature", "x": )" + open), "EOF while parsing a list");
    // The positional form: a node array whose first element must name the kind.
    EXPECT_EQ(fault(open), "invalid type: sequence, expected variant identifier");
}

TEST(GraphTraceJson, SkippedStringsMayHoldUnpairedSurrogates) {
    const std::string feature = R"("type": "Feature", "id": "f", "name": "n", "value": 1, "time": 1)";
    // Lone high and low surrogate escapes inside skipped strings and skipped keys are not decoded,
    // so they do not fail the read.
    EXPECT_EQ(outcome(document("{" + feature + R"(, "x": ["\uD800", {"\uDC00": 1}]})")), "ok");
    EXPECT_EQ(outcome(document(R"({"x": "\uDBFFz", )" + feature + "}")), "ok");
    // The same holds for an unknown key inside an edge.
    EXPECT_EQ(outcome(document("", R"({"from": "a", "to": "b", "note": "\uDC00"})")), "ok");
    // Where a string is read, it must still decode: reported as a fault of the node's fields.
    EXPECT_EQ(outcome(document(R"({"type": "Feature", "id": "\uD800", "name": "n", "value": 1, "time": 1})")),
              "unexpected end of hex escape at line 1 column 82");
}

// Positions: a repeated key at its closing quote; a container where another value
// belongs just before its bracket; a fault of a node's fields where the node closes.
TEST(GraphTraceJson, ErrorPositionsOfKeysAndContainers) {
    // A repeated key is placed at its closing quote: column 21 is the quote after the second
    // nodes, even with a space before the colon. A wrong container is placed just before its
    // bracket: in {"nodes": {} column 10 is the space before '{'.
    const Row rows[] = {
        {R"({"nodes": [], "nodes" : []})", "duplicate field `nodes` at line 1 column 21"},
        {document(R"({"type": "Entry", "type": "Entry"})"), "duplicate field `type` at line 1 column 35"},
        {document("", R"({"from": "a", "to": "b", "to": "c"})"), "duplicate field `to` at line 1 column 53"},
        {R"({"nodes": {}, "edges": []})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"nodes": [], "edges": [], "metadata": []})", "invalid type: sequence, expected a map at line 1 column 39"},
        {document(R"({"type": "Feature", "id": "f", "name": "n", "value": 1, "time": 1, "id": "g"})"),
         "duplicate field `id` at line 1 column 88"},
        {document(R"({"type": "Feature", "id": [1], "name": "n", "value": 1, "time": 1})"),
         "invalid type: sequence, expected a string at line 1 column 77"},
    };
    for (const auto& row : rows) EXPECT_EQ(outcome(row.input), row.expected) << row.input;
}

// A node's members are all read before a fault of its fields is reported: a later
// fault of the text itself, or a repeated "type", comes first.
TEST(GraphTraceJson, FaultOrderWithinANode) {
    // Each row holds several faults, and the one reported is the first one met by the reading
    // order stated above the test. For example, a syntax error in time beats the earlier integer
    // id, and a repeated "type" beats it too. When "type" comes late, the id 5 fault is reported
    // rather than the repeated id.
    const Row rows[] = {
        {document(R"({"type": "Feature", "id": 5, "name": "n", "value": 1, "time": x})"), "expected value"},
        {document(R"({"type": "Feature", "id": 5, "name": "n", "value": 1, "time": 1, "type": "Metric"})"),
         "duplicate field `type`"},
        {document(R"({"type": "Feature", "id": 5, "name": [1, 2}, "value": 1, "time": 1})"), "expected `,` or `]`"},
        {document(R"({"id": 5, "name": "n", "value": 1, "time": 1, "type": "Feature", "x": [})"), "expected value"},
        {document(R"({"id": 5, "id": 6, "type": "Feature", "name": "n", "value": 1, "time": 1})"),
         "invalid type: integer `5`, expected a string"},
        {document(R"({"type": "Feature", "id": "f", "id": 6, "name": 7})"), "duplicate field `id`"},
        {document(R"(["Feature", 5, "n", 1, 2, {]])"), "key must be a string"},
        {document(R"(["Feature", "f", 5])"), "invalid type: integer `5`, expected a string"},
    };
    // fault compares messages only, since the order, not the position, is under test here.
    for (const auto& row : rows) EXPECT_EQ(fault(row.input), row.expected) << row.input;
}

// Each Signal's features are read into a map of its own: written back, they come in
// the order of a new map filled in the text's order, whatever the node before held.
TEST(GraphTraceJson, SignalFeaturesKeepTheOrderOfANewMap) {
    // Signal a gets 100 features, m0 to m99. The question is whether this leaves a trace on how
    // signal b's features are laid out.
    std::string many;
    for (int i = 0; i < 100; ++i) many += (i ? ", " : "") + ("\"m" + std::to_string(i) + "\": 1");
    const std::vector<std::string> names{"rsi",    "close", "sma_fast", "volume", "atr",         "open",
                                         "high",   "low",   "sma_slow", "total_trades", "win_rate", "bars_held",
                                         "peak_balance", "realized_pnl", "entry_price"};
    std::string few;
    // fresh is filled with b's feature names in text order, so its iteration order is the order
    // the written text must follow for b.
    std::unordered_map<std::string, double> fresh;
    for (const auto& name : names) {
        few += (few.empty() ? "" : ", ") + ("\"" + name + "\": 2");
        fresh.insert_or_assign(name, 2.0);
    }
    const auto signal = [](std::string_view id, const std::string& features) {
        return R"({"type": "Signal", "id": ")" + std::string(id) +
               R"(", "name": "s", "strength": 1, "time": 1, "features": {)" + features + "}}";
    };
    auto t = read_trace_json(document(signal("a", many) + ", " + signal("b", few)));
    ASSERT_TRUE(t) << t.error().message();
    const std::string text = write_trace_json(*t);
    const std::size_t second = text.find(R"("id": "b")");
    ASSERT_NE(second, std::string::npos);
    // The search starts at b's id, so a's keys (all with value 1.0) cannot match. Each name must
    // be found after the one before it.
    std::size_t last = second;
    for (const auto& [name, value] : fresh) {
        const std::size_t at = text.find("\"" + name + "\": 2.0", second);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

// The callback receives the text in pieces whose concatenation must equal the single-string
// result, whatever the piece size.
TEST(GraphTraceJson, PiecesJoinToTheWholeText) {
    const GraphExecutionTrace t = sample(2.0);
    const std::string whole = write_trace_json(t);
    for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{200}, std::size_t{1} << 20}) {
        std::string joined;
        std::size_t pieces = 0;
        write_trace_json(t, piece_bytes, [&](std::string&& piece) {
            joined += piece;
            ++pieces;
        });
        EXPECT_EQ(joined, whole) << piece_bytes;
        if (piece_bytes == 1) {
            // With a 1-byte threshold a piece is emitted after each node, so pieces break only at
            // node boundaries. The edges, metadata and closing part make up the last piece.
            EXPECT_EQ(pieces, t.nodes.size() + 1);  // one per node, then the rest
        }
        if (piece_bytes > whole.size()) {
            // A threshold larger than the whole text gives a single piece.
            EXPECT_EQ(pieces, 1u);
        }
    }
}

// Every proper prefix, including the empty one, must fail with an EOF message, never with a
// different fault or a success.
TEST(GraphTraceJson, EveryTruncationFails) {
    const std::string text = write_trace_json(sample(1.0));
    ASSERT_EQ(outcome(text), "ok");
    for (std::size_t n = 0; n < text.size(); ++n) {
        const std::string m = fault(std::string_view(text).substr(0, n));
        EXPECT_TRUE(m.starts_with("EOF while parsing")) << n << ": " << m;
    }
}

}  // namespace
}  // namespace vyr::graph
