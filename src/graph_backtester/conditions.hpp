// Condition expressions of strategy rules: comparisons of named numbers and
// literals, joined by && and || and grouped by parentheses. A condition is
// parsed once and evaluated against many variable sets.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyr::graph {

enum class ConditionOp : std::uint8_t {
    Greater = 0,
    Less = 1,
    GreaterEqual = 2,
    LessEqual = 3,
    Equal = 4,
    NotEqual = 5,
    And = 6,
    Or = 7,
};

struct ConditionError {
    enum class Kind : std::uint8_t { InvalidSyntax, UnknownFeature, InvalidOperator, InvalidNumber };
    Kind kind = Kind::InvalidSyntax;
    std::string text;

    // "Invalid syntax: <text>", "Unknown feature: <name>", ...
    std::string message() const;
    // The variant name with the text quoted: UnknownFeature("rsi").
    std::string debug() const;
};

// A parsed condition. The tree is stored flat in postfix order: the nodes of an
// operation's left operand, then those of its right operand, then the operation;
// a group's inner nodes, then the group. Building, evaluating and destroying it
// never recurse, however deep the nesting.
class ConditionExpr {
public:
    enum class Kind : std::uint8_t { Variable, Number, Operation, Group };
    struct Node {
        Kind kind = Kind::Number;
        ConditionOp op = ConditionOp::Greater;  // Operation
        double number = 0.0;                    // Number
        std::string name;                       // Variable
    };

    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    // Most values a postfix evaluation holds at once.
    std::size_t stack_depth() const noexcept { return stack_depth_; }

private:
    friend std::expected<ConditionExpr, ConditionError> parse_condition(std::string_view text);
    std::vector<Node> nodes_;
    std::size_t stack_depth_ = 0;
};

// Tokenizes the whole text, then parses it; errors are InvalidSyntax. An
// operator where an operand must stand, or a token after the outermost
// expression, is "Unexpected token '<token>'".
std::expected<ConditionExpr, ConditionError> parse_condition(std::string_view text);

// The variable map: names compared byte for byte.
using ConditionVariables = std::unordered_map<std::string, double>;

// Numeric value: comparisons and logic give 1.0 or 0.0. Both operands of every
// operation are evaluated, left first; a missing variable is UnknownFeature.
std::expected<double, ConditionError> evaluate_condition_value(const ConditionExpr& expr,
                                                               const ConditionVariables& variables);
// Truth: the value is non-zero (NaN counts as non-zero).
std::expected<bool, ConditionError> evaluate_condition(const ConditionExpr& expr,
                                                       const ConditionVariables& variables);

namespace condition_detail {

double apply(ConditionOp op, double a, double b) noexcept;
ConditionError unknown_feature(std::string_view name);

}  // namespace condition_detail

// The same evaluation over any variable source: lookup(const std::string& name)
// gives std::optional<double>, empty when the source has no such name.
template <class Lookup>
std::expected<double, ConditionError> evaluate_condition_value_with(const ConditionExpr& expr, const Lookup& lookup) {
    using Kind = ConditionExpr::Kind;
    constexpr std::size_t inline_depth = 32;
    std::array<double, inline_depth> inline_stack;
    std::vector<double> heap_stack;
    double* stack = inline_stack.data();
    if (expr.stack_depth() > inline_depth) {
        heap_stack.resize(expr.stack_depth());
        stack = heap_stack.data();
    }
    std::size_t top = 0;
    for (const auto& node : expr.nodes()) {
        switch (node.kind) {
            case Kind::Variable: {
                const std::optional<double> value = lookup(node.name);
                if (!value) return std::unexpected(condition_detail::unknown_feature(node.name));
                stack[top++] = *value;
                break;
            }
            case Kind::Number: stack[top++] = node.number; break;
            case Kind::Operation:
                --top;
                stack[top - 1] = condition_detail::apply(node.op, stack[top - 1], stack[top]);
                break;
            case Kind::Group: break;
        }
    }
    return stack[0];
}

template <class Lookup>
std::expected<bool, ConditionError> evaluate_condition_with(const ConditionExpr& expr, const Lookup& lookup) {
    auto value = evaluate_condition_value_with(expr, lookup);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0.0;
}

}  // namespace vyr::graph
