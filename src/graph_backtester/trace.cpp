#include "graph_backtester/trace.hpp"

#include <chrono>
#include <cmath>
#include <unordered_set>

namespace vyr::graph {
namespace {

// For each Exit node in order, the index of the first node bearing its entry_id when
// that node is an Entry. One pass over the nodes instead of a scan per exit.
template <class Visit>
void for_each_pair(const std::vector<Node>& nodes, Visit&& visit) {
    std::unordered_set<std::string_view> wanted;
    for (const auto& node : nodes) {
        if (const auto* exit = std::get_if<ExitNode>(&node)) wanted.insert(exit->entry_id);
    }
    if (wanted.empty()) return;
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(wanted.size());
    for (std::size_t i = 0; i < nodes.size() && first.size() < wanted.size(); ++i) {
        const std::string& id = node_id(nodes[i]);
        if (wanted.contains(id)) first.try_emplace(id, i);
    }
    for (const auto& node : nodes) {
        const auto* exit = std::get_if<ExitNode>(&node);
        if (exit == nullptr) continue;
        const auto found = first.find(exit->entry_id);
        if (found == first.end()) continue;
        if (const auto* entry = std::get_if<EntryNode>(&nodes[found->second])) visit(*entry, *exit);
    }
}

}  // namespace

std::int64_t current_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

GraphExecutionTrace GraphExecutionTrace::create() {
    GraphExecutionTrace trace;
    trace.created_at = current_unix_seconds();
    return trace;
}

std::size_t GraphExecutionTrace::add_node(Node node) {
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

std::vector<TradePair> GraphExecutionTrace::trade_pairs() const {
    std::vector<TradePair> pairs;
    for_each_pair(nodes, [&](const EntryNode& entry, const ExitNode& exit) { pairs.push_back({entry, exit}); });
    return pairs;
}

std::size_t GraphExecutionTrace::trade_pair_count() const {
    std::size_t count = 0;
    for_each_pair(nodes, [&](const EntryNode&, const ExitNode&) { ++count; });
    return count;
}

TradeStatistics GraphExecutionTrace::trade_statistics() const {
    std::size_t n = 0;
    std::size_t winning = 0;
    std::size_t losing = 0;
    double total = 0.0;
    double gross_win = 0.0;
    double gross_loss = 0.0;
    for_each_pair(nodes, [&](const EntryNode&, const ExitNode& exit) {
        ++n;
        total += exit.pnl;
        if (exit.pnl > 0.0) {
            ++winning;
            gross_win += exit.pnl;
        } else if (exit.pnl < 0.0) {
            ++losing;
            gross_loss += exit.pnl;
        }
    });
    TradeStatistics statistics;
    if (n == 0) return statistics;
    const double avg_win = winning != 0 ? gross_win / static_cast<double>(winning) : 0.0;
    const double avg_loss = losing != 0 ? gross_loss / static_cast<double>(losing) : 0.0;
    statistics["total_trades"] = static_cast<double>(n);
    statistics["winning_trades"] = static_cast<double>(winning);
    statistics["losing_trades"] = static_cast<double>(losing);
    statistics["win_rate"] = static_cast<double>(winning) / static_cast<double>(n);
    statistics["total_pnl"] = total;
    statistics["avg_win"] = avg_win;
    statistics["avg_loss"] = avg_loss;
    // Gross profit over gross loss, present once a trade lost.
    if (gross_loss != 0.0 && !std::isnan(gross_loss)) statistics["profit_factor"] = gross_win / std::fabs(gross_loss);
    return statistics;
}

}  // namespace vyr::graph
