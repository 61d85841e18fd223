#include "graph_backtester/trace_json.hpp"

#include <cstdint>
#include <tuple>
#include <utility>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"

namespace vyr::graph {

// Value kinds of the trace that the shared record code does not know.
json::JsonStatus read_json_value(json::JsonReader& r, GraphExitReason& out);
json::JsonStatus read_json_value(json::JsonReader& r, Node& out);
template <class W>
void write_json_value(W& w, GraphExitReason reason) {
    w.string_value(graph_exit_reason_name(reason));
}
template <class W>
void write_json_value(W& w, const Node& node);

}  // namespace vyr::graph

namespace vyr::json {

using graph::Edge;
using graph::EntryNode;
using graph::ExitNode;
using graph::FeatureNode;
using graph::GraphExecutionTrace;
using graph::MetricNode;
using graph::PatternNode;
using graph::SignalNode;

template <>
struct RecordTable<EntryNode> {
    static constexpr std::string_view name = "variant Node::Entry";
    static constexpr auto fields =
        std::tuple{field("id", &EntryNode::id), field("time", &EntryNode::time), field("price", &EntryNode::price),
                   field("quantity", &EntryNode::quantity), field("direction", &EntryNode::direction),
                   field("signal_id", &EntryNode::signal_id)};
};

template <>
struct RecordTable<ExitNode> {
    static constexpr std::string_view name = "variant Node::Exit";
    static constexpr auto fields =
        std::tuple{field("id", &ExitNode::id),       field("time", &ExitNode::time),
                   field("price", &ExitNode::price), field("pnl", &ExitNode::pnl),
                   field("reason", &ExitNode::reason), field("entry_id", &ExitNode::entry_id)};
};

template <>
struct RecordTable<SignalNode> {
    static constexpr std::string_view name = "variant Node::Signal";
    static constexpr auto fields =
        std::tuple{field("id", &SignalNode::id), field("name", &SignalNode::name),
                   field("strength", &SignalNode::strength), field("time", &SignalNode::time),
                   field("features", &SignalNode::features)};
};

template <>
struct RecordTable<FeatureNode> {
    static constexpr std::string_view name = "variant Node::Feature";
    static constexpr auto fields = std::tuple{field("id", &FeatureNode::id), field("name", &FeatureNode::name),
                                              field("value", &FeatureNode::value), field("time", &FeatureNode::time)};
};

template <>
struct RecordTable<PatternNode> {
    static constexpr std::string_view name = "variant Node::Pattern";
    static constexpr auto fields =
        std::tuple{field("id", &PatternNode::id), field("label", &PatternNode::label),
                   field("confidence", &PatternNode::confidence), field("time", &PatternNode::time),
                   field("features", &PatternNode::features)};
};

template <>
struct RecordTable<MetricNode> {
    static constexpr std::string_view name = "variant Node::Metric";
    static constexpr auto fields =
        std::tuple{field("id", &MetricNode::id), field("name", &MetricNode::name), field("value", &MetricNode::value),
                   field("time", &MetricNode::time), field("context", &MetricNode::context)};
};

template <>
struct RecordTable<Edge> {
    static constexpr std::string_view name = "Edge";
    static constexpr auto fields = std::tuple{field("from", &Edge::from), field("to", &Edge::to),
                                              field("label", &Edge::label), field("weight", &Edge::weight)};
};

template <>
struct RecordTable<GraphExecutionTrace> {
    static constexpr std::string_view name = "GraphExecutionTrace";
    static constexpr auto fields =
        std::tuple{field("nodes", &GraphExecutionTrace::nodes), field("edges", &GraphExecutionTrace::edges),
                   field("metadata", &GraphExecutionTrace::metadata),
                   field("created_at", &GraphExecutionTrace::created_at)};
};

}  // namespace vyr::json

