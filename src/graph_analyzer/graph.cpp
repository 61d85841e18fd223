#include "graph_analyzer/graph.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "common/saturating.hpp"
#include "core/backtest_json.hpp"

namespace vyr::analyzer {

namespace {

constexpr double entry_signal_strength = 1.0;
constexpr double temporal_weight = 1.0;
constexpr double same_exit_probability = 0.8;
constexpr double same_exit_weight = 0.6;
constexpr double consecutive_weight = 0.5;
constexpr double price_group_tolerance = 0.05;
constexpr double correlation_value = 0.75;
constexpr double correlation_significance = 0.9;
constexpr double correlation_weight = 0.4;

bool is_win(double pnl) { return pnl > 0.0; }

// The label and probability of the edge from one trade's exit to the next trade's entry.
edge::Pattern consecutive_pattern(double previous_pnl, double next_pnl) {
    const bool first = is_win(previous_pnl);
    const bool second = is_win(next_pnl);
    if (first && second) return {"WinningStreak", 0.7};
    if (!first && !second) return {"LosingStreak", 0.7};
    if (first) return {"WinToLoss", 0.5};
    return {"LossToWin", 0.6};
}

// |p - p0| / |p0| <= 5%; NaN on either side never joins, nor does anything a zero price.
bool within_price_group(double price, double first_price) {
    return std::fabs(price - first_price) / std::fabs(first_price) <= price_group_tolerance;
}

const FeatureCalculator& stub_calculator() {
    static const FeatureCalculator calculator = std::make_shared<const std::function<std::vector<double>(
        std::span<const Bar>)>>([](std::span<const Bar>) { return std::vector<double>{}; });
    return calculator;
}

}  // namespace

std::string FeatureNotFound::message() const {
    std::string text = "Feature '";
    text += name;
    text += "' not found";
    return text;
}

std::expected<GraphAnalyzer, json::JsonError> GraphAnalyzer::from_json(std::string_view text) {
    auto result = backtest_result_from_json(text);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return GraphAnalyzer(std::move(result->trades));
}

GraphAnalyzer::GraphAnalyzer(std::vector<TradeResult> trades) : trades_(std::move(trades)) { build_trade_graph(); }

void GraphAnalyzer::build_trade_graph() {
    const std::size_t n = trades_.size();
    nodes_.reserve(2 * n);
    node_trade_.reserve(2 * n);
    node_ids_.reserve(2 * n);
    std::vector<std::size_t> entries(n);
    std::vector<std::size_t> exits(n);

    for (std::size_t i = 0; i < n; ++i) {
        const TradeResult& t = trades_[i];
        const std::string number = std::to_string(i);
        const std::int64_t duration = saturating_sub(t.exit_time, t.entry_time);
        GraphNode entry{"entry_" + number,
                        node::Entry{t.entry_time, t.entry_price, entry_signal_strength, t.quantity, {}},
                        t.entry_time,
                        {}};
        GraphNode exit{"exit_" + number,
                       node::Exit{t.exit_time, t.exit_price, std::string(exit_reason_name(t.exit_reason)), t.pnl,
                                  duration, {}},
                       t.exit_time,
                       {}};
        entries[i] = add_node(std::move(entry), i);
        exits[i] = add_node(std::move(exit), i);
        add_edge(entries[i], exits[i], edge::Temporal{duration, temporal_weight}, temporal_weight);
    }

    // Exits that share an exit reason, each pair from the lower to the higher trade.
    std::array<std::vector<std::size_t>, exit_reason_count> by_reason;
    for (std::size_t i = 0; i < n; ++i) {
        by_reason[static_cast<std::size_t>(trades_[i].exit_reason) % exit_reason_count].push_back(exits[i]);
    }
    for (std::size_t r = 0; r < exit_reason_count; ++r) {
        const auto& group = by_reason[r];
        if (group.size() < 2) continue;
        const std::string label = "SameExitReason_" + std::string(exit_reason_names[r]);
        for (std::size_t a = 0; a < group.size(); ++a) {
            for (std::size_t b = a + 1; b < group.size(); ++b) {
                add_edge(group[a], group[b], edge::Pattern{label, same_exit_probability}, same_exit_weight);
            }
        }
    }

    for (std::size_t i = 0; i + 1 < n; ++i) {
        add_edge(exits[i], entries[i + 1], consecutive_pattern(trades_[i].pnl, trades_[i + 1].pnl),
                 consecutive_weight);
    }

    // Entry-price groups: a trade joins the first group whose first price is near its own.
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        const double price = trades_[i].entry_price;
        bool joined = false;
        for (auto& group : groups) {
            if (within_price_group(price, trades_[group.front()].entry_price)) {
                group.push_back(i);
                joined = true;
                break;
            }
        }
        if (!joined) groups.push_back({i});
    }
    for (const auto& group : groups) {
        for (std::size_t a = 0; a < group.size(); ++a) {
            for (std::size_t b = a + 1; b < group.size(); ++b) {
                add_edge(entries[group[a]], entries[group[b]],
                         edge::Correlation{correlation_value, correlation_significance}, correlation_weight);
            }
        }
    }
    index_edges();
}

