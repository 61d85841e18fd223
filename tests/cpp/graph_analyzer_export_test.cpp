/*
 * Tests the JSON export of a trade graph: the exact text for an empty graph and for one trade, the
 * text of each edge kind, number formatting, and agreement with a reference writer for random
 * trades. Keys are sorted at every level, and nesting is indented by two spaces. The export can
 * also be measured and written as a sequence of pieces handed to a callback, and both must agree
 * with the whole text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "graph_analyzer/export.hpp"
#include "graph_analyzer_reference.hpp"
#include "graph_analyzer_trades.hpp"

namespace vyr::analyzer {
namespace {

using testing::make_trades;
using testing::trades_at;

// Even with no trades, metadata carries all three counts, and empty arrays print as [].
TEST(GraphExport, EmptyGraph) {
    EXPECT_EQ(export_graph(GraphAnalyzer({})),
              "{\n"
              "  \"edges\": [],\n"
              "  \"metadata\": {\n"
              "    \"edge_count\": 0,\n"
              "    \"feature_count\": 0,\n"
              "    \"node_count\": 0\n"
              "  },\n"
              "  \"nodes\": []\n"
              "}");
}

// Each node and edge kind is written as an object keyed by the kind's name. The duration 3600 is
// 4600 - 1000. Whole numbers keep a trailing .0, as in 100.0 and 1.0.
TEST(GraphExport, OneTradeWithSortedKeysAtEveryLevel) {
    const GraphAnalyzer g(make_trades({{1000, 4600, 100.0, 110.0, 9.5, ExitReason::TakeProfit, "long", 2.0}}));
    EXPECT_EQ(export_graph(g),
              R"({
  "edges": [
    {
      "edge_type": {
        "Temporal": {
          "duration": 3600,
          "weight": 1.0
        }
      },
      "from": "entry_0",
      "metadata": {},
      "to": "exit_0",
      "weight": 1.0
    }
  ],
  "metadata": {
    "edge_count": 1,
    "feature_count": 0,
    "node_count": 2
  },
  "nodes": [
    {
      "id": "entry_0",
      "metadata": {},
      "node_type": {
        "Entry": {
          "features": {},
          "price": 100.0,
          "signal_strength": 1.0,
          "timestamp": 1000,
          "volume": 2.0
        }
      },
      "timestamp": 1000
    },
    {
      "id": "exit_0",
      "metadata": {},
      "node_type": {
        "Exit": {
          "duration": 3600,
          "exit_reason": "TakeProfit",
          "features": {},
          "pnl": 9.5,
          "price": 110.0,
          "timestamp": 4600
        }
      },
      "timestamp": 4600
    }
  ]
})");
}

TEST(GraphExport, PatternAndCorrelationKinds) {
    // Two close prices with the default exit reason give a same-reason pattern edge between the
    // exits, a correlation edge between the entries, and a consecutive edge labelled WinToLoss,
    // since the first trade wins and the second loses.
    const std::string text = export_graph(GraphAnalyzer(trades_at({100, 101}, {1, -1})));
    EXPECT_NE(text.find(R"("Pattern": {
          "pattern_type": "SameExitReason_Signal",
          "probability": 0.8
        })"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("Correlation": {
          "correlation": 0.75,
          "significance": 0.9
        })"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("pattern_type": "WinToLoss")"), std::string::npos);
}

TEST(GraphExport, NumbersAndFeatureCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Extreme values: a NaN pnl, a very large and a very small price, a negative-zero volume and a
    // negative entry time.
    GraphAnalyzer g(make_trades({{-5, 3, 1e16, 2.5e-7, nan, ExitReason::StopLoss, "short", -0.0}}));
    g.register_feature("a", {1.0});
    g.register_feature("b", {});
    g.register_feature("a", {});
    const std::string text = export_graph(g);
    // NaN has no JSON number form, so it is written as null.
    EXPECT_NE(text.find("\"pnl\": null,"), std::string::npos) << text;
    // Large and small magnitudes use the shortest exponent form: 1e16 and 2.5e-7.
    EXPECT_NE(text.find("\"price\": 1e16,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"price\": 2.5e-7,"), std::string::npos) << text;
    // Negative zero keeps its sign in the text.
    EXPECT_NE(text.find("\"volume\": -0.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"timestamp\": -5\n"), std::string::npos) << text;
    // The duration is 3 - (-5) = 8.
    EXPECT_NE(text.find("\"duration\": 8,"), std::string::npos) << text;
    // Registering "a" a second time replaces it, so the count is two, with "b" counted though its
    // list is empty.
    EXPECT_NE(text.find("\"feature_count\": 2,"), std::string::npos) << text;
    // A second export of the same graph gives identical text.
    EXPECT_EQ(export_graph(g), text);
}

TEST(GraphExport, SameTextAsTheStoredGraphWrittenInOneGo) {
    // 150 trades write several hundred kilobytes.
    for (const std::size_t n : {0, 1, 3, 40, 150}) {
        const auto trades = testing::random_trades(n + 7, n);
        GraphAnalyzer g(trades);
        // One registered feature makes the feature_count in metadata nonzero.
        g.register_feature("f", {1.0});
        const std::string text = export_graph(g);
        EXPECT_EQ(text, testing::reference_export(testing::reference_graph(trades), 1)) << n;
        // The measured size must equal the length of the built text, and random trades must give
        // pure ASCII.
        const ExportExtent extent = measure_graph_export(g);
        EXPECT_EQ(extent.size, text.size()) << n;
        EXPECT_TRUE(extent.ascii) << n;
        // The pieces join to the text, each of bounded size however long the text.
        std::size_t largest = 0;
        std::string joined;
        write_graph_export(g, [&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            joined += piece;
        });
        EXPECT_EQ(joined, text) << n;
        // No piece may exceed 1 << 17 bytes (128 KiB), so large graphs arrive in bounded chunks
        // rather than as one string.
        EXPECT_LE(largest, std::size_t{1} << 17) << n;
    }
}

}  // namespace
}  // namespace vyr::analyzer