namespace vyr::graph {
namespace {

using json::JsonError;
using json::JsonErrorKind;
using json::JsonReader;
using json::JsonStatus;
using json::JsonToken;

constexpr std::string_view node_kinds_expected = "`Entry`, `Exit`, `Signal`, `Feature`, `Pattern`, `Metric`";
constexpr std::string_view exit_reasons_expected =
    "`TakeProfit`, `StopLoss`, `StrategyExit`, `EndOfData`, `MaxHoldTime`";

template <class Kind>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(json::RecordTable<Kind>::fields)>>;

std::size_t offset_in(std::string_view document, std::string_view part) {
    return static_cast<std::size_t>(part.data() - document.data());
}

// Reads a value captured from r's document, one level inside the container just closed;
// an error moves to that container's end.
template <class Read>
JsonStatus read_captured(const JsonReader& r, std::string_view value, std::size_t close, Read&& read) {
    const std::size_t begin = offset_in(r.document(), value);
    JsonReader part(r.document(), begin, begin + value.size(), r.depth() + 1);
    JsonStatus st = read(part);
    if (!st) r.relocate(st.error(), close);
    return st;
}

// The node kind named by a "type" value: its index in node_kind_names.
json::JsonResult<std::size_t> read_node_kind(JsonReader& r) {
    auto name = r.read_string("variant identifier");
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t k = 0; k < node_kind_names.size(); ++k) {
        if (*name == node_kind_names[k]) return k;
    }
    return std::unexpected(r.unknown_variant(*name, node_kinds_expected));
}

struct Member {
    std::string key;
    std::string_view value;
};

// Fields of a node object whose members were collected.
template <class Kind>
JsonStatus read_node_fields(const JsonReader& r, const std::vector<Member>& members, std::size_t close, Kind& out) {
    static constexpr auto names = json::record_detail::field_names<Kind>();
    std::uint64_t seen = 0;
    for (const auto& member : members) {
        const auto index = json::field_index<Kind>(member.key);
        if (!index) continue;
        const std::uint64_t bit = std::uint64_t{1} << *index;
        if (seen & bit) {
            JsonError e = r.duplicate_field(names[*index]);
            r.relocate(e, close);
            return std::unexpected(std::move(e));
        }
        seen |= bit;
        if (auto st = read_captured(r, member.value, close,
                                    [&](JsonReader& part) { return json::read_field_value(part, out, *index); });
            !st) {
            return st;
        }
    }
    if (const auto missing = json::first_missing_field<Kind>(seen)) {
        JsonError e = r.missing_field(*missing);
        r.relocate(e, close);
        return std::unexpected(std::move(e));
    }
    return {};
}

// Fields of a node array: every field in order after the kind's name.
template <class Kind>
JsonStatus read_node_elements(const JsonReader& r, const std::vector<std::string_view>& values, std::size_t close,
                              Kind& out) {
    constexpr std::size_t n = field_count<Kind>;
    const auto fail = [&](JsonError e) -> JsonStatus {
        r.relocate(e, close);
        return std::unexpected(std::move(e));
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= values.size()) {
            return fail(
                r.invalid_length(i, json::record_detail::struct_length_expected(json::RecordTable<Kind>::name, n)));
        }
        if (auto st = read_captured(r, values[i], close,
                                    [&](JsonReader& part) { return json::read_field_value(part, out, i); });
            !st) {
            return st;
        }
    }
    if (values.size() > n) {
        return fail(r.invalid_length(values.size(), std::to_string(n) + " elements in sequence"));
    }
    return {};
}

template <std::size_t... K>
Node make_node(std::size_t kind, std::index_sequence<K...>) {
    Node node;
    (void)((kind == K ? (node.emplace<K>(), true) : false) || ...);
    return node;
}

JsonStatus read_node_object(JsonReader& r, Node& out) {
    if (auto st = r.begin_object(); !st) return st;
    std::optional<std::size_t> kind;
    std::vector<Member> members;
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (key == "type") {
            if (kind) return std::unexpected(r.duplicate_field("type"));
            auto k = read_node_kind(r);
            if (!k) return std::unexpected(std::move(k.error()));
            kind = *k;
            continue;
        }
        Member member{std::string(key), {}};
        auto value = r.capture_value();
        if (!value) return std::unexpected(std::move(value.error()));
        member.value = *value;
        members.push_back(std::move(member));
    }
    const std::size_t close = r.offset();
    if (!kind) return std::unexpected(r.missing_field("type"));
    out = make_node(*kind, std::make_index_sequence<std::variant_size_v<Node>>{});
    return std::visit([&](auto& node) { return read_node_fields(r, members, close, node); }, out);
}

