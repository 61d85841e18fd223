// The JSON form of graph nodes and edges: record tables of every node and edge
// kind, and each kind written as a single-key object {"<tag>": {payload}}.
#pragma once

#include <tuple>
#include <type_traits>
#include <variant>

#include "common/json_record.hpp"
#include "graph_analyzer/graph.hpp"

namespace vyr::analyzer {

namespace json_form {

// A kind as {"<tag>": {payload}}.
template <class W, class... Kinds>
void write_kind(W& w, const std::variant<Kinds...>& kind) {
    // The variant's active payload picks the tag. For example, an edge::Temporal is written as
    // {"Temporal": {"duration": ..., "weight": ...}}, one key wrapping the payload's record.
    std::visit(
        [&w](const auto& payload) {
            w.begin_object();
            // The tag is a static member of the payload type, so node::Pattern and edge::Pattern
            // both write "Pattern". Which one applies is decided by the variant being written, not
            // by the key.
            w.plain_key(std::remove_cvref_t<decltype(payload)>::tag);
            // Writes the payload through its RecordFields table below, so the inner object's keys
            // are the field names listed there.
            json::write_json_value(w, payload);
            w.end_object();
        },
        kind);
}

}  // namespace json_form

// Found by argument-dependent lookup from the record writers.
namespace node {
// Placed in namespace node because the alternatives of NodeType live there. Argument-dependent
// lookup on a std::variant searches the namespaces of its template arguments, so unqualified
// write_json_value calls in the record writer find this overload.
template <class W>
void write_json_value(W& w, const NodeType& kind) {
    json_form::write_kind(w, kind);
}
}  // namespace node

namespace edge {
// The edge counterpart of the node overload. It sits in namespace edge, where the EdgeType
// alternatives are declared, so lookup from the record writer finds it.
template <class W>
void write_json_value(W& w, const EdgeType& kind) {
    json_form::write_kind(w, kind);
}
}  // namespace edge

}  // namespace vyr::analyzer

namespace vyr {

// The record table of an entry payload: each field pairs the JSON key with the member it reads.
// The name matches the node's tag.
template <>
struct RecordFields<analyzer::node::Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields = std::tuple{
        field("timestamp", &analyzer::node::Entry::timestamp),
        field("price", &analyzer::node::Entry::price),
        field("signal_strength", &analyzer::node::Entry::signal_strength),
        field("volume", &analyzer::node::Entry::volume),
        field("features", &analyzer::node::Entry::features),
    };
};

// The exit payload's table. exit_reason is a string, and pnl and duration are numbers.
template <>
struct RecordFields<analyzer::node::Exit> {
    static constexpr std::string_view name = "Exit";
    static constexpr auto fields = std::tuple{
        field("timestamp", &analyzer::node::Exit::timestamp),
        field("price", &analyzer::node::Exit::price),
        field("exit_reason", &analyzer::node::Exit::exit_reason),
        field("pnl", &analyzer::node::Exit::pnl),
        field("duration", &analyzer::node::Exit::duration),
        field("features", &analyzer::node::Exit::features),
    };
};

template <>
struct RecordFields<analyzer::node::Feature> {
    static constexpr std::string_view name = "Feature";
    static constexpr auto fields = std::tuple{
        field("name", &analyzer::node::Feature::name),
        field("value", &analyzer::node::Feature::value),
        field("timestamp", &analyzer::node::Feature::timestamp),
        field("metadata", &analyzer::node::Feature::metadata),
    };
};

template <>
struct RecordFields<analyzer::node::Pattern> {
    static constexpr std::string_view name = "Pattern";
    static constexpr auto fields = std::tuple{
        field("pattern_id", &analyzer::node::Pattern::pattern_id),
        field("confidence", &analyzer::node::Pattern::confidence),
        field("components", &analyzer::node::Pattern::components),
        field("success_rate", &analyzer::node::Pattern::success_rate),
    };
};

template <>
struct RecordFields<analyzer::node::Signal> {
    static constexpr std::string_view name = "Signal";
    static constexpr auto fields = std::tuple{
        field("signal_type", &analyzer::node::Signal::signal_type),
        field("strength", &analyzer::node::Signal::strength),
        field("timestamp", &analyzer::node::Signal::timestamp),
        field("features", &analyzer::node::Signal::features),
    };
};

// Edge payload tables follow the same pattern; here Temporal's duration and weight become the
// inner object of {"Temporal": {...}}.
template <>
struct RecordFields<analyzer::edge::Temporal> {
    static constexpr std::string_view name = "Temporal";
    static constexpr auto fields = std::tuple{
        field("duration", &analyzer::edge::Temporal::duration),
        field("weight", &analyzer::edge::Temporal::weight),
    };
};

template <>
struct RecordFields<analyzer::edge::Causal> {
    static constexpr std::string_view name = "Causal";
    static constexpr auto fields = std::tuple{
        field("confidence", &analyzer::edge::Causal::confidence),
        field("lag", &analyzer::edge::Causal::lag),
        field("strength", &analyzer::edge::Causal::strength),
    };
};

template <>
struct RecordFields<analyzer::edge::Correlation> {
    static constexpr std::string_view name = "Correlation";
    static constexpr auto fields = std::tuple{
        field("correlation", &analyzer::edge::Correlation::correlation),
        field("significance", &analyzer::edge::Correlation::significance),
    };
};

// Shares the record name "Pattern" with node::Pattern. They stay apart because each is a separate
// RecordFields specialization chosen by its type.
template <>
struct RecordFields<analyzer::edge::Pattern> {
    static constexpr std::string_view name = "Pattern";
    static constexpr auto fields = std::tuple{
        field("pattern_type", &analyzer::edge::Pattern::pattern_type),
        field("probability", &analyzer::edge::Pattern::probability),
    };
};

// The node_type field is a NodeType variant, written through the node overload above as a
// single-key tagged object.
template <>
struct RecordFields<analyzer::GraphNode> {
    static constexpr std::string_view name = "GraphNode";
    static constexpr auto fields = std::tuple{
        field("id", &analyzer::GraphNode::id),
        field("node_type", &analyzer::GraphNode::node_type),
        field("timestamp", &analyzer::GraphNode::timestamp),
        field("metadata", &analyzer::GraphNode::metadata),
    };
};

// from and to hold node ids such as "entry_3", not indices. edge_type goes through the edge
// overload as a tagged object.
template <>
struct RecordFields<analyzer::GraphEdge> {
    static constexpr std::string_view name = "GraphEdge";
    static constexpr auto fields = std::tuple{
        field("from", &analyzer::GraphEdge::from),
        field("to", &analyzer::GraphEdge::to),
        field("edge_type", &analyzer::GraphEdge::edge_type),
        field("weight", &analyzer::GraphEdge::weight),
        field("metadata", &analyzer::GraphEdge::metadata),
    };
};

}  // namespace vyr
