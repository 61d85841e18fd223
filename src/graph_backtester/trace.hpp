// The execution trace of a graph backtest: typed nodes for every bar value,
// signal, entry, exit and figure of a run, edges between them, metadata texts
// and the creation time; and the trades and statistics read back from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vyr::graph {

enum class GraphExitReason : std::uint8_t {
    TakeProfit = 0,
    StopLoss = 1,
    StrategyExit = 2,
    EndOfData = 3,
    MaxHoldTime = 4,
};

inline constexpr std::array<std::string_view, 5> graph_exit_reason_names{"TakeProfit", "StopLoss", "StrategyExit",
                                                                         "EndOfData", "MaxHoldTime"};

[[nodiscard]] constexpr std::string_view graph_exit_reason_name(GraphExitReason reason) noexcept {
    return graph_exit_reason_names[static_cast<std::size_t>(reason)];
}

struct EntryNode {
    std::string id;
    std::int64_t time = 0;
    double price = 0.0;
    double quantity = 0.0;
    std::int32_t direction = 0;
    std::optional<std::string> signal_id;
};

struct ExitNode {
    std::string id;
    std::int64_t time = 0;
    double price = 0.0;
    double pnl = 0.0;
    GraphExitReason reason = GraphExitReason::TakeProfit;
    std::string entry_id;
};

struct SignalNode {
    std::string id;
    std::string name;
    double strength = 0.0;
    std::int64_t time = 0;
    std::unordered_map<std::string, double> features;
};

struct FeatureNode {
    std::string id;
    std::string name;
    double value = 0.0;
    std::int64_t time = 0;
};

struct PatternNode {
    std::string id;
    std::string label;
    double confidence = 0.0;
    std::int64_t time = 0;
    std::vector<std::string> features;
};

struct MetricNode {
    std::string id;
    std::string name;
    double value = 0.0;
    std::int64_t time = 0;
    std::string context;
};

// The six kinds, in declared order (also the order of their names below).
using Node = std::variant<EntryNode, ExitNode, SignalNode, FeatureNode, PatternNode, MetricNode>;

inline constexpr std::array<std::string_view, 6> node_kind_names{"Entry", "Exit", "Signal",
                                                                 "Feature", "Pattern", "Metric"};

[[nodiscard]] inline std::string_view node_kind_name(const Node& node) noexcept {
    return node_kind_names[node.index()];
}

[[nodiscard]] inline const std::string& node_id(const Node& node) noexcept {
    return std::visit([](const auto& n) -> const std::string& { return n.id; }, node);
}

struct Edge {
    std::string from;
    std::string to;
    std::optional<std::string> label;
    std::optional<double> weight;
};

struct TradePair {
    EntryNode entry;
    ExitNode exit;
};

// Map from statistic name to value; no key at all when there is no trade pair.
using TradeStatistics = std::unordered_map<std::string, double>;

enum class NodeKind : std::uint8_t { Entry, Exit, Signal, Feature, Pattern, Metric };

// Texts that many nodes share (names, labels, the words of ids), each stored once.
class TextTable {
public:
    TextTable() = default;
    TextTable(const TextTable& other);
    TextTable& operator=(const TextTable& other);
    TextTable(TextTable&&) = default;
    TextTable& operator=(TextTable&&) = default;

    std::uint32_t intern(std::string_view text);
    [[nodiscard]] std::string_view operator[](std::uint32_t symbol) const noexcept { return texts_[symbol]; }

private:
    std::deque<std::string> texts_;  // stable addresses for the index's views
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::array<std::uint32_t, 64> recent_{};  // symbol + 1 by a cheap hash of the text; 0 empty
};

// A node id as its word and its trailing decimal number: "feat_12" is ("feat_", 12).
// Text without such a number (none, a leading zero, too large) is all word.
struct NodeId {
    static constexpr std::uint64_t no_number = static_cast<std::uint64_t>(-1);
    std::uint64_t number = no_number;
    std::uint32_t word = 0;
    friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The stored form of each kind: ids as NodeId, shared texts as TextTable symbols.
// The two kinds a run records per bar pack their id and name into 16 bytes.
struct NamedHead {
    std::uint64_t id_number = NodeId::no_number;
    std::uint32_t id_word = 0;
    std::uint32_t name = 0;
    [[nodiscard]] NodeId id() const noexcept { return NodeId{id_number, id_word}; }
};

struct FeatureRecord : NamedHead {
    std::int64_t time = 0;
    double value = 0.0;
};

struct MetricRecord : NamedHead {
    std::uint64_t context_offset = 0;  // in the list's context text
    std::uint32_t context_size = 0;
    std::int64_t time = 0;
    double value = 0.0;
};

struct EntryRecord {
    NodeId id;
    std::optional<NodeId> signal_id;
    std::int64_t time = 0;
    double price = 0.0;
    double quantity = 0.0;
    std::int32_t direction = 0;
};

struct ExitRecord {
    NodeId id;
    NodeId entry_id;
    std::int64_t time = 0;
    double price = 0.0;
    double pnl = 0.0;
    GraphExitReason reason = GraphExitReason::TakeProfit;
};

struct SignalRecord {
    NodeId id;
    std::uint32_t name = 0;
    std::int64_t time = 0;
    double strength = 0.0;
    std::vector<std::pair<std::uint32_t, double>> features;  // in the order given
};

struct PatternRecord {
    NodeId id;
    std::uint32_t label = 0;
    std::int64_t time = 0;
    double confidence = 0.0;
    std::vector<std::uint32_t> features;
};

// The nodes of a trace in order, each kind in a table of its own records.
// Reading a node gives a Node value built from its record.
class NodeList {
public:
    NodeList() = default;
    NodeList(std::initializer_list<Node> nodes);
    NodeList& operator=(std::initializer_list<Node> nodes);

