/*
 * Converts a GraphExecutionTrace to JSON text and back. For reading, the RecordFields lists name
 * each record's fields for the shared record code, and two read_json_value overloads handle exit
 * reasons and node arrays. A node is either an object tagged by a "type" member or an array whose
 * first element is the type and whose remaining elements are the fields in order. NodeReader
 * parses each node into a scratch value of its kind and then adds it to the NodeList. For writing,
 * write_document drives a JsonPrettyWriter through the nodes with NodeWriter, then writes edges,
 * metadata and created_at; when a sink is given, the text leaves in pieces between nodes.
 */
#include "graph_backtester/trace_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"

namespace vyr::graph {

// Value kinds of the trace that the shared record code does not know.
[[nodiscard]] json::JsonStatus read_json_value(json::JsonReader& r, GraphExitReason& out);
// Declared ahead of the record lists so that the record code can find them for the "reason" and
// "nodes" fields.
[[nodiscard]] json::JsonStatus read_json_value(json::JsonReader& r, NodeList& out);

}  // namespace vyr::graph

namespace vyr {

using graph::Edge;
using graph::EntryNode;
using graph::ExitNode;
using graph::FeatureNode;
using graph::GraphExecutionTrace;
using graph::MetricNode;
using graph::PatternNode;
using graph::SignalNode;

template <>
struct RecordFields<EntryNode> {
    // The name appears in length errors through struct_length_expected.
    static constexpr std::string_view name = "variant Node::Entry";
    // The tuple's order matters in two places: an array-form node gives its fields in this order,
    // and the reader's seen_ bits and hints are indexed by position in it.
    static constexpr auto fields =
        std::tuple{field("id", &EntryNode::id), field("time", &EntryNode::time), field("price", &EntryNode::price),
                   field("quantity", &EntryNode::quantity), field("direction", &EntryNode::direction),
                   field("signal_id", &EntryNode::signal_id)};
};

template <>
struct RecordFields<ExitNode> {
    static constexpr std::string_view name = "variant Node::Exit";
    static constexpr auto fields =
        std::tuple{field("id", &ExitNode::id),       field("time", &ExitNode::time),
                   field("price", &ExitNode::price), field("pnl", &ExitNode::pnl),
                   field("reason", &ExitNode::reason), field("entry_id", &ExitNode::entry_id)};
};

template <>
struct RecordFields<SignalNode> {
    static constexpr std::string_view name = "variant Node::Signal";
    static constexpr auto fields =
        std::tuple{field("id", &SignalNode::id), field("name", &SignalNode::name),
                   field("strength", &SignalNode::strength), field("time", &SignalNode::time),
                   field("features", &SignalNode::features)};
};

template <>
struct RecordFields<FeatureNode> {
    static constexpr std::string_view name = "variant Node::Feature";
    static constexpr auto fields = std::tuple{field("id", &FeatureNode::id), field("name", &FeatureNode::name),
                                              field("value", &FeatureNode::value), field("time", &FeatureNode::time)};
};

template <>
struct RecordFields<PatternNode> {
    static constexpr std::string_view name = "variant Node::Pattern";
    static constexpr auto fields =
        std::tuple{field("id", &PatternNode::id), field("label", &PatternNode::label),
                   field("confidence", &PatternNode::confidence), field("time", &PatternNode::time),
                   field("features", &PatternNode::features)};
};

template <>
struct RecordFields<MetricNode> {
    static constexpr std::string_view name = "variant Node::Metric";
    static constexpr auto fields =
        std::tuple{field("id", &MetricNode::id), field("name", &MetricNode::name), field("value", &MetricNode::value),
                   field("time", &MetricNode::time), field("context", &MetricNode::context)};
};

template <>
struct RecordFields<Edge> {
    // Edges are written and read only through this list by the shared record code.
    static constexpr std::string_view name = "Edge";
    static constexpr auto fields = std::tuple{field("from", &Edge::from), field("to", &Edge::to),
                                              field("label", &Edge::label), field("weight", &Edge::weight)};
};

template <>
struct RecordFields<GraphExecutionTrace> {
    static constexpr std::string_view name = "GraphExecutionTrace";
    // The writer emits these four keys in the same order; "nodes" is read by the NodeList overload
    // below.
    static constexpr auto fields =
        std::tuple{field("nodes", &GraphExecutionTrace::nodes), field("edges", &GraphExecutionTrace::edges),
                   field("metadata", &GraphExecutionTrace::metadata),
                   field("created_at", &GraphExecutionTrace::created_at)};
};

}  // namespace vyr

