// Fuzz target for the execution-trace JSON reader: any input ends in a trace or a
// positioned error. An accepted trace writes, reads back to the same trace and
// writes the same text again (hash-map members aside, whose order is not fixed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "fuzz_check.hpp"
#include "graph_backtester/trace_json.hpp"

namespace {

using namespace vyr::graph;
using vyr::fuzz::check;
using vyr::fuzz::same_bits;

bool same(double a, double b) { return same_bits(a, b); }
bool same(const std::string& a, const std::string& b) { return a == b; }
bool same(std::int64_t a, std::int64_t b) { return a == b; }
bool same(std::int32_t a, std::int32_t b) { return a == b; }
bool same(GraphExitReason a, GraphExitReason b) { return a == b; }
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }
template <class V>
bool same(const std::unordered_map<std::string, V>& a, const std::unordered_map<std::string, V>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const auto it = b.find(key);
        if (it == b.end() || !same(value, it->second)) return false;
    }
    return true;
}

bool same(const EntryNode& a, const EntryNode& b) {
    return same(a.id, b.id) && same(a.time, b.time) && same(a.price, b.price) && same(a.quantity, b.quantity) &&
           same(a.direction, b.direction) && same(a.signal_id, b.signal_id);
}
bool same(const ExitNode& a, const ExitNode& b) {
    return same(a.id, b.id) && same(a.time, b.time) && same(a.price, b.price) && same(a.pnl, b.pnl) &&
           same(a.reason, b.reason) && same(a.entry_id, b.entry_id);
}
bool same(const SignalNode& a, const SignalNode& b) {
    return same(a.id, b.id) && same(a.name, b.name) && same(a.strength, b.strength) && same(a.time, b.time) &&
           same(a.features, b.features);
}
bool same(const FeatureNode& a, const FeatureNode& b) {
    return same(a.id, b.id) && same(a.name, b.name) && same(a.value, b.value) && same(a.time, b.time);
}
bool same(const PatternNode& a, const PatternNode& b) {
    return same(a.id, b.id) && same(a.label, b.label) && same(a.confidence, b.confidence) && same(a.time, b.time) &&
           same(a.features, b.features);
}
bool same(const MetricNode& a, const MetricNode& b) {
    return same(a.id, b.id) && same(a.name, b.name) && same(a.value, b.value) && same(a.time, b.time) &&
           same(a.context, b.context);
}

bool same(const GraphExecutionTrace& a, const GraphExecutionTrace& b) {
    if (a.nodes.size() != b.nodes.size() || a.edges.size() != b.edges.size()) return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        if (a.nodes[i].index() != b.nodes[i].index()) return false;
        const bool equal = std::visit(
            [&](const auto& node) { return same(node, std::get<std::decay_t<decltype(node)>>(b.nodes[i])); },
            a.nodes[i]);
        if (!equal) return false;
    }
    for (std::size_t i = 0; i < a.edges.size(); ++i) {
        const Edge& x = a.edges[i];
        const Edge& y = b.edges[i];
        if (!same(x.from, y.from) || !same(x.to, y.to) || !same(x.label, y.label) || !same(x.weight, y.weight)) {
            return false;
        }
    }
    return same(a.metadata, b.metadata) && a.created_at == b.created_at;
}

// Whether the written text is fixed: no hash map with two members or more.
bool fixed_order(const GraphExecutionTrace& trace) {
    if (trace.metadata.size() > 1) return false;
    for (const Node& node : trace.nodes) {
        if (const auto* signal = std::get_if<SignalNode>(&node); signal != nullptr && signal->features.size() > 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto trace = read_trace_json(text);
    if (!trace) {
        vyr::fuzz::check_json_error(trace.error(), text);
        return 0;
    }
    // Numbers out of the float range are reading errors, so every float read is
    // finite and the written text reads back.
    const std::string written = write_trace_json(*trace);
    const auto again = read_trace_json(written);
    check(again.has_value());
    check(same(*trace, *again));
    if (fixed_order(*trace)) check(write_trace_json(*again) == written);
    // Written in small pieces, the text is the same.
    std::string joined;
    write_trace_json(*trace, 64, [&](std::string&& piece) { joined += piece; });
    check(joined == written);
    // The trade queries run on any trace read.
    const auto pairs = trace->trade_pairs();
    check(pairs.size() == trace->trade_pair_count());
    const auto statistics = trace->trade_statistics();
    check(pairs.empty() == statistics.empty());
    return 0;
}