std::size_t GraphAnalyzer::add_node(GraphNode node, std::size_t trade) {
    const auto [it, inserted] = node_ids_.try_emplace(node.id, nodes_.size());
    const std::size_t index = it->second;
    time_index_[node.timestamp].push_back(index);
    if (inserted) {
        nodes_.push_back(std::move(node));
        node_trade_.push_back(trade);
    } else {
        nodes_[index] = std::move(node);
        node_trade_[index] = trade;
    }
    return index;
}

void GraphAnalyzer::add_edge(std::size_t from, std::size_t to, EdgeType type, double weight) {
    edges_.push_back({nodes_[from].id, nodes_[to].id, std::move(type), weight, {}});
    ends_.push_back({from, to});
}

void GraphAnalyzer::index_edges() {
    offsets_.assign(nodes_.size() + 1, 0);
    for (const Ends& e : ends_) {
        ++offsets_[e.from + 1];
        if (e.to != e.from) ++offsets_[e.to + 1];
    }
    for (std::size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    incident_.resize(offsets_.back());
    std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t k = 0; k < ends_.size(); ++k) {
        incident_[fill[ends_[k].from]++] = k;
        if (ends_[k].to != ends_[k].from) incident_[fill[ends_[k].to]++] = k;
    }
}

std::size_t GraphAnalyzer::node_index(std::string_view id) const {
    const auto it = node_ids_.find(id);
    return it == node_ids_.end() ? no_node : it->second;
}

std::span<const std::size_t> GraphAnalyzer::incident_edges(std::size_t index) const {
    return std::span<const std::size_t>(incident_).subspan(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

std::vector<GraphNode> GraphAnalyzer::get_nodes_in_range(std::int64_t start_time, std::int64_t end_time) const {
    std::vector<GraphNode> out;
    if (start_time > end_time) return out;
    const auto stop = time_index_.upper_bound(end_time);
    for (auto it = time_index_.lower_bound(start_time); it != stop; ++it) {
        for (const std::size_t index : it->second) out.push_back(nodes_[index]);
    }
    return out;
}

std::vector<GraphEdge> GraphAnalyzer::edges_of_node(std::string_view node_id) const {
    std::vector<GraphEdge> out;
    const std::size_t index = node_index(node_id);
    if (index == no_node) return out;
    const auto incident = incident_edges(index);
    out.reserve(incident.size());
    for (const std::size_t k : incident) out.push_back(edges_[k]);
    return out;
}

void GraphAnalyzer::register_feature(std::string name, std::vector<double> values) {
    features_.insert_or_assign(name, std::move(values));
    feature_calculators_.insert_or_assign(std::move(name), stub_calculator());
}

std::expected<std::vector<double>, FeatureNotFound> GraphAnalyzer::calculate_feature(const std::string& feature_name) {
    if (const auto it = features_.find(feature_name); it != features_.end()) {
        return it->second;
    }
    const auto calculator = feature_calculators_.find(feature_name);
    if (calculator == feature_calculators_.end()) {
        return std::unexpected(FeatureNotFound{feature_name});
    }
    std::vector<Bar> bars;
    bars.reserve(trades_.size());
    for (const TradeResult& t : trades_) {
        bars.push_back({t.entry_time, t.entry_price, std::fmax(t.entry_price, t.exit_price),
                        std::fmin(t.entry_price, t.exit_price), t.exit_price, t.quantity});
    }
    std::vector<double> values = (*calculator->second)(bars);
    features_.insert_or_assign(feature_name, values);
    return values;
}

const std::vector<double>* GraphAnalyzer::feature(std::string_view name) const {
    const auto it = features_.find(name);
    return it == features_.end() ? nullptr : &it->second;
}

}  // namespace vyr::analyzer