namespace vyr::graph {
namespace {

using json::JsonError;
using json::JsonErrorKind;
using json::JsonReader;
using json::JsonStatus;
using json::JsonToken;

// Listed in the error for an unknown "type" name.
constexpr std::string_view node_kinds_expected = "`Entry`, `Exit`, `Signal`, `Feature`, `Pattern`, `Metric`";
constexpr std::string_view exit_reasons_expected =
    "`TakeProfit`, `StopLoss`, `StrategyExit`, `EndOfData`, `MaxHoldTime`";

// Room past a piece's size for the node that ends it.
constexpr std::size_t piece_slack = std::size_t{64} << 10;

[[nodiscard]] std::size_t offset_in(std::string_view document, std::string_view part) {
    // part must view bytes inside document, otherwise the pointer difference has no meaning.
    return static_cast<std::size_t>(part.data() - document.data());
}

// A reader of a value captured from r's document.
[[nodiscard]] JsonReader captured(const JsonReader& r, std::string_view value) {
    const std::size_t begin = offset_in(r.document(), value);
    // The new reader is bounded to the value's bytes but keeps whole-document offsets, so its
    // errors point at the value's true place in the text.
    return JsonReader(r.document(), begin, begin + value.size(), r.depth() + 1, json::no_depth_limit);
}

// The node kind named by a "type" value: its index in node_kind_names.
[[nodiscard]] json::JsonResult<std::size_t> read_node_kind(JsonReader& r) {
    auto name = r.read_string("variant identifier");
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t k = 0; k < node_kind_names.size(); ++k) {
        // The index is returned as is, so node kinds, scratch slots and names all follow
        // node_kind_names order.
        if (*name == node_kind_names[k]) return k;
    }
    return std::unexpected(r.unknown_variant(*name, node_kinds_expected));
}

// The node starting at start read as members (or elements) only, every value skipped and
// only "type" read: the first fault of that reading, or the offset just past the node.
[[nodiscard]] json::JsonResult<std::size_t> collect_node(const JsonReader& r, std::size_t start, std::size_t depth) {
    // A second reader starts fresh at the node's first byte, leaving the caller's reader where the
    // failure happened.
    JsonReader scan(r.document(), start, r.document().size(), depth, json::no_depth_limit);
    const auto fault = [](JsonError e) { return json::JsonResult<std::size_t>(std::unexpected(std::move(e))); };
    if (scan.peek() == JsonToken::Object) {
        if (auto st = scan.begin_object(); !st) return fault(std::move(st.error()));
        bool typed = false;
        std::string_view key;
        for (;;) {
            auto more = scan.next_member(key);
            if (!more) return fault(std::move(more.error()));
            // The node's closing brace has been read, so the offset lies just past it.
            if (!*more) return scan.offset();
            if (key == "type") {
                // Checks a second "type" here too, so this scan finds the same duplicate fault
                // that a read would.
                if (typed) return fault(scan.duplicate_field("type"));
                if (auto kind = read_node_kind(scan); !kind) return fault(std::move(kind.error()));
                typed = true;
            } else if (auto st = scan.skip_value(); !st) {
                return fault(std::move(st.error()));
            }
        }
    }
    // Anything other than an object must open an array; otherwise begin_array's error is the
    // fault.
    if (auto st = scan.begin_array(); !st) return fault(std::move(st.error()));
    for (bool first = true;; first = false) {
        auto more = scan.next_element();
        if (!more) return fault(std::move(more.error()));
        if (!*more) return scan.offset();
        if (first) {
            // Only the first element, the kind name, is read; fields are only skipped, so this
            // finds faults in the text and type name alone.
            if (auto kind = read_node_kind(scan); !kind) return fault(std::move(kind.error()));
        } else if (auto st = scan.skip_value(); !st) {
            return fault(std::move(st.error()));
        }
    }
}

struct Member {
    // key owns a copy of its text, while value views the document, which outlives the node.
    std::string key;
    std::string_view value;
};

// Reads the nodes of one array, each straight into the list: its fields go into a
// scratch value of its kind (kept between nodes), then into the list's records.
class NodeReader {
public:
    explicit NodeReader(NodeList& out) : out_(out) {}

