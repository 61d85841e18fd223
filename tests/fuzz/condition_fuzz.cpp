// Fuzz target for condition expressions: any text parses to a well-formed postfix
// tree or to one of the syntax errors; an accepted condition evaluates without a
// crash, gives 0 or 1 at an operation, and with no variables fails on the first
// variable in evaluation order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "graph_backtester/conditions.hpp"

namespace {

using vyr::fuzz::check;
using vyr::graph::ConditionError;
using vyr::graph::ConditionExpr;

constexpr std::string_view syntax_errors[] = {
    "Empty expression",
    "Single '=' not supported, use '=='",
    "Single '!' not supported",
    "Single '&' not supported, use '&&'",
    "Single '|' not supported, use '||'",
    "Unexpected end of expression",
    "Missing closing parenthesis",
};

constexpr std::string_view operator_tokens[] = {"(", ")", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};

// A non-empty word: no separator and no operator character.
bool is_word(std::string_view text) {
    return !text.empty() && text.find_first_of(std::string_view(" \t\n()<>=!&|")) == std::string_view::npos;
}

// "Unexpected token '<token>'" names an operator token or a word.
bool is_unexpected_token(std::string_view text) {
    constexpr std::string_view prefix = "Unexpected token '";
    if (!text.starts_with(prefix) || !text.ends_with('\'') || text.size() < prefix.size() + 2) return false;
    const std::string_view token = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    for (const auto op : operator_tokens) {
        if (token == op) return true;
    }
    return is_word(token);
}

bool known_syntax_error(const ConditionError& e) {
    if (e.kind != ConditionError::Kind::InvalidSyntax) return false;
    for (const auto text : syntax_errors) {
        if (e.text == text) return true;
    }
    return is_unexpected_token(e.text);
}

// A value per name, from its hash: zero, signs, fractions and the special floats.
double value_of(const std::string& name) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double values[] = {0.0, 1.0, -1.0, 0.5, -0.0, 2.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    return values[std::hash<std::string>{}(name) % std::size(values)];
}

// The stack a postfix evaluation holds never underflows, ends with one value and
// never exceeds the depth the tree states.
void check_postfix(const ConditionExpr& expr) {
    using Kind = ConditionExpr::Kind;
    std::size_t depth = 0;
    std::size_t most = 0;
    for (const auto& node : expr.nodes()) {
        switch (node.kind) {
            case Kind::Variable:
            case Kind::Number: ++depth; break;
            case Kind::Operation:
                check(depth >= 2);
                --depth;
                break;
            case Kind::Group: check(depth >= 1); break;
        }
        if (depth > most) most = depth;
    }
    check(depth == 1);
    check(most == expr.stack_depth());
}

void evaluate(const ConditionExpr& expr) {
    const auto every_name = [](const std::string& name) -> std::optional<double> { return value_of(name); };
    const auto value = vyr::graph::evaluate_condition_value_with(expr, every_name);
    check(value.has_value());
    const auto truth = vyr::graph::evaluate_condition_with(expr, every_name);
    check(truth.has_value() && *truth == (*value != 0.0));
    // Below any group, the top node decides what the value can be.
    const auto& nodes = expr.nodes();
    std::size_t top = nodes.size() - 1;
    while (nodes[top].kind == ConditionExpr::Kind::Group) --top;
    if (nodes[top].kind == ConditionExpr::Kind::Operation) check(*value == 0.0 || *value == 1.0);
    if (nodes[top].kind == ConditionExpr::Kind::Number) check(vyr::fuzz::same_bits(*value, nodes[top].number));

    // With no variables the first one in evaluation order is the error.
    const vyr::graph::ConditionVariables none;
    const auto missing = vyr::graph::evaluate_condition(expr, none);
    const ConditionExpr::Node* first_variable = nullptr;
    for (const auto& node : nodes) {
        if (node.kind == ConditionExpr::Kind::Variable) {
            first_variable = &node;
            break;
        }
    }
    if (first_variable == nullptr) {
        check(missing.has_value() && *missing == *truth);
        return;
    }
    check(!missing.has_value());
    check(missing.error().kind == ConditionError::Kind::UnknownFeature);
    check(missing.error().text == first_variable->name);
    check(missing.error().message() == "Unknown feature: " + first_variable->name);
    const std::string debug = missing.error().debug();
    check(debug.starts_with("UnknownFeature(\"") && debug.ends_with("\")"));
    check(vyr::fuzz::is_utf8(debug));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expr = vyr::graph::parse_condition(text);
    if (!expr) {
        check(known_syntax_error(expr.error()));
        return 0;
    }
    check(!expr->nodes().empty());
    check_postfix(*expr);
    for (const auto& node : expr->nodes()) {
        if (node.kind == ConditionExpr::Kind::Variable) check(is_word(node.name));
    }
    evaluate(*expr);
    return 0;
}
