/*
 * Stores trace nodes compactly and rebuilds Node values from that storage on demand. Each node id
 * is split into an interned word and a trailing decimal number. Names and labels are interned into
 * one shared TextTable, and metric contexts are concatenated into a single buffer. The list keeps
 * a kind and a slot per node, and each slot indexes that kind's own record table. Trade pairing
 * goes through for_each_pair, which matches every exit's entry_id against the first node bearing
 * that id. trade_pairs, trade_pair_count and trade_statistics all apply that one rule.
 */
#include "graph_backtester/trace.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "common/number_text.hpp"

namespace vyr::graph {
namespace {

// Multiplies the number by a fixed constant and XORs in the word symbol, so ids that share a word
// but differ in number spread over the buckets.
struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.number * 0x9E3779B97F4A7C15ull ^ id.word);
    }
};

// For each Exit node in order, the Entry record first bearing its entry_id, when the
// first node bearing that id is an Entry. One pass over the nodes instead of a scan per exit.
template <class Visit>
void for_each_pair(const NodeList& nodes, Visit&& visit) {
    const auto& exits = nodes.exits();
    if (exits.empty()) return;
    std::unordered_set<NodeId, NodeIdHash> wanted;
    // Indexed by word symbol and marking every word that some exit's entry_id uses. Most nodes
    // fail this test and skip the hash-set lookup.
    std::vector<bool> wanted_word;  // by symbol: a cheap test before the set
    for (const auto& exit : exits) {
        wanted.insert(exit.entry_id);
        if (wanted_word.size() <= exit.entry_id.word) wanted_word.resize(exit.entry_id.word + 1);
        wanted_word[exit.entry_id.word] = true;
    }
    // The first node bearing each wanted id: its kind and slot.
    std::unordered_map<NodeId, std::size_t, NodeIdHash> first;
    first.reserve(wanted.size());
    // Stops as soon as every wanted id has its first node. try_emplace keeps the earliest index
    // when an id appears again later in the list.
    for (std::size_t i = 0; i < nodes.size() && first.size() < wanted.size(); ++i) {
        const NodeId id = nodes.id(i);
        if (id.word < wanted_word.size() && wanted_word[id.word] && wanted.contains(id)) first.try_emplace(id, i);
    }
    for (const auto& exit : exits) {
        const auto found = first.find(exit.entry_id);
        // An exit is skipped when no node bears its entry_id, or when the first node bearing it is
        // not an Entry, even if a later one is. Two exits naming the same entry are each paired
        // with it.
        if (found == first.end() || nodes.kind(found->second) != NodeKind::Entry) continue;
        visit(nodes.entries()[nodes.slot(found->second)], exit);
    }
}

// The trailing decimal number of an id text, when it is canonical and below no_number.
[[nodiscard]] std::optional<std::uint64_t> trailing_number(std::string_view text, std::size_t& digits_at) noexcept {
    std::size_t at = text.size();
    while (at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9') --at;
    const std::size_t digits = text.size() - at;
    // Only canonical numbers are split off. "feat_12" gives 12 with digits_at set to 5. "feat_07",
    // "abc" and more than 20 digits give nullopt. A lone "0" is accepted with an empty word. A
    // value that overflows 64 bits is also rejected.
    if (digits == 0 || digits > 20 || (digits > 1 && text[at] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, d, &value)) {
            return std::nullopt;
        }
    }
    // The sentinel value itself cannot be a number. digits_at is written only on success.
    if (value == NodeId::no_number) return std::nullopt;
    digits_at = at;
    return value;
}

}  // namespace

// ---- shared texts

TextTable::TextTable(const TextTable& other) {
    // Re-interns each text instead of copying the index, so the new index's views point into this
    // table's own deque. The texts are distinct and are interned in order, so every symbol keeps
    // its number.
    for (const auto& text : other.texts_) intern(text);
}