    [[nodiscard]] std::size_t size() const noexcept { return kinds_.size(); }
    [[nodiscard]] bool empty() const noexcept { return kinds_.empty(); }
    [[nodiscard]] NodeKind kind(std::size_t i) const noexcept { return kinds_[i]; }
    [[nodiscard]] std::uint32_t slot(std::size_t i) const noexcept { return slots_[i]; }
    [[nodiscard]] NodeId id(std::size_t i) const noexcept;
    [[nodiscard]] Node operator[](std::size_t i) const;
    [[nodiscard]] Node at(std::size_t i) const;

    void push_back(const Node& node);
    // Room for nodes in all, of which features and metrics, with context_bytes of metric contexts.
    void reserve(std::size_t nodes, std::size_t features, std::size_t metrics, std::size_t context_bytes);

    // The id of a text, its word interned.
    [[nodiscard]] NodeId make_id(std::string_view text);
    std::uint32_t intern(std::string_view text) { return texts_.intern(text); }
    [[nodiscard]] std::string_view text(std::uint32_t symbol) const noexcept { return texts_[symbol]; }
    // The id's text appended to out.
    void append_id(std::string& out, NodeId id) const;
    [[nodiscard]] std::string id_text(NodeId id) const;
    [[nodiscard]] std::string_view context(const MetricRecord& metric) const noexcept {
        return std::string_view(contexts_.data() + metric.context_offset, metric.context_size);
    }

    void add_feature(NodeId id, std::uint32_t name, double value, std::int64_t time) {
        append(NodeKind::Feature, features_, FeatureRecord{{id.number, id.word, name}, time, value});
    }
    void add(const EntryRecord& record) { append(NodeKind::Entry, entries_, record); }
    void add(const ExitRecord& record) { append(NodeKind::Exit, exits_, record); }
    void add(SignalRecord record) { append(NodeKind::Signal, signals_, std::move(record)); }
    void add(PatternRecord record) { append(NodeKind::Pattern, patterns_, std::move(record)); }
    // A metric whose context is given as text.
    void add_metric(NodeId id, std::uint32_t name, double value, std::int64_t time, std::string_view context);

    [[nodiscard]] const std::vector<EntryRecord>& entries() const noexcept { return entries_; }
    [[nodiscard]] const std::vector<ExitRecord>& exits() const noexcept { return exits_; }
    [[nodiscard]] const std::vector<SignalRecord>& signals() const noexcept { return signals_; }
    [[nodiscard]] const std::vector<FeatureRecord>& features() const noexcept { return features_; }
    [[nodiscard]] const std::vector<PatternRecord>& patterns() const noexcept { return patterns_; }
    [[nodiscard]] const std::vector<MetricRecord>& metrics() const noexcept { return metrics_; }

    [[nodiscard]] EntryNode entry_node(const EntryRecord& r) const;
    [[nodiscard]] ExitNode exit_node(const ExitRecord& r) const;

    class const_iterator {
    public:
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const NodeList* list, std::size_t i) noexcept : list_(list), i_(i) {}
        [[nodiscard]] Node operator*() const { return (*list_)[i_]; }
        const_iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            auto before = *this;
            ++i_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.i_ == b.i_; }

    private:
        const NodeList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] const_iterator end() const noexcept { return {this, size()}; }

private:
    template <class Table, class Record>
    void append(NodeKind kind, Table& table, Record&& record) {
        push_slot(kind, table.size());
        table.push_back(std::forward<Record>(record));
    }
    void push_slot(NodeKind kind, std::size_t index);

    std::vector<NodeKind> kinds_;
    std::vector<std::uint32_t> slots_;  // index in the kind's table
    std::vector<EntryRecord> entries_;
    std::vector<ExitRecord> exits_;
    std::vector<SignalRecord> signals_;
    std::vector<FeatureRecord> features_;
    std::vector<PatternRecord> patterns_;
    std::vector<MetricRecord> metrics_;
    std::vector<char> contexts_;  // the metric contexts, one after another
    TextTable texts_;
};

struct GraphExecutionTrace {
    NodeList nodes;
    std::vector<Edge> edges;
    std::unordered_map<std::string, std::string> metadata;
    std::int64_t created_at = 0;  // Unix seconds, UTC

    // An empty trace created now.
    [[nodiscard]] static GraphExecutionTrace create();

    // One pair per Exit node, in their order, whose entry_id first names an Entry node.
    [[nodiscard]] std::vector<TradePair> trade_pairs() const;
    [[nodiscard]] std::size_t trade_pair_count() const;
    [[nodiscard]] TradeStatistics trade_statistics() const;
};

// The current UTC time in whole seconds since the Unix epoch.
[[nodiscard]] std::int64_t current_unix_seconds();

}  // namespace vyr::graph