    [[nodiscard]] JsonStatus read(JsonReader& r) {
        // The node's start and depth are kept so that fail can scan the node again from its first
        // byte.
        start_ = r.offset();
        depth_ = r.depth();
        switch (r.peek()) {
            case JsonToken::Object: return read_object(r);
            case JsonToken::Array: return read_array(r);
            default: return std::unexpected(r.invalid_type("internally tagged enum Node"));
        }
    }

private:
    // A fault found while reading the node's fields: a fault of reading the node as
    // members only comes first (the same one, when it is a fault of the text itself);
    // else it is reported where the node closes.
    [[nodiscard]] JsonStatus fail(const JsonReader& r, JsonError e) const {
        // For example, in {"type":"Exit","price":"x",... with a bracket left unclosed, the syntax
        // fault found by the scan is reported, not the bad price.
        auto close = collect_node(r, start_, depth_);
        if (!close) return std::unexpected(std::move(close.error()));
        // Otherwise the field's error is moved to the offset just past the node, per the comment
        // above.
        r.relocate(e, *close);
        return std::unexpected(std::move(e));
    }

    [[nodiscard]] JsonStatus fail_at_close(const JsonReader& r, JsonError e) const {
        r.relocate(e, r.offset());
        return std::unexpected(std::move(e));
    }

    Node& begin_kind(std::size_t kind) {
        Node& node = scratch_[kind];
        // Scratch values are reused between nodes, so every field is overwritten except this
        // optional one, which would otherwise keep the previous entry's signal.
        if (kind == 0) std::get<EntryNode>(node).signal_id.reset();  // the one optional field
        // A fresh map (not a cleared one), so its order is that of a new node's.
        if (kind == 2) std::get<SignalNode>(node).features = std::unordered_map<std::string, double>();
        // seen_ holds one bit per field index for the node in progress; hint_ passes the index
        // after the last matched field on to field_named.
        seen_ = 0;
        hint_ = 0;
        return node;
    }

    // One member of a node whose kind is known.
    [[nodiscard]] JsonStatus read_member(JsonReader& from, Node& node, std::string_view key) {
        return std::visit(
            [&](auto& kind) -> JsonStatus {
                using Kind = std::remove_cvref_t<decltype(kind)>;
                const auto& names = field_names<Kind>;
                const auto index = field_named<Kind>(key, hint_);
                // Keys that name no field are skipped, not rejected.
                if (!index) return from.skip_value();
                const std::uint64_t bit = std::uint64_t{1} << *index;
                // For example, a second "price" member finds its bit already set and fails as a
                // duplicate field.
                if (seen_ & bit) return std::unexpected(from.duplicate_field(names[*index]));
                seen_ |= bit;
                hint_ = *index + 1;
                return json::read_field_value(from, kind, *index);
            },
            node);
    }

    std::optional<std::string_view> first_missing(const Node& node) const {
        return std::visit(
            [&](const auto& kind) { return json::first_missing_field<std::remove_cvref_t<decltype(kind)>>(seen_); },
            node);
    }

