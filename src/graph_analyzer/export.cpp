#include "graph_analyzer/export.hpp"

#include <tuple>
#include <variant>

#include "common/json_record.hpp"

namespace vyr::analyzer {

namespace {

struct GraphCounts {
    std::uint64_t edge_count = 0;
    std::uint64_t feature_count = 0;
    std::uint64_t node_count = 0;
};

// A kind as {"<tag>": {payload}}.
template <class W, class... Kinds>
void write_kind(W& w, const std::variant<Kinds...>& kind) {
    std::visit(
        [&w](const auto& payload) {
            w.begin_object();
            w.plain_key(std::remove_cvref_t<decltype(payload)>::tag);
            json::write_json_value(w, payload);
            w.end_object();
        },
        kind);
}

}  // namespace

// Found by argument-dependent lookup from the record writers.
namespace node {
template <class W>
void write_json_value(W& w, const NodeType& kind) {
    write_kind(w, kind);
}
}  // namespace node

namespace edge {
template <class W>
void write_json_value(W& w, const EdgeType& kind) {
    write_kind(w, kind);
}
}  // namespace edge

}  // namespace vyr::analyzer

namespace vyr::json {

namespace a = vyr::analyzer;

template <>
struct RecordTable<a::node::Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields =
        std::tuple{field("timestamp", &a::node::Entry::timestamp), field("price", &a::node::Entry::price),
                   field("signal_strength", &a::node::Entry::signal_strength),
                   field("volume", &a::node::Entry::volume), field("features", &a::node::Entry::features)};
};

template <>
struct RecordTable<a::node::Exit> {
    static constexpr std::string_view name = "Exit";
    static constexpr auto fields =
        std::tuple{field("timestamp", &a::node::Exit::timestamp), field("price", &a::node::Exit::price),
                   field("exit_reason", &a::node::Exit::exit_reason), field("pnl", &a::node::Exit::pnl),
                   field("duration", &a::node::Exit::duration), field("features", &a::node::Exit::features)};
};

template <>
struct RecordTable<a::node::Feature> {
    static constexpr std::string_view name = "Feature";
    static constexpr auto fields =
        std::tuple{field("name", &a::node::Feature::name), field("value", &a::node::Feature::value),
                   field("timestamp", &a::node::Feature::timestamp), field("metadata", &a::node::Feature::metadata)};
};

template <>
struct RecordTable<a::node::Pattern> {
    static constexpr std::string_view name = "Pattern";
    static constexpr auto fields = std::tuple{
        field("pattern_id", &a::node::Pattern::pattern_id), field("confidence", &a::node::Pattern::confidence),
        field("components", &a::node::Pattern::components), field("success_rate", &a::node::Pattern::success_rate)};
};

template <>
struct RecordTable<a::node::Signal> {
    static constexpr std::string_view name = "Signal";
    static constexpr auto fields =
        std::tuple{field("signal_type", &a::node::Signal::signal_type), field("strength", &a::node::Signal::strength),
                   field("timestamp", &a::node::Signal::timestamp), field("features", &a::node::Signal::features)};
};

template <>
struct RecordTable<a::edge::Temporal> {
    static constexpr std::string_view name = "Temporal";
    static constexpr auto fields =
        std::tuple{field("duration", &a::edge::Temporal::duration), field("weight", &a::edge::Temporal::weight)};
};

template <>
struct RecordTable<a::edge::Causal> {
    static constexpr std::string_view name = "Causal";
    static constexpr auto fields =
        std::tuple{field("confidence", &a::edge::Causal::confidence), field("lag", &a::edge::Causal::lag),
                   field("strength", &a::edge::Causal::strength)};
};

template <>
struct RecordTable<a::edge::Correlation> {
    static constexpr std::string_view name = "Correlation";
    static constexpr auto fields = std::tuple{field("correlation", &a::edge::Correlation::correlation),
                                              field("significance", &a::edge::Correlation::significance)};
};

template <>
struct RecordTable<a::edge::Pattern> {
    static constexpr std::string_view name = "Pattern";
    static constexpr auto fields = std::tuple{field("pattern_type", &a::edge::Pattern::pattern_type),
                                              field("probability", &a::edge::Pattern::probability)};
};

template <>
struct RecordTable<a::GraphNode> {
    static constexpr std::string_view name = "GraphNode";
    static constexpr auto fields =
        std::tuple{field("id", &a::GraphNode::id), field("node_type", &a::GraphNode::node_type),
                   field("timestamp", &a::GraphNode::timestamp), field("metadata", &a::GraphNode::metadata)};
};

template <>
struct RecordTable<a::GraphEdge> {
    static constexpr std::string_view name = "GraphEdge";
    static constexpr auto fields =
        std::tuple{field("from", &a::GraphEdge::from), field("to", &a::GraphEdge::to),
                   field("edge_type", &a::GraphEdge::edge_type), field("weight", &a::GraphEdge::weight),
                   field("metadata", &a::GraphEdge::metadata)};
};

template <>
struct RecordTable<a::GraphCounts> {
    static constexpr std::string_view name = "GraphCounts";
    static constexpr auto fields = std::tuple{field("edge_count", &a::GraphCounts::edge_count),
                                              field("feature_count", &a::GraphCounts::feature_count),
                                              field("node_count", &a::GraphCounts::node_count)};
};

}  // namespace vyr::json

namespace vyr::analyzer {

std::string export_graph(const GraphAnalyzer& graph) {
    std::string out;
    json::JsonPrettyWriter w(out, {.exponent = json::ExponentStyle::Plain, .sorted_keys = true});
    const GraphCounts counts{graph.edges().size(), graph.feature_count(), graph.nodes().size()};
    w.begin_object();
    w.plain_key("edges");
    json::write_json_value(w, graph.edges());
    w.plain_key("metadata");
    json::write_json_value(w, counts);
    w.plain_key("nodes");
    json::write_json_value(w, graph.nodes());
    w.end_object();
    return out;
}

}  // namespace vyr::analyzer
