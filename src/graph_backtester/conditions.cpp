/*
 * Parses condition text into a flat postfix ConditionExpr and evaluates it against named values.
 * tokenize first turns the whole text into views of words and operators. parse_condition then
 * applies the precedence of || over && over comparisons over operands, using an explicit stack of
 * Level records instead of recursion. It emits leaves and operations in postfix order and records
 * how many values an evaluation holds at once. Evaluation passes a map lookup to
 * evaluate_condition_value_with, and apply reduces each operation to 1.0 or 0.0.
 */
#include "graph_backtester/conditions.hpp"

#include <algorithm>

#include "graph_backtester/debug_literal.hpp"
#include "graph_backtester/float_literal.hpp"

namespace vyr::graph {
namespace {

// Equal and NotEqual use this as an absolute bound, so 0.1 + 0.2 == 0.3 holds (difference about
// 5.6e-17). From magnitude 2 upward adjacent doubles are at least twice this apart, so only
// identical values compare equal there.
constexpr double machine_epsilon = 2.220446049250313e-16;

ConditionError syntax(std::string text) { return {ConditionError::Kind::InvalidSyntax, std::move(text)}; }

ConditionError unexpected_token(std::string_view token) {
    std::string text = "Unexpected token '";
    text += token;
    text += '\'';
    return syntax(std::move(text));
}

// A token is an operator exactly when its first character is one of these, so words never contain
// them; parse_condition uses the same test to reject an operator where an operand must stand.
bool is_operator_char(char c) noexcept {
    switch (c) {
        case '(': case ')': case '<': case '>': case '=': case '!': case '&': case '|': return true;
        default: return false;
    }
}

// Splits the text into words and operator tokens, views into the text.
std::expected<std::vector<std::string_view>, ConditionError> tokenize(std::string_view text) {
    // Words are runs of characters that are neither space, tab, newline nor operator characters,
    // so "a>=1&&b" gives "a", ">=", "1", "&&", "b"; a carriage return is not a separator and stays
    // inside a word.
    std::vector<std::string_view> tokens;
    std::size_t word_start = 0;
    std::size_t word_length = 0;
    const auto end_word = [&] {
        if (word_length > 0) tokens.push_back(text.substr(word_start, word_length));
        word_length = 0;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            end_word();
            ++i;
            continue;
        }
        if (!is_operator_char(c)) {
            if (word_length == 0) word_start = i;
            ++word_length;
            ++i;
            continue;
        }
        end_word();
        // At the end of the text next is '\0', which matches none of the second characters, so a
        // trailing "=", "!", "&" or "|" is a syntax error and a trailing "<" or ">" is a one-byte
        // token.
        const bool next_is = i + 1 < text.size();
        const char next = next_is ? text[i + 1] : '\0';
        std::size_t length = 1;
        switch (c) {
            case '(': case ')': break;
            // Only an adjacent "=" joins: "< =" gives "<" and then a lone "=", which fails at the
            // '=' case.
            case '<': case '>': length = next == '=' ? 2 : 1; break;
            case '=':
                if (next != '=') return std::unexpected(syntax("Single '=' not supported, use '=='"));
                length = 2;
                break;
            case '!':
                if (next != '=') return std::unexpected(syntax("Single '!' not supported"));
                length = 2;
                break;
            case '&':
                if (next != '&') return std::unexpected(syntax("Single '&' not supported, use '&&'"));
                length = 2;
                break;
            case '|':
                if (next != '|') return std::unexpected(syntax("Single '|' not supported, use '||'"));
                length = 2;
                break;
            default: break;
        }
        tokens.push_back(text.substr(i, length));
        i += length;
    }
    end_word();
    // Text that is empty or only separators stops here, so the parser always receives at least one
    // token.
    if (tokens.empty()) return std::unexpected(syntax("Empty expression"));
    return tokens;
}

// Gives nothing for "&&", "||", parentheses and words; the parse loop then tests the same token as
// a logical operator or a closing parenthesis.
std::optional<ConditionOp> comparison_op(std::string_view token) noexcept {
    if (token == ">") return ConditionOp::Greater;
    if (token == "<") return ConditionOp::Less;
    if (token == ">=") return ConditionOp::GreaterEqual;
    if (token == "<=") return ConditionOp::LessEqual;
    if (token == "==") return ConditionOp::Equal;
    if (token == "!=") return ConditionOp::NotEqual;
    return std::nullopt;
}

// One parenthesised level (or the whole text) of the descent or -> and -> comparison -> primary,
// kept on an explicit stack instead of the call stack.
struct Level {
    bool or_pending = false;   // "||" consumed: the next and-chain joins the left side
    bool and_pending = false;  // "&&" consumed: the next comparison joins the left side
    // Set once a comparison operator has been consumed; comparison holds that operator until its
    // right operand is complete.
    bool comparison_pending = false;
    ConditionOp comparison = ConditionOp::Greater;
};

}  // namespace