    [[nodiscard]] JsonStatus read_object(JsonReader& r) {
        if (auto st = r.begin_object(); !st) return st;
        Node* node = nullptr;
        // Members that come before "type" cannot be read yet, because the record kind is unknown,
        // so their raw values are kept.
        std::vector<Member> early;  // members before "type"
        std::string_view key;
        for (;;) {
            auto more = r.next_member(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (key == "type") {
                if (node != nullptr) return std::unexpected(r.duplicate_field("type"));
                auto kind = read_node_kind(r);
                if (!kind) return std::unexpected(std::move(kind.error()));
                node = &begin_kind(*kind);
                for (const auto& member : early) {
                    // Each early member is read from its captured bytes through a reader bounded
                    // to it, so its errors keep their true offsets.
                    JsonReader part = captured(r, member.value);
                    if (auto st = read_member(part, *node, member.key); !st) return fail(r, std::move(st.error()));
                }
                continue;
            }
            if (node == nullptr) {
                Member member{std::string(key), {}};
                // Capturing checks the value's syntax and yields its span without reading it as
                // any kind.
                auto value = r.capture_value();
                if (!value) return std::unexpected(std::move(value.error()));
                member.value = *value;
                early.push_back(std::move(member));
                continue;
            }
            if (auto st = read_member(r, *node, key); !st) return fail(r, std::move(st.error()));
        }
        // The object closed without any "type" member.
        if (node == nullptr) return std::unexpected(r.missing_field("type"));
        // A required field that never set its seen_ bit is reported at the node's closing brace.
        if (const auto missing = first_missing(*node)) return fail_at_close(r, r.missing_field(*missing));
        // The filled scratch value goes into the list's records; the scratch stays here for the
        // next node of its kind.
        out_.push_back(*node);
        return {};
    }

    [[nodiscard]] JsonStatus read_array(JsonReader& r) {
        if (auto st = r.begin_array(); !st) return st;
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // An empty array has no kind name, which is reported as a missing "type".
        if (!*more) return std::unexpected(r.missing_field("type"));
        auto kind = read_node_kind(r);
        if (!kind) return std::unexpected(std::move(kind.error()));
        Node& node = begin_kind(*kind);
        const std::size_t n =
            std::visit([](const auto& k) { return field_count<std::remove_cvref_t<decltype(k)>>; }, node);
        std::size_t count = 0;
        for (;; ++count) {
            more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            // Element count becomes field index count; elements past n are skipped, so counting
            // runs to the end and the error gives the true length.
            JsonStatus st = count < n ? std::visit([&](auto& k) { return json::read_field_value(r, k, count); }, node)
                                      : r.skip_value();
            if (!st) return fail(r, std::move(st.error()));
        }
        // For example, an Exit array has 6 fields: 5 values fail here with the record's expected
        // length, 7 fail below as "6 elements in sequence".
        if (count < n) {
            const std::string expected = std::visit(
                [&](const auto& k) {
                    return json::record_detail::struct_length_expected(
                        RecordFields<std::remove_cvref_t<decltype(k)>>::name, n);
                },
                node);
            return fail_at_close(r, r.invalid_length(count, expected));
        }
        if (count > n) return fail_at_close(r, r.invalid_length(count, std::to_string(n) + " elements in sequence"));
        out_.push_back(node);
        return {};
    }

    NodeList& out_;
    // One scratch value per alternative, in Node's order, because begin_kind takes slot 0 as
    // EntryNode and slot 2 as SignalNode.
    std::array<Node, std::variant_size_v<Node>> scratch_{EntryNode{},   ExitNode{},    SignalNode{},
                                                         FeatureNode{}, PatternNode{}, MetricNode{}};
    std::size_t start_ = 0;
    std::size_t depth_ = 0;
    std::uint64_t seen_ = 0;
    std::size_t hint_ = 0;
};

// The value of a one-member map form of an exit reason: null or {}.
[[nodiscard]] JsonStatus read_unit(JsonReader& r) {
    switch (r.peek()) {
        case JsonToken::Null: {
            // try_null takes the null token from the text.
            auto null = r.try_null();
            if (!null) return std::unexpected(std::move(null.error()));
            return {};
        }
        case JsonToken::Object: {
            if (auto st = r.begin_object(); !st) return st;
            std::string_view key;
            auto more = r.next_member(key);
            if (!more) return std::unexpected(std::move(more.error()));
            // An empty object counts as unit; an object with any member is rejected.
            if (!*more) return {};
            return std::unexpected(r.error(JsonErrorKind::InvalidType, "map, expected unit"));
        }
        default: return std::unexpected(r.invalid_type("unit"));
    }
}

[[nodiscard]] std::optional<GraphExitReason> exit_reason_named(std::string_view name) {
    for (std::size_t k = 0; k < graph_exit_reason_names.size(); ++k) {
        // The enum value is taken as the name's index in graph_exit_reason_names.
        if (name == graph_exit_reason_names[k]) return static_cast<GraphExitReason>(k);
    }
    return std::nullopt;
}

// ---- writing

class NodeWriter {
public:
    NodeWriter(json::JsonPrettyWriter& w, const NodeList& nodes) : w_(w), nodes_(nodes) {}

