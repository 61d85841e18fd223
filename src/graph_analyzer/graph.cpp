/*
 * Models a list of trades as a graph without storing nodes or edges: node_index maps "entry_k" to
 * 2k and "exit_k" to 2k+1. The constructor groups trades by exit reason and by entry price and
 * sorts node indices by time. node() and edge() build their objects on demand from the trades, and
 * edge_count is derived from trade and group pair counts. Features are kept by name, each
 * registered one paired with a calculator that returns an empty vector.
 */
#include "graph_analyzer/graph.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

#include "common/saturating.hpp"
#include "core/backtest_json.hpp"

namespace vyr::analyzer {

namespace {

// Fixed values written into every node or edge of their kind, the same for all trades.
constexpr double entry_signal_strength = 1.0;
constexpr double temporal_weight = 1.0;
constexpr double same_exit_probability = 0.8;
constexpr double same_exit_weight = 0.6;
constexpr double consecutive_weight = 0.5;
constexpr double price_group_tolerance = 0.05;
constexpr double correlation_value = 0.75;
constexpr double correlation_significance = 0.9;
constexpr double correlation_weight = 0.4;

// A zero pnl counts as a loss.
bool is_win(double pnl) { return pnl > 0.0; }

// The label and probability of the edge from one trade's exit to the next trade's entry.
edge::Pattern consecutive_pattern(double previous_pnl, double next_pnl) {
    // E.g. pnls 5 then -2 give WinToLoss 0.5; 0 then 0 give LosingStreak 0.7, since zero is not a
    // win.
    const bool first = is_win(previous_pnl);
    const bool second = is_win(next_pnl);
    if (first && second) return {"WinningStreak", 0.7};
    if (!first && !second) return {"LosingStreak", 0.7};
    if (first) return {"WinToLoss", 0.5};
    return {"LossToWin", 0.6};
}

// |p - p0| / |p0| <= 5%; NaN on either side never joins, nor does anything a zero price.
bool within_price_group(double price, double first_price) {
    // E.g. first price 100: a price of 104 gives 0.04 and joins, 106 gives 0.06 and does not.
    return std::fabs(price - first_price) / std::fabs(first_price) <= price_group_tolerance;
}

// One stub created on first use and shared by every registered feature; it returns an empty vector
// for any bars.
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

// Ids are a prefix plus the trade number in decimal, e.g. "entry_3", the form node_index accepts.
std::string entry_id(std::size_t trade) { return "entry_" + std::to_string(trade); }
std::string exit_id(std::size_t trade) { return "exit_" + std::to_string(trade); }

// Flattens the groups: members holds trades group by group, and starts_ begins with 0 so group g
// spans members [starts_[g], starts_[g+1]); group_of_ and slot_ give each trade's group and its
// position in members.
TradeGroups::TradeGroups(const std::vector<std::vector<std::size_t>>& groups, std::size_t trade_count)
    : group_of_(trade_count, 0), slot_(trade_count, 0) {
    auto members = std::make_shared<std::vector<std::size_t>>();
    members->reserve(trade_count);
    starts_.reserve(groups.size() + 1);
    starts_.push_back(0);
    for (const auto& group : groups) {
        for (const std::size_t trade : group) {
            group_of_[trade] = starts_.size() - 1;
            slot_[trade] = members->size();
            members->push_back(trade);
        }
        starts_.push_back(members->size());
        // Each group of m adds m(m-1)/2 pairs, e.g. 4 trades add 6.
        pair_count_ += group.size() * (group.size() - 1) / 2;  // groups are never empty
    }
    members_ = std::move(members);
}

std::expected<GraphAnalyzer, json::JsonError> GraphAnalyzer::from_json(std::string_view text) {
    auto result = backtest_result_from_json(text);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    auto& trades = result->trades;
    // Only the trades of the parsed result are kept.
    return GraphAnalyzer(std::vector<TradeResult>(std::make_move_iterator(trades.begin()),
                                                  std::make_move_iterator(trades.end())));
}

GraphAnalyzer::GraphAnalyzer(std::vector<TradeResult> trades) : trades_(std::move(trades)) {
    const std::size_t n = trades_.size();

    std::vector<std::vector<std::size_t>> by_reason(exit_reason_count);
    for (std::size_t i = 0; i < n; ++i) {
        // The modulo folds any out-of-range exit reason value into one of the buckets.
        by_reason[static_cast<std::size_t>(trades_[i].exit_reason) % exit_reason_count].push_back(i);
    }
    // Empty buckets are dropped so group numbers are dense.
    std::erase_if(by_reason, [](const auto& group) { return group.empty(); });
    reason_groups_ = TradeGroups(by_reason, n);

    // A trade joins the first group whose first price is near its own, else starts one.
    // Only groups with a finite, non-zero first price can take a trade; the others
    // (one per NaN or zero price, say) are not searched.
    std::vector<std::vector<std::size_t>> by_price;
    std::vector<std::size_t> open;  // indices into by_price, in order of creation
    for (std::size_t i = 0; i < n; ++i) {
        const double price = trades_[i].entry_price;
        // Only each open group's first price is compared, and the first near one in creation order
        // wins: with first prices 100 and 104, a price of 103 joins the 100 group.
        const auto group = std::ranges::find_if(open, [&](std::size_t g) {
            return within_price_group(price, trades_[by_price[g].front()].entry_price);
        });
        if (group != open.end()) {
            by_price[*group].push_back(i);
            continue;
        }
        // A NaN or zero price starts a one-trade group that is never searched.
        if (std::isfinite(price) && price != 0.0) open.push_back(by_price.size());
        by_price.push_back({i});
    }
    price_groups_ = TradeGroups(by_price, n);

    // Each of the 2n node indices sorted by time; the stable sort keeps ties in index order, so an
    // entry precedes its own exit at the same time.
    time_index_.resize(2 * n);
    for (std::size_t i = 0; i < time_index_.size(); ++i) time_index_[i] = i;
    std::ranges::stable_sort(time_index_, {}, [this](std::size_t index) { return node_time(index); });
}

std::int64_t GraphAnalyzer::node_time(std::size_t index) const {
    const TradeResult& t = trades_[trade_of_node(index)];
    return is_entry(index) ? t.entry_time : t.exit_time;
}

std::size_t GraphAnalyzer::edge_count() const noexcept {
    const std::size_t n = trades_.size();
    // E.g. 3 trades sharing one exit reason, with entry prices 100, 101 and 200: 3 + 3 + 2 + 1 =
    // 9.
    return n + reason_groups_.pair_count() + (n > 0 ? n - 1 : 0) + price_groups_.pair_count();
}

GraphNode GraphAnalyzer::node(std::size_t index) const {
    const std::size_t k = trade_of_node(index);
    const TradeResult& t = trades_[k];
    if (is_entry(index)) {
        return {entry_id(k), node::Entry{t.entry_time, t.entry_price, entry_signal_strength, t.quantity, {}},
                t.entry_time, {}};
    }
    return {exit_id(k),
            node::Exit{t.exit_time, t.exit_price, std::string(exit_reason_name(t.exit_reason)), t.pnl,
                       saturating_sub(t.exit_time, t.entry_time), {}},
            t.exit_time,
            {}};
}

std::string GraphAnalyzer::node_id(std::size_t index) const {
    return is_entry(index) ? entry_id(trade_of_node(index)) : exit_id(trade_of_node(index));
}

std::size_t GraphAnalyzer::node_index(std::string_view id) const {
    // Exactly the ids the nodes carry: a prefix, then a trade number without leading zeros.
    std::size_t node = 0;
    if (id.starts_with("entry_")) {
        // The id is accepted only as "entry_" or "exit_" followed by a number, which then picks
        // the even or odd node.
        id.remove_prefix(6);
    } else if (id.starts_with("exit_")) {
        id.remove_prefix(5);
        node = 1;
    } else {
        return no_node;
    }
    std::size_t trade = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), trade);
    // E.g. "exit_0" gives 1 and "entry_12" gives 24, while "entry_012", "entry_", "entry_+1" and
    // "entry_5x" are rejected, as is any trade number not below the trade count.
    const bool canonical = !id.empty() && (id.front() != '0' || id.size() == 1);
    if (ec != std::errc() || end != id.data() + id.size() || !canonical || trade >= trades_.size()) return no_node;
    return 2 * trade + node;
}

