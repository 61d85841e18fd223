// Pattern queries over the trade graph: a query text of steps joined by "→" is
// read into conditions, and every entry that meets at least half of them is a match.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record_fields.hpp"
#include "graph_analyzer/graph.hpp"

namespace vyr::analyzer {

struct PatternOutcome {
    bool success = false;
    double pnl = 0.0;
    std::int64_t duration = 0;
    std::string exit_reason;
};

// The node ids of a match: listed ids, then the entries of a run of a trade group's
// shared member list, so that a match costs the same whatever its group's size.
class NodeIds {
public:
    NodeIds() = default;
    explicit NodeIds(std::vector<std::string> listed, std::shared_ptr<const std::vector<std::size_t>> trades = {},
                     std::size_t begin = 0, std::size_t end = 0);

    [[nodiscard]] std::size_t size() const noexcept { return listed_.size() + (end_ - begin_); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] std::string operator[](std::size_t i) const;
    [[nodiscard]] std::vector<std::string> to_vector() const;

private:
    std::vector<std::string> listed_;
    std::shared_ptr<const std::vector<std::size_t>> trades_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct PatternMatch {
    std::string pattern_id;
    NodeIds nodes;
    std::optional<PatternOutcome> outcome;
    FeatureMap features;
    double confidence = 0.0;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
};

enum class CompareOp : std::uint8_t {
    Greater = 0,
    Less = 1,
    Equal = 2,  // within 0.001
    GreaterEqual = 3,
    LessEqual = 4,
    NotEqual = 5,
};

// value `op` threshold; false whenever either side is NaN.
[[nodiscard]] bool compare(double value, double threshold, CompareOp op) noexcept;

namespace condition {
struct Feature {
    std::string name;
    double threshold = 0.0;
    CompareOp op = CompareOp::Greater;
};
// Holds for a trade whose direction ("Long" or "Short") is among the names.
struct Direction {
    std::vector<std::string> names;
};
// "TakeProfit", "StopLoss" (the exit reason contains the label) or "Profitable" (pnl > 0).
struct ExitLabel {
    std::string label;
};
}  // namespace condition

using PatternCondition = std::variant<condition::Feature, condition::Direction, condition::ExitLabel>;

enum class QueryError : std::uint8_t { InvalidNumericValue };

[[nodiscard]] std::string_view query_error_text(QueryError error) noexcept;

// The parts of text between separators, each trimmed of Unicode white space;
// empty parts are kept.
[[nodiscard]] std::vector<std::string_view> split_query_steps(std::string_view text, std::string_view separator);

// A float in decimal notation (optional sign, digits with an optional point,
// optional exponent) or inf, infinity, nan in any case; nullopt otherwise.
[[nodiscard]] std::optional<double> parse_query_number(std::string_view text);

[[nodiscard]] std::expected<std::vector<PatternCondition>, QueryError> parse_pattern_query(std::string_view query);

// The matches of the conditions over all entries, in the order the entries are visited.
[[nodiscard]] std::vector<PatternMatch> match_pattern_query(const GraphAnalyzer& graph,
                                                            std::span<const PatternCondition> conditions,
                                                            std::string_view query);

[[nodiscard]] std::expected<std::vector<PatternMatch>, QueryError> find_patterns(const GraphAnalyzer& graph,
                                                                                 std::string_view query);

}  // namespace vyr::analyzer

template <>
struct vyr::RecordFields<vyr::analyzer::PatternOutcome> {
    using R = vyr::analyzer::PatternOutcome;
    static constexpr std::string_view name = "PatternOutcome";
    static constexpr auto fields = std::tuple{field("success", &R::success), field("pnl", &R::pnl),
                                              field("duration", &R::duration), field("exit_reason", &R::exit_reason)};
};

template <>
struct vyr::RecordFields<vyr::analyzer::PatternMatch> {
    using R = vyr::analyzer::PatternMatch;
    static constexpr std::string_view name = "PatternMatch";
    static constexpr auto fields =
        std::tuple{field("pattern_id", &R::pattern_id), field("confidence", &R::confidence),
                   field("start_time", &R::start_time), field("end_time", &R::end_time), field("nodes", &R::nodes),
                   field("features", &R::features), field("outcome", &R::outcome)};
};