JsonStatus read_node_array(JsonReader& r, Node& out) {
    if (auto st = r.begin_array(); !st) return st;
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(r.missing_field("type"));
    auto kind = read_node_kind(r);
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::vector<std::string_view> values;
    for (;;) {
        more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto value = r.capture_value();
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(*value);
    }
    const std::size_t close = r.offset();
    out = make_node(*kind, std::make_index_sequence<std::variant_size_v<Node>>{});
    return std::visit([&](auto& node) { return read_node_elements(r, values, close, node); }, out);
}

// The value of a one-member map form of an exit reason: null or {}.
JsonStatus read_unit(JsonReader& r) {
    switch (r.peek()) {
        case JsonToken::Null: {
            auto null = r.try_null();
            if (!null) return std::unexpected(std::move(null.error()));
            return {};
        }
        case JsonToken::Object: {
            if (auto st = r.begin_object(); !st) return st;
            std::string_view key;
            auto more = r.next_member(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            return std::unexpected(r.error(JsonErrorKind::InvalidType, "map, expected unit"));
        }
        default: return std::unexpected(r.invalid_type("unit"));
    }
}

std::optional<GraphExitReason> exit_reason_named(std::string_view name) {
    for (std::size_t k = 0; k < graph_exit_reason_names.size(); ++k) {
        if (name == graph_exit_reason_names[k]) return static_cast<GraphExitReason>(k);
    }
    return std::nullopt;
}

template <class W, class Kind>
void write_node_fields(W& w, const Kind& node) {
    std::apply(
        [&](const auto&... field) { ((w.plain_key(field.name), write_json_value(w, node.*(field.member))), ...); },
        json::RecordTable<Kind>::fields);
}

}  // namespace

JsonStatus read_json_value(JsonReader& r, GraphExitReason& out) {
    switch (r.peek()) {
        case JsonToken::String: {
            auto name = r.read_string();
            if (!name) return std::unexpected(std::move(name.error()));
            const auto reason = exit_reason_named(*name);
            if (!reason) return std::unexpected(r.unknown_variant(*name, exit_reasons_expected));
            out = *reason;
            return {};
        }
        case JsonToken::Object: {
            if (auto st = r.begin_object(); !st) return st;
            const auto single_key = [&] {
                return std::unexpected(r.error(JsonErrorKind::InvalidValue, "map, expected map with a single key"));
            };
            std::string_view key;
            auto more = r.next_member(key);
            if (!more) return JsonStatus(std::unexpected(std::move(more.error())));
            if (!*more) return JsonStatus(single_key());
            const std::string name(key);
            auto value = r.capture_value();
            if (!value) return JsonStatus(std::unexpected(std::move(value.error())));
            more = r.next_member(key);
            if (!more) return JsonStatus(std::unexpected(std::move(more.error())));
            if (*more) return JsonStatus(single_key());
            const auto reason = exit_reason_named(name);
            if (!reason) return std::unexpected(r.unknown_variant(name, exit_reasons_expected));
            const std::size_t begin = offset_in(r.document(), *value);
            JsonReader part(r.document(), begin, begin + value->size(), r.depth() + 1);
            if (auto st = read_unit(part); !st) return st;
            out = *reason;
            return {};
        }
        default: return std::unexpected(r.invalid_type("string or map"));
    }
}

JsonStatus read_json_value(JsonReader& r, Node& out) {
    switch (r.peek()) {
        case JsonToken::Object: return read_node_object(r, out);
        case JsonToken::Array: return read_node_array(r, out);
        default: return std::unexpected(r.invalid_type("internally tagged enum Node"));
    }
}

template <class W>
void write_json_value(W& w, const Node& node) {
    w.begin_object();
    w.plain_key("type");
    w.string_value(node_kind_name(node));
    std::visit([&](const auto& kind) { write_node_fields(w, kind); }, node);
    w.end_object();
}

std::string write_trace_json(const GraphExecutionTrace& trace) {
    // A run's nodes take about 170 bytes of text each; one allocation for most traces.
    std::string out;
    out.reserve(trace.nodes.size() * 176 + trace.edges.size() * 128 + 256);
    json::JsonPrettyWriter w(out, {.exponent = json::ExponentStyle::Plain});
    json::write_json_value(w, trace);
    return out;
}

json::JsonResult<GraphExecutionTrace> read_trace_json(std::string_view text) {
    return json::read_json_document<GraphExecutionTrace>(text);
}

}  // namespace vyr::graph
