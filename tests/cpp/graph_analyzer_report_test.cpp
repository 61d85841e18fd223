/*
 * Tests the pattern report and pattern explanation texts against exact expected strings.
 * format_pattern_report turns a list of matches into a head with a count, overall success rate and
 * total PnL, then one block per id prefix. generate_pattern_report builds the same text from an
 * analyzer while writing to a console stream. explain_pattern picks a body by words in the id and
 * ends with a fixed footer. The helpers build matches with an outcome, split text into lines and
 * spell out one expected group block.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "graph_analyzer/report.hpp"
#include "graph_analyzer_trades.hpp"

namespace vyr::analyzer {
namespace {

const std::string title = "🔍 TRADING PATTERN ANALYSIS REPORT\n" + std::string(50, '=') + "\n\n";
const std::string footer = "⚡ Автоматически сгенерировано VYR GraphAnalyzer";

PatternMatch pattern(std::string id, bool success, double pnl) {
    PatternMatch m;
    m.pattern_id = std::move(id);
    m.outcome = PatternOutcome{success, pnl, 0, ""};
    return m;
}

// Splits on line feeds and always keeps the tail. So n line feeds give n + 1 lines, and a text
// ending in a line feed ends with an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    lines.push_back(text.substr(at));
    return lines;
}

// The group block of a report as written for these figures.
std::string block(const std::string& key, int count, const char* rate, const char* pnl) {
    // Rate and PnL are passed as text, so each case spells out the rounded figure it expects.
    return "🎯 " + key + " Patterns:\n   Count: " + std::to_string(count) + "\n   Success Rate: " + rate +
           "%\n   Total PnL: $" + pnl + "\n\n";
}

TEST(PatternReport, NoPatternsGiveTheHeadAlone) {
    // With no patterns the head stops after the total: there are no success rate or PnL lines and
    // no blocks.
    EXPECT_EQ(format_pattern_report({}), title + "📊 Total Patterns Found: 0\n\n");
    // A temporary file is passed as the console, so the run writes nothing to the terminal. The
    // returned text must equal the formatted empty report.
    std::FILE* console = std::tmpfile();
    const auto report = generate_pattern_report(GraphAnalyzer({}), console);
    std::fclose(console);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, format_pattern_report({}));
}

TEST(PatternReport, OneBlockPerIdPrefix) {
    // Overall, 3 of 5 succeed, giving 60.0 %, and the PnL sums to 1 - 12.5 + 0.5 + 0 + 2 = -9.00.
    // The group key is the id up to its first underscore. An id with no underscore is its own key,
    // and _lead gives the empty key. Blocks follow the order in which keys first appear. Both
    // pattern_entry ids share one block at 50.0 % and 1.50.
    const std::vector<PatternMatch> patterns{pattern("pattern_entry_0_x", true, 1.0),
                                             pattern("correlation_cluster_0", false, -12.5),
                                             pattern("pattern_entry_3_x", false, 0.5), pattern("solo", true, 0.0),
                                             pattern("_lead", true, 2.0)};
    const std::string expected = title + "📊 Total Patterns Found: 5\n" + "✅ Overall Success Rate: 60.0%\n" +
                                 "💰 Total Pattern PnL: $-9.00\n\n" + block("pattern", 2, "50.0", "1.50") +
                                 block("correlation", 1, "0.0", "-12.50") + block("solo", 1, "100.0", "0.00") +
                                 block("", 1, "100.0", "2.00");
    EXPECT_EQ(format_pattern_report(patterns), expected);
}

TEST(PatternReport, FiguresRoundToTheNearestTiesToEven) {
    // Two of three: 66.666...% to 66.7; 0.125 and 0.375 are exact binary ties.
    const std::vector<PatternMatch> thirds{pattern("a", true, 0.125), pattern("a", true, 0.0),
                                           pattern("a", false, 0.0)};
    const std::string report = format_pattern_report(thirds);
    EXPECT_NE(report.find("✅ Overall Success Rate: 66.7%\n"), std::string::npos) << report;
    EXPECT_NE(report.find("💰 Total Pattern PnL: $0.12\n"), std::string::npos) << report;
    EXPECT_NE(report.find(block("a", 3, "66.7", "0.12")), std::string::npos) << report;
    // 0.375 rounds up to 0.38 while 0.125 rounds down to 0.12. Only ties-to-even gives both;
    // truncation or rounding half up would fail one of the two.
    const std::vector<PatternMatch> tie{pattern("b", true, 0.375)};
    EXPECT_NE(format_pattern_report(tie).find("$0.38\n"), std::string::npos);
}

TEST(PatternReport, PatternsWithoutOutcomeCountAsFailures) {
    // A match without an outcome adds a failure and no PnL, so 1 of 2 is 50.0 % and the total is
    // 3.00.
    PatternMatch bare;
    bare.pattern_id = "x_1";
    const std::vector<PatternMatch> patterns{bare, pattern("x_2", true, 3.0)};
    EXPECT_NE(format_pattern_report(patterns).find(block("x", 2, "50.0", "3.00")), std::string::npos);
}

TEST(PatternExplanation, BodyChosenByWordsOfTheId) {
    // Each case pins the body's title and length. Matching is case-sensitive: low_confidence falls
    // to the generic body. Suffixes such as SL Hit or TP Hit add lines to some bodies but not to
    // the Short one.
    struct Case {
        const char* id;
        const char* title;       // first line of the body
        std::size_t body_lines;  // lines before the footer's two line feeds
    };
    for (const Case& c : {
             Case{"Low_Confidence", "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 13},
             Case{"Low_Confidence SL Hit", "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 17},
             Case{"Low_Vol_Regime", "😴 РЕЖИМ НИЗКОЙ ВОЛАТИЛЬНОСТИ", 17},
             Case{"High_Vol_Regime → Profitable_Trade", "🌪️  РЕЖИМ ВЫСОКОЙ ВОЛАТИЛЬНОСТИ", 17},
             Case{"High_Confidence", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 3},
             Case{"High_Confidence_Long", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 13},
             Case{"High_Confidence_Long_TP Hit", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 17},
             Case{"High_Confidence_Short", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 12},
             Case{"High_Confidence_Short_TP Hit", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 12},
             Case{"LossToWin", "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА", 17},
             Case{"LossToWin_2", "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА", 17},
             Case{"correlation_cluster_4", "🕸️  КЛАСТЕР СВЯЗАННЫХ СДЕЛОК", 17},
             Case{"WinningStreak", "🔥 СЕРИЯ ПРИБЫЛЬНЫХ СДЕЛОК", 17},
             Case{"correlation_4", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
             Case{"low_confidence", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
             Case{"Low_Vol", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
             Case{"LossToWin → Profitable_Trade", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
             Case{"pattern_entry_3_High_Confidence_Long__to__TP_Hit", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
             Case{"", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА", 19},
         }) {
        const std::string text = explain_pattern(c.id);
        const auto lines = lines_of(text);
        // The body lines, the two empty lines from the footer's line feeds and the footer itself
        // make body_lines + 3.
        ASSERT_EQ(lines.size(), c.body_lines + 3) << c.id;
        EXPECT_EQ(lines.front(), c.title) << c.id;
        EXPECT_EQ(lines[1], std::string(40, '=')) << c.id;
        EXPECT_EQ(lines[c.body_lines], "") << c.id;
        EXPECT_EQ(lines[c.body_lines + 1], "") << c.id;
        EXPECT_EQ(lines.back(), footer) << c.id;
    }
}

TEST(PatternExplanation, BlocksOfTheHighConfidenceBody) {
    // An id naming both Long and Short gets the long block only.
    const auto long_tp = explain_pattern("High_Confidence_Long_Short_TP Hit");
    EXPECT_NE(long_tp.find("📈 Что происходит:"), std::string::npos);
    EXPECT_NE(long_tp.find("🎯 Результат:"), std::string::npos);
    EXPECT_EQ(long_tp.find("📉 Что происходит:"), std::string::npos);
    const auto low_sl = explain_pattern("Low_Confidence_SL Hit");
    EXPECT_NE(low_sl.find("💥 Результат:\n   • Stop Loss был активирован"), std::string::npos);
    EXPECT_NE(explain_pattern("LossToWin").find("📉➡️📈 Паттерн:\n"), std::string::npos);
}

TEST(PatternExplanation, GenericBodyShowsTheId) {
    // The id is shown verbatim on the fourth line, with quotes and tabs left unescaped.
    for (const std::string id : {"pattern_entry_7_Long", "", "id with \"quotes\"\tand tab"}) {
        const auto lines = lines_of(explain_pattern(id));
        EXPECT_EQ(lines[3], "📋 Идентификатор паттерна: " + id);
        EXPECT_EQ(lines[6], "   • Это паттерн обнаружен ML системой анализа");
    }
}

}  // namespace
}  // namespace vyr::analyzer