GraphEdge GraphAnalyzer::edge(const EdgeRef& ref) const {
    // The type and weight set here are replaced by the switch for every edge kind.
    GraphEdge out{node_id(ref.from), node_id(ref.to), edge::Temporal{}, 0.0, {}};
    // The from-node's trade supplies the duration and exit reason; only Consecutive also reads the
    // to-node's trade.
    const TradeResult& from = trades_[trade_of_node(ref.from)];
    switch (ref.kind) {
        case EdgeKind::Temporal:
            out.edge_type = edge::Temporal{saturating_sub(from.exit_time, from.entry_time), temporal_weight};
            out.weight = temporal_weight;
            break;
        case EdgeKind::SameExitReason:
            out.edge_type = edge::Pattern{"SameExitReason_" + std::string(exit_reason_name(from.exit_reason)),
                                          same_exit_probability};
            out.weight = same_exit_weight;
            break;
        case EdgeKind::Consecutive:
            out.edge_type = consecutive_pattern(from.pnl, trades_[trade_of_node(ref.to)].pnl);
            out.weight = consecutive_weight;
            break;
        case EdgeKind::Correlation:
            out.edge_type = edge::Correlation{correlation_value, correlation_significance};
            out.weight = correlation_weight;
            break;
    }
    return out;
}