std::string ConditionError::message() const {
    switch (kind) {
        case Kind::InvalidSyntax: return "Invalid syntax: " + text;
        case Kind::UnknownFeature: return "Unknown feature: " + text;
        case Kind::InvalidOperator: return "Invalid operator: " + text;
        case Kind::InvalidNumber: return "Invalid number: " + text;
    }
    // Reached only if kind holds a value outside the four listed.
    return text;
}

std::string ConditionError::debug() const {
    switch (kind) {
        case Kind::InvalidSyntax: return debug_variant("InvalidSyntax", text);
        case Kind::UnknownFeature: return debug_variant("UnknownFeature", text);
        case Kind::InvalidOperator: return debug_variant("InvalidOperator", text);
        case Kind::InvalidNumber: return debug_variant("InvalidNumber", text);
    }
    return text;
}

std::expected<ConditionExpr, ConditionError> parse_condition(std::string_view text) {
    auto tokenized = tokenize(text);
    if (!tokenized) return std::unexpected(std::move(tokenized.error()));
    const std::vector<std::string_view>& tokens = *tokenized;
    const std::size_t n = tokens.size();

    ConditionExpr expr;
    // depth is the number of values the evaluator would hold after the nodes emitted so far: a
    // leaf adds one, an operation takes two and leaves one. For "a > 1 && b < 2" the nodes a 1 > b
    // 2 < && give depths 1 2 1 2 3 2 1, so stack_depth_ becomes 3.
    std::size_t depth = 0;
    const auto emit_leaf = [&](std::string_view token) {
        ConditionExpr::Node node;
        // A token that parse_float_literal accepts is a number; any other token becomes a variable
        // name, and only evaluation reports a name it cannot find.
        if (const auto number = parse_float_literal(token)) {
            node.kind = ConditionExpr::Kind::Number;
            node.number = *number;
        } else {
            node.kind = ConditionExpr::Kind::Variable;
            node.name = std::string(token);
        }
        expr.nodes_.push_back(std::move(node));
        expr.stack_depth_ = std::max(expr.stack_depth_, ++depth);
    };
    const auto emit_operation = [&](ConditionOp op) {
        ConditionExpr::Node node;
        node.kind = ConditionExpr::Kind::Operation;
        node.op = op;
        expr.nodes_.push_back(std::move(node));
        --depth;
    };
    // A Group node changes no depth and the evaluator skips it; it only marks where a
    // parenthesised part ended.
    const auto emit_group = [&] {
        ConditionExpr::Node node;
        node.kind = ConditionExpr::Kind::Group;
        expr.nodes_.push_back(std::move(node));
    };

    // The outer level is always present; each "(" pushes a level and each matched ")" pops one.
    // Each turn of the outer loop reads one operand, then the inner loop consumes the operators
    // that follow it.
    std::vector<Level> levels(1);
    std::size_t pos = 0;
    for (;;) {
        // An operand is needed: a group opens a level, a word is a leaf.
        if (pos == n) return std::unexpected(syntax("Unexpected end of expression"));
        const std::string_view token = tokens[pos++];
        if (token == "(") {
            levels.emplace_back();
            continue;
        }
        // Catches an operator where an operand is needed, such as the ")" in "()", a leading "&&"
        // or the second ">" in "a > > 1".
        if (is_operator_char(token.front())) return std::unexpected(unexpected_token(token));
        emit_leaf(token);

        // A primary is complete: close what it completes, up through finished groups.
        bool need_operand = false;
        // Pending operations close from tightest to loosest, which gives the precedence. For "a ||
        // b && c" the order is: a, "||" pending, b, "&&" pending, c, emit &&, emit ||, giving a b
        // c && ||.
        while (!need_operand) {
            Level& level = levels.back();
            // Once a pending comparison is closed, the else skips the comparison test, so in "a <
            // b < c" the second "<" reaches the outer check and is reported as an unexpected
            // token.
            if (level.comparison_pending) {
                level.comparison_pending = false;
                emit_operation(level.comparison);
            } else if (pos < n) {
                if (const auto op = comparison_op(tokens[pos])) {
                    ++pos;
                    level.comparison_pending = true;
                    level.comparison = *op;
                    need_operand = true;
                    continue;
                }
            }
            // The pending "&&" is emitted before the next "&&" is looked for, so "a && b && c"
            // folds to the left as a b && c &&; "||" works the same way below.
            if (level.and_pending) {
                level.and_pending = false;
                emit_operation(ConditionOp::And);
            }
            if (pos < n && tokens[pos] == "&&") {
                ++pos;
                level.and_pending = true;
                need_operand = true;
                continue;
            }
            if (level.or_pending) {
                level.or_pending = false;
                emit_operation(ConditionOp::Or);
            }
            if (pos < n && tokens[pos] == "||") {
                ++pos;
                level.or_pending = true;
                need_operand = true;
                continue;
            }
            // At the outer level with nothing pending, any token left, such as an extra ")", is an
            // error.
            if (levels.size() == 1) {
                if (pos < n) return std::unexpected(unexpected_token(tokens[pos]));  // the condition must be used whole
                return expr;
            }
            // Inside a group, the only token that may follow a finished or-chain is ")".
            if (pos == n || tokens[pos] != ")") return std::unexpected(syntax("Missing closing parenthesis"));
            ++pos;
            // After the level is popped the loop goes on, so the whole group acts as a completed
            // operand of the outer level and may be compared, as in "(a) > 1".
            emit_group();
            levels.pop_back();
        }
    }
}