    void write(std::size_t i) {
        const NodeKind kind = nodes_.kind(i);
        // slot indexes the records of this kind alone, not the whole node list.
        const std::uint32_t slot = nodes_.slot(i);
        w_.begin_object();
        // "type" is written first, so reading this text never needs to hold members back.
        w_.plain_key("type");
        w_.string_value(node_kind_names[static_cast<std::size_t>(kind)]);
        switch (kind) {
            case NodeKind::Entry: {
                const auto& n = nodes_.entries()[slot];
                id("id", n.id);
                time(n.time);
                number("price", n.price);
                number("quantity", n.quantity);
                w_.plain_key("direction");
                w_.int_value(n.direction);
                if (n.signal_id) {
                    id("signal_id", *n.signal_id);
                } else {
                    // An absent signal is written as an explicit null rather than left out.
                    w_.plain_key("signal_id");
                    w_.null_value();
                }
                break;
            }
            case NodeKind::Exit: {
                const auto& n = nodes_.exits()[slot];
                id("id", n.id);
                time(n.time);
                number("price", n.price);
                number("pnl", n.pnl);
                w_.plain_key("reason");
                w_.string_value(graph_exit_reason_name(n.reason));
                id("entry_id", n.entry_id);
                break;
            }
            case NodeKind::Signal: {
                const auto& n = nodes_.signals()[slot];
                named(n.id, "name", n.name, "strength", n.strength, n.time);
                w_.plain_key("features");
                w_.begin_object();
                // Keys come out in the map's own iteration order, which is why the reader builds
                // each signal's map fresh.
                for (const auto& [name, value] : n.features) {
                    w_.key(nodes_.text(name));
                    w_.float_value(value);
                }
                w_.end_object();
                break;
            }
            case NodeKind::Feature: {
                const auto& n = nodes_.features()[slot];
                named(n.id(), "name", n.name, "value", n.value, n.time);
                break;
            }
            case NodeKind::Pattern: {
                const auto& n = nodes_.patterns()[slot];
                named(n.id, "label", n.label, "confidence", n.confidence, n.time);
                w_.plain_key("features");
                w_.begin_array();
                // Pattern features are symbols, written as their shared text.
                for (const auto symbol : n.features) w_.string_value(nodes_.text(symbol));
                w_.end_array();
                break;
            }
            case NodeKind::Metric: {
                const auto& n = nodes_.metrics()[slot];
                named(n.id(), "name", n.name, "value", n.value, n.time);
                text("context", nodes_.context(n));
                break;
            }
        }
        w_.end_object();
    }

private:
    // The id, a shared text, a number and the time: how four kinds begin.
    void named(NodeId node_id, std::string_view text_key, std::uint32_t symbol, std::string_view number_key,
               double value, std::int64_t when) {
        // The order id, text, number, time matches these kinds' RecordFields lists.
        id("id", node_id);
        text(text_key, nodes_.text(symbol));
        number(number_key, value);
        time(when);
    }
    void id(std::string_view key, NodeId value) {
        // One scratch string holds each id's text; it is cleared first because append_id adds to
        // its end.
        id_text_.clear();
        nodes_.append_id(id_text_, value);
        text(key, id_text_);
    }
    void text(std::string_view key, std::string_view value) {
        w_.plain_key(key);
        w_.string_value(value);
    }
    void number(std::string_view key, double value) {
        w_.plain_key(key);
        w_.float_value(value);
    }
    void time(std::int64_t value) {
        w_.plain_key("time");
        w_.int_value(value);
    }