std::vector<GraphNode> GraphAnalyzer::get_nodes_in_range(std::int64_t start_time, std::int64_t end_time) const {
    std::vector<GraphNode> out;
    // An inverted range gives no nodes.
    if (start_time > end_time) return out;
    const auto time = [this](std::size_t index) { return node_time(index); };
    // Binary searches over the time-sorted index with both ends inclusive: start 10 and end 20
    // take nodes at times 10 and 20.
    const auto first = std::ranges::lower_bound(time_index_, start_time, {}, time);
    const auto stop = std::ranges::upper_bound(first, time_index_.end(), end_time, {}, time);
    out.reserve(static_cast<std::size_t>(stop - first));
    for (auto it = first; it != stop; ++it) out.push_back(node(*it));
    return out;
}

std::vector<GraphEdge> GraphAnalyzer::edges_of_node(std::string_view node_id) const {
    std::vector<GraphEdge> out;
    const std::size_t index = node_index(node_id);
    // An unknown or malformed id gives an empty list, not an error.
    if (index == no_node) return out;
    for_each_edge_of(index, [&](const EdgeRef& ref) { out.push_back(edge(ref)); });
    return out;
}

// Registering again replaces both the stored values and the calculator.
void GraphAnalyzer::register_feature(std::string name, std::vector<double> values) {
    features_.insert_or_assign(name, std::move(values));
    feature_calculators_.insert_or_assign(std::move(name), stub_calculator());
}

std::expected<std::vector<double>, FeatureNotFound> GraphAnalyzer::calculate_feature(const std::string& feature_name) {
    // Stored values are returned before any calculator is consulted.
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
        // One bar per trade: time and open from the entry, high and low from the larger and
        // smaller of the two prices, close from the exit, volume from the quantity.
        bars.push_back({t.entry_time, t.entry_price, std::fmax(t.entry_price, t.exit_price),
                        std::fmin(t.entry_price, t.exit_price), t.exit_price, t.quantity});
    }
    std::vector<double> values = (*calculator->second)(bars);
    // The result is stored, so later calls return it without recalculating.
    features_.insert_or_assign(feature_name, values);
    return values;
}

const std::vector<double>* GraphAnalyzer::feature(std::string_view name) const {
    const auto it = features_.find(name);
    // Null for an unknown name; otherwise the pointer refers to the entry held in features_.
    return it == features_.end() ? nullptr : &it->second;
}

}  // namespace vyr::analyzer