TextTable& TextTable::operator=(const TextTable& other) {
    if (this != &other) {
        // Copy first, then move-assign, so the table is left unchanged if the copy throws.
        TextTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::uint32_t TextTable::intern(std::string_view text) {
    // A cheap hash from the length and the first and last bytes, taken modulo the 64 cache slots.
    // The empty text hashes to slot 0.
    const std::size_t slot =
        (text.size() * 131 + (text.empty() ? 0 : static_cast<unsigned char>(text.front()) * 31 +
                                                     static_cast<unsigned char>(text.back()))) % recent_.size();
    // The cache stores symbol + 1 so that 0 can mark an empty slot. A hit still compares the text,
    // because different texts can share a slot.
    if (const std::uint32_t hit = recent_[slot]; hit != 0 && texts_[hit - 1] == text) return hit - 1;
    auto found = index_.find(text);
    if (found == index_.end()) {
        if (texts_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many texts");
        const auto symbol = static_cast<std::uint32_t>(texts_.size());
        texts_.emplace_back(text);
        // The index keys view strings held in the deque. push_back on a deque never moves existing
        // elements, so the earlier views stay valid.
        found = index_.emplace(std::string_view(texts_.back()), symbol).first;
    }
    recent_[slot] = found->second + 1;
    return found->second;
}

// ---- nodes

NodeList::NodeList(std::initializer_list<Node> nodes) {
    for (const auto& node : nodes) push_back(node);
}

NodeList& NodeList::operator=(std::initializer_list<Node> nodes) {
    *this = NodeList(nodes);
    return *this;
}

void NodeList::push_slot(NodeKind kind, std::size_t index) {
    // Slots are stored as 32-bit values, so each kind's table is limited to the range below the
    // 32-bit maximum.
    if (index >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many nodes of one kind");
    kinds_.push_back(kind);
    slots_.push_back(static_cast<std::uint32_t>(index));
}

void NodeList::reserve(std::size_t nodes, std::size_t features, std::size_t metrics, std::size_t context_bytes) {
    kinds_.reserve(nodes);
    slots_.reserve(nodes);
    features_.reserve(features);
    metrics_.reserve(metrics);
    contexts_.reserve(context_bytes);
}

NodeId NodeList::make_id(std::string_view text) {
    std::size_t at = 0;
    // "feat_12" interns "feat_" with number 12. Text without a canonical trailing number is
    // interned whole with no_number, so append_id reproduces the original text either way.
    if (const auto number = trailing_number(text, at)) return NodeId{*number, texts_.intern(text.substr(0, at))};
    return NodeId{NodeId::no_number, texts_.intern(text)};
}

void NodeList::append_id(std::string& out, NodeId id) const {
    out += texts_[id.word];
    // A no_number id prints only its word, which is the whole text it was made from.
    if (id.number != NodeId::no_number) {
        char digits[json::integer_text_capacity];
        out.append(digits, json::write_integer(digits, id.number));
    }
}

std::string NodeList::id_text(NodeId id) const {
    std::string out;
    append_id(out, id);
    return out;
}

void NodeList::add_metric(NodeId id, std::uint32_t name, double value, std::int64_t time, std::string_view context) {
    if (context.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("context too long");
    // The offset is the buffer size before this context is appended, so each record addresses its
    // own bytes in contexts_.
    const MetricRecord record{
        {id.number, id.word, name}, contexts_.size(), static_cast<std::uint32_t>(context.size()), time, value};
    contexts_.insert(contexts_.end(), context.begin(), context.end());
    append(NodeKind::Metric, metrics_, record);
}

NodeId NodeList::id(std::size_t i) const noexcept {
    const std::uint32_t s = slots_[i];
    switch (kinds_[i]) {
        case NodeKind::Entry: return entries_[s].id;
        case NodeKind::Exit: return exits_[s].id;
        case NodeKind::Signal: return signals_[s].id;
        case NodeKind::Feature: return features_[s].id();
        case NodeKind::Pattern: return patterns_[s].id;
        case NodeKind::Metric: return metrics_[s].id();
    }
    return {};
}

EntryNode NodeList::entry_node(const EntryRecord& r) const {
    std::optional<std::string> signal;
    if (r.signal_id) signal = id_text(*r.signal_id);
    return EntryNode{id_text(r.id), r.time, r.price, r.quantity, r.direction, std::move(signal)};
}

ExitNode NodeList::exit_node(const ExitRecord& r) const {
    return ExitNode{id_text(r.id), r.time, r.price, r.pnl, r.reason, id_text(r.entry_id)};
}

Node NodeList::operator[](std::size_t i) const {
    const std::uint32_t s = slots_[i];
    switch (kinds_[i]) {
        case NodeKind::Entry: return entry_node(entries_[s]);
        case NodeKind::Exit: return exit_node(exits_[s]);
        case NodeKind::Signal: {
            const auto& r = signals_[s];
            SignalNode node{id_text(r.id), std::string(text(r.name)), r.strength, r.time, {}};
            // Signal features are inserted into a map, so when a name occurs twice the later value
            // wins.
            for (const auto& [name, value] : r.features) node.features.insert_or_assign(std::string(text(name)), value);
            return node;
        }
        case NodeKind::Feature: {
            const auto& r = features_[s];
            return FeatureNode{id_text(r.id()), std::string(text(r.name)), r.value, r.time};
        }
        case NodeKind::Pattern: {
            const auto& r = patterns_[s];
            PatternNode node{id_text(r.id), std::string(text(r.label)), r.confidence, r.time, {}};
            node.features.reserve(r.features.size());
            for (const auto symbol : r.features) node.features.emplace_back(text(symbol));
            return node;
        }
        case NodeKind::Metric: {
            const auto& r = metrics_[s];
            return MetricNode{id_text(r.id()), std::string(text(r.name)), r.value, r.time, std::string(context(r))};
        }
    }
    return {};
}

Node NodeList::at(std::size_t i) const {
    // Bounds-checked form of operator[], which throws std::out_of_range for an index at or past
    // size().
    if (i >= size()) throw std::out_of_range("node index out of range");
    return (*this)[i];
}

void NodeList::push_back(const Node& node) {
    std::visit(
        [&](const auto& n) {
            using Kind = std::remove_cvref_t<decltype(n)>;
            if constexpr (std::is_same_v<Kind, EntryNode>) {
                std::optional<NodeId> signal;
                if (n.signal_id) signal = make_id(*n.signal_id);
                add(EntryRecord{make_id(n.id), signal, n.time, n.price, n.quantity, n.direction});
            } else if constexpr (std::is_same_v<Kind, ExitNode>) {
                add(ExitRecord{make_id(n.id), make_id(n.entry_id), n.time, n.price, n.pnl, n.reason});
            } else if constexpr (std::is_same_v<Kind, SignalNode>) {
                // The features are copied from an unordered_map, so they are stored in that map's
                // iteration order.
                SignalRecord r{make_id(n.id), intern(n.name), n.time, n.strength, {}};
                r.features.reserve(n.features.size());
                for (const auto& [name, value] : n.features) r.features.emplace_back(intern(name), value);
                add(std::move(r));
            } else if constexpr (std::is_same_v<Kind, FeatureNode>) {
                const NodeId id = make_id(n.id);
                add_feature(id, intern(n.name), n.value, n.time);
            } else if constexpr (std::is_same_v<Kind, PatternNode>) {
                PatternRecord r{make_id(n.id), intern(n.label), n.time, n.confidence, {}};
                r.features.reserve(n.features.size());
                for (const auto& feature : n.features) r.features.push_back(intern(feature));
                add(std::move(r));
            } else {
                add_metric(make_id(n.id), intern(n.name), n.value, n.time, n.context);
            }
        },
        node);
}

std::int64_t current_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

GraphExecutionTrace GraphExecutionTrace::create() {
    GraphExecutionTrace trace;
    trace.created_at = current_unix_seconds();
    return trace;
}

std::vector<TradePair> GraphExecutionTrace::trade_pairs() const {
    std::vector<TradePair> pairs;
    for_each_pair(nodes, [&](const EntryRecord& entry, const ExitRecord& exit) {
        pairs.push_back({nodes.entry_node(entry), nodes.exit_node(exit)});
    });
    return pairs;
}

std::size_t GraphExecutionTrace::trade_pair_count() const {
    std::size_t count = 0;
    for_each_pair(nodes, [&](const EntryRecord&, const ExitRecord&) { ++count; });
    return count;
}

TradeStatistics GraphExecutionTrace::trade_statistics() const {
    // Every pair counts toward n. A pnl of exactly 0 counts as neither winning nor losing.
    std::size_t n = 0;
    std::size_t winning = 0;
    std::size_t losing = 0;
    double total = 0.0;
    double gross_win = 0.0;
    double gross_loss = 0.0;
    for_each_pair(nodes, [&](const EntryRecord&, const ExitRecord& exit) {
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
    // Without pairs the map stays empty, with no keys and no zero values.
    if (n == 0) return statistics;
    // With pnls of 30, -10 and 0: n is 3, win_rate is 1/3, total_pnl is 20, avg_win is 30,
    // avg_loss is -10 (kept negative) and profit_factor is 30 / 10 = 3.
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