namespace condition_detail {

// And and Or treat any non-zero value, NaN included, as true. With a NaN operand, or with two
// infinities of the same sign whose difference is NaN, Equal and NotEqual both give 0.0.
double apply(ConditionOp op, double a, double b) noexcept {
    bool result = false;
    switch (op) {
        case ConditionOp::Greater: result = a > b; break;
        case ConditionOp::Less: result = a < b; break;
        case ConditionOp::GreaterEqual: result = a >= b; break;
        case ConditionOp::LessEqual: result = a <= b; break;
        case ConditionOp::Equal: result = std::fabs(a - b) < machine_epsilon; break;
        case ConditionOp::NotEqual: result = std::fabs(a - b) >= machine_epsilon; break;
        case ConditionOp::And: result = a != 0.0 && b != 0.0; break;
        case ConditionOp::Or: result = a != 0.0 || b != 0.0; break;
    }
    return result ? 1.0 : 0.0;
}

ConditionError unknown_feature(std::string_view name) {
    return {ConditionError::Kind::UnknownFeature, std::string(name)};
}

}  // namespace condition_detail

std::expected<double, ConditionError> evaluate_condition_value(const ConditionExpr& expr,
                                                               const ConditionVariables& variables) {
    // Adapts the map to the lookup form: a name that is absent gives an empty optional, which the
    // evaluation turns into UnknownFeature.
    return evaluate_condition_value_with(expr, [&](const std::string& name) -> std::optional<double> {
        const auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
}

std::expected<bool, ConditionError> evaluate_condition(const ConditionExpr& expr,
                                                       const ConditionVariables& variables) {
    auto value = evaluate_condition_value(expr, variables);
    if (!value) return std::unexpected(std::move(value.error()));
    // NaN != 0.0 is true, so a NaN result counts as true.
    return *value != 0.0;
}

}  // namespace vyr::graph
