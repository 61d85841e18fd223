/*
 * Tests the condition parser and evaluator. parse_condition turns text into a ConditionExpr whose
 * flat node list puts operands before their operation. evaluate_condition and
 * evaluate_condition_value compute that list against a ConditionVariables map, and ConditionError
 * carries a kind with a message form and a debug form. The helpers render, parsed and truth reduce
 * every outcome to one string, so each test is a table of input text and expected text. The tests
 * cover syntax errors, precedence and grouping, which words count as numbers, NaN and infinity in
 * comparisons, very deep input and the escaping in debug text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "graph_backtester/conditions.hpp"

namespace vyr::graph {
namespace {

// Maps each operator to the symbol render prints. The "?" after the switch is reached only for a
// value outside the listed enumerators.
constexpr std::string_view op_text(ConditionOp op) {
    switch (op) {
        case ConditionOp::Greater: return ">";
        case ConditionOp::Less: return "<";
        case ConditionOp::GreaterEqual: return ">=";
        case ConditionOp::LessEqual: return "<=";
        case ConditionOp::Equal: return "==";
        case ConditionOp::NotEqual: return "!=";
        case ConditionOp::And: return "&&";
        case ConditionOp::Or: return "||";
    }
    return "?";
}

// The tree as text: operations in parentheses, groups in brackets, numbers with a '#'.
std::string render(const ConditionExpr& expr) {
    // Rebuilds the text with a string stack. A Variable or Number pushes one entry, an Operation
    // pops the right operand and rewrites the left in place, and a Group wraps the top entry. For
    // a > 1 the stack goes [a], then [a, #1], then [(a > #1)].
    std::vector<std::string> stack;
    for (const auto& node : expr.nodes()) {
        switch (node.kind) {
            case ConditionExpr::Kind::Variable: stack.push_back(node.name); break;
            case ConditionExpr::Kind::Number: {
                std::ostringstream out;
                out << '#' << node.number;
                stack.push_back(out.str());
                break;
            }
            case ConditionExpr::Kind::Operation: {
                // The right operand is taken first because it was pushed last.
                std::string right = std::move(stack.back());
                stack.pop_back();
                std::string& left = stack.back();
                left = std::string("(").append(left).append(" ").append(op_text(node.op)).append(" ");
                left.append(right).append(")");
                break;
            }
            // Keeping groups as brackets makes redundant parentheses visible, so ((a)) renders as
            // [[a]] and not as a.
            case ConditionExpr::Kind::Group: stack.back() = std::string("[") + stack.back() + "]"; break;
        }
    }
    // A well-formed list leaves exactly one entry. This is an expectation rather than an
    // assertion, so render still returns text when it fails.
    EXPECT_EQ(stack.size(), 1u);
    return stack.empty() ? "" : stack.back();
}

std::string parsed(std::string_view text) {
    auto expr = parse_condition(text);
    // Success gives the rendered tree and failure gives the error's message, so both compare
    // against one expected string.
    return expr ? render(*expr) : expr.error().message();
}

// "true", "false" or the error's debug form.
std::string truth(std::string_view text, const ConditionVariables& variables) {
    auto expr = parse_condition(text);
    if (!expr) return expr.error().message();
    auto result = evaluate_condition(*expr, variables);
    // Evaluation errors compare in debug form, such as UnknownFeature("c"), while parse errors use
    // the message form.
    if (!result) return result.error().debug();
    return *result ? "true" : "false";
}

TEST(GraphConditions, SyntaxErrors) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Operator characters are read greedily. In a === b the first two make '==' and the third
    // stands alone, <== reads as '<=' then a lone '=', and ||| leaves a lone '|'. Input of only
    // whitespace counts as empty.
    const Case cases[] = {
        {"", "Invalid syntax: Empty expression"},
        {" \t\n ", "Invalid syntax: Empty expression"},
        {"a=>b", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a === b", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a <== b", "Invalid syntax: Single '=' not supported, use '=='"},
        {"a!b", "Invalid syntax: Single '!' not supported"},
        {"a & b", "Invalid syntax: Single '&' not supported, use '&&'"},
        {"a | b", "Invalid syntax: Single '|' not supported, use '||'"},
        {"a ||| b", "Invalid syntax: Single '|' not supported, use '||'"},
        {"(a > 1", "Invalid syntax: Missing closing parenthesis"},
        {"a >", "Invalid syntax: Unexpected end of expression"},
        {"(", "Invalid syntax: Unexpected end of expression"},
        {"a > 1 &&", "Invalid syntax: Unexpected end of expression"},
        {"a > 1 ||", "Invalid syntax: Unexpected end of expression"},
        // Tokenizing ends before parsing starts: the lone '=' wins over the open parenthesis.
        {"(a > 1 = 2", "Invalid syntax: Single '=' not supported, use '=='"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.message) << c.text;
}

TEST(GraphConditions, TreeShape) {
    struct Case {
        std::string_view text;
        std::string_view tree;
    };
    // A comparison binds tighter than '&&', which binds tighter than '||', and both logical
    // operators chain to the left. A '-' inside or in front of a word stays part of that word, so
    // a-b and -x are variable names.
    const Case cases[] = {
        {"a>=b", "(a >= b)"},
        {"a >= b", "(a >= b)"},
        {"a\t<\nb", "(a < b)"},
        {"a > 1 && b < 2 || c == 3", "(((a > #1) && (b < #2)) || (c == #3))"},
        {"a || b && c", "(a || (b && c))"},
        {"a || b || c", "((a || b) || c)"},
        {"a && b && c", "((a && b) && c)"},
        {"(a || b) && c", "([(a || b)] && c)"},
        {"((a))", "[[a]]"},
        {"(a > 1) == (b > 1)", "([(a > #1)] == [(b > #1)])"},
        // No arithmetic: these are words.
        {"a-b > -x", "(a-b > -x)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// A condition is used whole: a token after the complete expression, or an operator
// where an operand must stand, is refused. The comment gives what each once read as.
TEST(GraphConditions, UsedWhole) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The reported token is the first one the parser could not use. Operator tokens are never
    // taken as names, and an empty group reports its ')'.
    const Case cases[] = {
        {"unrealized_pnl > 3 * atr_14", "Invalid syntax: Unexpected token '*'"},  // unrealized_pnl > 3
        {"a > b > c", "Invalid syntax: Unexpected token '>'"},                    // a > b
        {"&& close", "Invalid syntax: Unexpected token '&&'"},                    // a variable named &&
        {"a > 1 )", "Invalid syntax: Unexpected token ')'"},                      // a > 1
        {"a > 1 b", "Invalid syntax: Unexpected token 'b'"},                      // a > 1
        {"(a > 0) + 1", "Invalid syntax: Unexpected token '+'"},                  // [(a > 0)]
        {"a > 1 (b)", "Invalid syntax: Unexpected token '('"},                    // a > 1
        {"a > )", "Invalid syntax: Unexpected token ')'"},                        // a compared with a variable )
        {"&& == 1", "Invalid syntax: Unexpected token '&&'"},                     // a variable && compared with 1
        {"a || || b", "Invalid syntax: Unexpected token '||'"},                   // a || a variable named ||
        {"a < <= b", "Invalid syntax: Unexpected token '<='"},                    // a < a variable named <=
        {"(a > &&)", "Invalid syntax: Unexpected token '&&'"},                    // [a > a variable named &&]
        {"()", "Invalid syntax: Unexpected token ')'"},                           // Missing closing parenthesis
        // Inside a group, a stray token still reports the unclosed group.
        {"(a > 1 b)", "Invalid syntax: Missing closing parenthesis"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.message) << c.text;
}

TEST(GraphConditions, NumbersAndNames) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view word;
        double value;
    };
    // Number words take an optional sign, a leading or trailing point, an exponent, and inf or
    // infinity in any case. Values beyond the range round to ±infinity or to 0, and the smallest
    // subnormal 4.9e-324 is kept.
    const Case numbers[] = {
        {"1e3", 1e3},   {".5", 0.5},     {"5.", 5.0},      {"-2", -2.0},     {"+inf", inf},
        {"-INF", -inf}, {"Infinity", inf}, {"1E+2", 100.0}, {"0.1", 0.1},     {"1e400", inf},
        {"-1e400", -inf}, {"1e-400", 0.0}, {"00012.500", 12.5}, {"4.9e-324", 4.9e-324},
    };
    for (const auto& c : numbers) {
        auto expr = parse_condition(c.word);
        ASSERT_TRUE(expr) << c.word;
        ASSERT_EQ(expr->nodes().size(), 1u);
        EXPECT_EQ(expr->nodes()[0].kind, ConditionExpr::Kind::Number) << c.word;
        // Equality is exact here because both sides come from the same decimal text.
        EXPECT_EQ(expr->nodes()[0].number, c.value) << c.word;
    }
    // NaN parses as a number in any case and with a sign. Only isnan is checked, since NaN never
    // equals itself.
    for (std::string_view word : {"NaN", "-nan", "nAn"}) {
        auto expr = parse_condition(word);
        ASSERT_TRUE(expr);
        EXPECT_TRUE(std::isnan(expr->nodes()[0].number)) << word;
    }
    // A word that is not a complete number becomes a variable named by the whole word, not an
    // error. This covers an exponent without digits, hex, digit separators, units, trailing
    // letters, a doubled sign and a second point.
    for (std::string_view word : {"1e", "e5", "0x10", "1_000", "1,000", ".", "5min", "nan1", "inf5", "+", "--1",
                                  "1e+", "1.2.3"}) {
        auto expr = parse_condition(word);
        ASSERT_TRUE(expr) << word;
        EXPECT_EQ(expr->nodes()[0].kind, ConditionExpr::Kind::Variable) << word;
        EXPECT_EQ(expr->nodes()[0].name, word);
    }
}

TEST(GraphConditions, EvaluationRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // x is NaN and big is +infinity, so the cases below show how comparisons and truth treat them.
    const ConditionVariables vars{{"x", nan}, {"a", 1.0}, {"b", 2.0}, {"zero", 0.0}, {"big", inf}};
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // Every comparison with NaN is false, != included, yet NaN alone counts as true, so a bare
    // value is true when nonzero. 0 and −0 are false. big == big and big != big are both false.
    // Names are case sensitive, so A is unknown although a is set.
    const Case cases[] = {
        {"x > 0", "false"},      {"x < 0", "false"},       {"x == x", "false"},     {"x != 1", "false"},
        {"x", "true"},           {"x && 1", "true"},       {"x || 0", "true"},      {"1", "true"},
        {"0", "false"},          {"-0", "false"},          {"zero", "false"},       {"(a)", "true"},
        {"a < b", "true"},       {"a >= 1 && b <= 2", "true"}, {"a != b", "true"}, {"a == 1", "true"},
        {"big == big", "false"}, {"big != big", "false"},  {"big > 1e308", "true"},
        {"(a > 0) == (b > 0)", "true"}, {"(a > 5) == (b > 0)", "false"},
        // Both sides are always evaluated: left errors first.
        {"a > 0 || c > 0", "UnknownFeature(\"c\")"},
        {"d > 0 || c > 0", "UnknownFeature(\"d\")"},
        {"zero > 0 && c > 0", "UnknownFeature(\"c\")"},
        // A carriage return belongs to the word it follows.
        {"a > 1\r", "UnknownFeature(\"1\\r\")"},
        {"A > 0", "UnknownFeature(\"A\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(truth(c.text, vars), c.result) << c.text;
}

TEST(GraphConditions, EqualityToleranceIsAbsolute) {
    const double below_one = 0.5;
    const double at_one = 1.0;
    const ConditionVariables vars{{"p", below_one},
                                  {"q", std::nextafter(below_one, 1.0)},
                                  {"r", at_one},
                                  {"s", std::nextafter(at_one, 2.0)}};
    // 0.5 and the next double up differ by 2^-53 ≈ 1.1e-16 and count as equal. 1.0 and its next
    // double differ by 2^-52 ≈ 2.2e-16 and count as unequal. So the tolerance is a fixed value
    // between those gaps, not one scaled by magnitude.
    EXPECT_EQ(truth("p == q", vars), "true");
    EXPECT_EQ(truth("p != q", vars), "false");
    EXPECT_EQ(truth("r == s", vars), "false");
    EXPECT_EQ(truth("r != s", vars), "true");
}

TEST(GraphConditions, ValueOfComparisonsAndLogic) {
    const ConditionVariables vars{{"a", 3.0}};
    // The value form gives 1.0 or 0.0 for comparisons and logic, and the operand's own value for a
    // bare variable or a group. The lambda dereferences unchecked, so every text here must
    // evaluate.
    const auto value = [&](std::string_view text) {
        auto expr = parse_condition(text);
        EXPECT_TRUE(expr);
        return *evaluate_condition_value(*expr, vars);
    };
    EXPECT_EQ(value("a > 1"), 1.0);
    EXPECT_EQ(value("a < 1"), 0.0);
    EXPECT_EQ(value("a || 0"), 1.0);
    EXPECT_EQ(value("a"), 3.0);
    EXPECT_EQ(value("((a))"), 3.0);
}

// Nesting and long chains are parsed and evaluated without recursion.
TEST(GraphConditions, DeepInputDoesNotRecurse) {
    // The depth is large enough that per-level recursion in the parser or evaluator would risk
    // running out of stack.
    constexpr std::size_t depth = 200'000;
    const std::string nested = std::string(depth, '(') + "a" + std::string(depth, ')');
    const ConditionVariables vars{{"a", 2.0}};
    auto expr = parse_condition(nested);
    ASSERT_TRUE(expr);
    // One Variable plus one Group node per pair of parentheses gives depth + 1 nodes.
    EXPECT_EQ(expr->nodes().size(), depth + 1);
    EXPECT_EQ(*evaluate_condition_value(*expr, vars), 2.0);

    // Unbalanced input at this depth must still give its error: opens alone end early, and opens
    // before a variable lack their closing parentheses.
    EXPECT_EQ(parsed(std::string(depth, '(')), "Invalid syntax: Unexpected end of expression");
    EXPECT_EQ(parsed(std::string(depth, '(') + "a"), "Invalid syntax: Missing closing parenthesis");

    std::string chain = "a > 1";
    // This builds a left-leaning chain of 200,001 comparisons joined by '||'.
    for (std::size_t i = 0; i < depth; ++i) chain += " || a < 0";
    auto long_chain = parse_condition(chain);
    ASSERT_TRUE(long_chain);
    EXPECT_EQ(*evaluate_condition(*long_chain, vars), true);

    // Right-nested groups need a deep value stack.
    std::string right;
    for (std::size_t i = 0; i < depth; ++i) right += "a == (";
    right += std::string("a") + std::string(depth, ')');
    auto right_nested = parse_condition(right);
    ASSERT_TRUE(right_nested);
    // Each "a == (" leaves an a waiting for its right side. So 200,000 of them plus the innermost
    // a need a value stack of depth + 1.
    EXPECT_EQ(right_nested->stack_depth(), depth + 1);
    EXPECT_TRUE(evaluate_condition_value(*right_nested, vars).has_value());
}

TEST(GraphConditions, ErrorForms) {
    using Kind = ConditionError::Kind;
    struct Case {
        ConditionError error;
        std::string_view message;
        std::string_view debug;
    };
    const Case cases[] = {
        {{Kind::InvalidSyntax, "Empty expression"}, "Invalid syntax: Empty expression",
         "InvalidSyntax(\"Empty expression\")"},
        {{Kind::UnknownFeature, "rsi"}, "Unknown feature: rsi", "UnknownFeature(\"rsi\")"},
        {{Kind::InvalidOperator, "=>"}, "Invalid operator: =>", "InvalidOperator(\"=>\")"},
        {{Kind::InvalidNumber, "1e"}, "Invalid number: 1e", "InvalidNumber(\"1e\")"},
        {{Kind::UnknownFeature, "q\"b\\s\tt\r\n"}, "Unknown feature: q\"b\\s\tt\r\n",
         R"(UnknownFeature("q\"b\\s\tt\r\n"))"},
        {{Kind::UnknownFeature, std::string("n\0x", 3)}, std::string_view("Unknown feature: n\0x", 20),
         R"(UnknownFeature("n\0x"))"},
        {{Kind::UnknownFeature, "\x7f\x01"}, "Unknown feature: \x7f\x01", R"(UnknownFeature("\u{7f}\u{1}"))"},
        {{Kind::UnknownFeature, "é\xc2\xa0\xe2\x80\x8b→"}, "Unknown feature: é\xc2\xa0\xe2\x80\x8b→",
         R"(UnknownFeature("é\u{a0}\u{200b}→"))"},
        {{Kind::UnknownFeature, "a\xff"}, "Unknown feature: a\xff", R"(UnknownFeature("a\u{fffd}"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace vyr::graph