    json::JsonPrettyWriter& w_;
    const NodeList& nodes_;
    std::string id_text_;
};

// The whole document into buffer; with a sink, each piece of piece_bytes or more goes
// out between two nodes and the buffer starts anew.
void write_document(const GraphExecutionTrace& trace, std::string& buffer, std::size_t piece_bytes,
                    const std::function<void(std::string&&)>* sink) {
    json::JsonPrettyWriter w(buffer, {.exponent = json::ExponentStyle::Plain});
    // The writer keeps a reference to buffer, so below only its contents are replaced, never the
    // string object.
    NodeWriter nodes(w, trace.nodes);
    w.begin_object();
    w.plain_key("nodes");
    w.begin_array();
    for (std::size_t i = 0; i < trace.nodes.size(); ++i) {
        nodes.write(i);
        // The check runs only after a whole node, so each piece ends between nodes; with 40 MiB
        // pieces, a buffer at 40 MiB plus 300 bytes after a node goes out at once.
        if (sink != nullptr && buffer.size() >= piece_bytes) {
            (*sink)(std::move(buffer));
            // A moved-from string's state is unspecified, so it is set to empty before it is
            // reused.
            buffer = std::string();
            buffer.reserve(piece_bytes + piece_slack);
        }
    }
    w.end_array();
    w.plain_key("edges");
    json::write_json_value(w, trace.edges);
    w.plain_key("metadata");
    json::write_json_value(w, trace.metadata);
    w.plain_key("created_at");
    w.int_value(trace.created_at);
    w.end_object();
    // The last piece holds the tail, including edges and metadata; with no nodes, the whole
    // document is this one piece.
    if (sink != nullptr) (*sink)(std::move(buffer));
}

}  // namespace

// Accepts "StopLoss" or a one-member map such as {"StopLoss": null} or {"StopLoss": {}}.
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, GraphExitReason& out) {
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
            // The name is copied because key is overwritten by the next next_member call below.
            const std::string name(key);
            auto value = r.capture_value();
            if (!value) return JsonStatus(std::unexpected(std::move(value.error())));
            more = r.next_member(key);
            if (!more) return JsonStatus(std::unexpected(std::move(more.error())));
            // A second member means the map is not the single-key form.
            if (*more) return JsonStatus(single_key());
            // The name is checked only after the map is known to have a single key, so a shape
            // fault is reported before an unknown name.
            const auto reason = exit_reason_named(name);
            if (!reason) return std::unexpected(r.unknown_variant(name, exit_reasons_expected));
            JsonReader part = captured(r, *value);
            if (auto st = read_unit(part); !st) return st;
            out = *reason;
            return {};
        }
        default: return std::unexpected(r.invalid_type("string or map"));
    }
}

[[nodiscard]] JsonStatus read_json_value(JsonReader& r, NodeList& out) {
    if (r.peek() != JsonToken::Array) return std::unexpected(r.invalid_type("a sequence"));
    if (auto st = r.begin_array(); !st) return st;
    // Resets out, so a list that is reused starts empty.
    out = NodeList();
    // A run's text takes about 140 bytes per node, most of them features: room for
    // that many, which costs address space only where the guess is high.
    const std::size_t remaining = r.document().size() - r.offset();
    // For example, 1,280,000 bytes left reserve room for 10,000 and 8,000 in the first two counts.
    out.reserve(remaining / 128, remaining / 160, 0, 0);
    NodeReader nodes(out);
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        // A node that fails stops the whole array with its error.
        if (auto st = nodes.read(r); !st) return st;
    }
}

std::string write_trace_json(const GraphExecutionTrace& trace) {
    // A run's nodes take about 150 bytes of text each; one allocation for most traces.
    std::string out;
    // For example, 1,000 nodes and 10 edges reserve 160,000 + 1,280 + 256 = 161,536 bytes.
    out.reserve(trace.nodes.size() * 160 + trace.edges.size() * 128 + 256);
    write_document(trace, out, 0, nullptr);
    return out;
}

void write_trace_json(const GraphExecutionTrace& trace, std::size_t piece_bytes,
                      const std::function<void(std::string&&)>& sink) {
    std::string buffer;
    // The minimum keeps a small trace from reserving a full piece; 1,000 nodes with 40 MiB pieces
    // reserve 160,000 bytes plus the 64 KiB slack.
    buffer.reserve(std::min(piece_bytes, trace.nodes.size() * 160 + trace.edges.size() * 128) + piece_slack);
    write_document(trace, buffer, piece_bytes, &sink);
}

[[nodiscard]] json::JsonResult<GraphExecutionTrace> read_trace_json(std::string_view text) {
    // Nothing here recurses, and skipped values may nest to any depth.
    JsonReader r(text, json::no_depth_limit);
    GraphExecutionTrace trace;
    if (auto st = json::read_json_value(r, trace); !st) return std::unexpected(std::move(st.error()));
    // After the value, finish must succeed as well, or its error is returned instead of the trace.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return trace;
}

}  // namespace vyr::graph
