/*
 * Exposes a graph execution trace to Python as the read-only class PyGraphExecutionTrace. A class
 * description maps each Python method name to a free function or member that takes the trace. The
 * helpers turn the trace into Python values: JSON text from the pieced writer, trade pairs as a
 * list of dicts, node counts per kind as a dict, and a short repr. from_json reads a str argument
 * in place through Utf8Text, and raise_json_error turns a read failure into ValueError carrying
 * the reader's message.
 */
#include "graph_backtester/trace_bindings.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "graph_backtester/trace_json.hpp"
#include "python/arguments.hpp"
#include "python/constructor.hpp"
#include "python/dicts.hpp"
#include "python/errors.hpp"
#include "python/methods.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

using graph::GraphExecutionTrace;

// The text is written in pieces and copied into the str piece by piece, each piece freed
// once copied, so the whole text is held about once. A text with non-ASCII bytes is
// joined and decoded as a whole.
[[nodiscard]] PyObject* to_json(const GraphExecutionTrace& trace) {
    // Above the allocator's largest heap block (32 MiB), so each piece is mapped on its own
    // and goes back to the system when freed.
    constexpr std::size_t piece_bytes = std::size_t{40} << 20;
    // Every piece is kept until the total length is known, because PyUnicode_New needs the final
    // length before any byte is copied.
    std::vector<std::string> pieces;
    graph::write_trace_json(trace, piece_bytes, [&](std::string&& piece) { pieces.push_back(std::move(piece)); });
    std::size_t total = 0;
    bool ascii = true;
    for (const auto& piece : pieces) {
        total += piece.size();
        // One pass finds both the length and whether every byte is ASCII, which decides between
        // the two paths below.
        ascii = ascii && is_ascii(piece);
    }
    // Only pure ASCII can be copied raw into a str, so any other text is joined and decoded as
    // UTF-8 to get its characters.
    if (!ascii) {
        std::string text;
        text.reserve(total);
        for (auto& piece : pieces) {
            text += piece;
            // Swapping with an empty string frees this piece's buffer right away, so the joined
            // copy grows as the pieces shrink.
            std::string().swap(piece);
        }
        return to_py(std::string_view(text));
    }
    // With a max character of 127, Python makes a compact ASCII str whose data is total bytes, one
    // per character, so raw bytes can be placed straight into it.
    PyObject* str = checked(PyUnicode_New(static_cast<Py_ssize_t>(total), 127));
    char* out = static_cast<char*>(PyUnicode_DATA(str));
    for (auto& piece : pieces) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
        // Each piece is freed as soon as it is copied, so the pieces and the str overlap by at
        // most one piece.
        std::string().swap(piece);
    }
    return str;
}

[[nodiscard]] std::uint64_t get_trade_count(const GraphExecutionTrace& trace) { return trace.trade_pair_count(); }

[[nodiscard]] PyObject* get_trades(const GraphExecutionTrace& trace) {
    const auto pairs = trace.trade_pairs();
    // The list starts with size empty slots, and the loop fills every index from 0 to size - 1,
    // one dict each.
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [entry, exit] = pairs[i];
        Ref dict(checked(PyDict_New()));
        set_dict_item(dict.get(), "entry_time", to_py(entry.time));
        set_dict_item(dict.get(), "entry_price", to_py(entry.price));
        set_dict_item(dict.get(), "quantity", to_py(entry.quantity));
        set_dict_item(dict.get(), "direction", to_py(entry.direction));
        set_dict_item(dict.get(), "exit_time", to_py(exit.time));
        set_dict_item(dict.get(), "exit_price", to_py(exit.price));
        set_dict_item(dict.get(), "pnl", to_py(exit.pnl));
        // The reason enum is stored by its text name, the same names the JSON writer uses.
        set_dict_item(dict.get(), "exit_reason", to_py(graph::graph_exit_reason_name(exit.reason)));
        // Wraps around on overflow, in the trace's own time unit.
        const auto duration = static_cast<std::int64_t>(static_cast<std::uint64_t>(exit.time) -
                                                        static_cast<std::uint64_t>(entry.time));
        // For example, entry 100 and exit 160 give 60, and entry 160 with exit 100 gives -60
        // through the unsigned subtraction.
        set_dict_item(dict.get(), "duration", to_py(duration));
        // PyList_SET_ITEM takes over the dict's reference without any checks, hence the release;
        // it is valid only because i is below the list's size.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

[[nodiscard]] PyObject* get_node_counts(const GraphExecutionTrace& trace) {
    // One counter per name in node_kind_names, indexed by the numeric value of the node's kind.
    std::array<std::uint64_t, graph::node_kind_names.size()> counts{};
    for (std::size_t i = 0; i < trace.nodes.size(); ++i) ++counts[static_cast<std::size_t>(trace.nodes.kind(i))];
    Ref dict(checked(PyDict_New()));
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // Kinds with no nodes are left out, so a trace without nodes gives an empty dict.
        if (counts[k] != 0) set_dict_item(dict.get(), graph::node_kind_names[k].data(), to_py(counts[k]));
    }
    return dict.release();
}

PyObject* trace_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        auto trace = Shared<GraphExecutionTrace>::take(self);
        // An empty handle ends the call with nullptr.
        if (!trace) return nullptr;
        const std::string text = "PyGraphExecutionTrace(nodes=" + std::to_string(trace->nodes.size()) +
                                 ", edges=" + std::to_string(trace->edges.size()) +
                                 ", trades=" + std::to_string(trace->trade_pair_count()) + ")";
        return to_py(std::string_view(text));
    });
}

// A str argument read in place: its own UTF-8 text, not a copy, valid for the call.
struct Utf8Text {
    // Views the str's own UTF-8 buffer, so it is valid only while the argument object lives.
    std::string_view text;
};

using py::from_py;

[[nodiscard]] bool from_py(PyObject* object, Utf8Text& out) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // Python returns the UTF-8 buffer cached on the object, or NULL with an exception set when the
    // text cannot be encoded, such as a lone surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out.text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// A failed read is turned into ValueError by raise_json_error through or_raise in the description
// below.
[[nodiscard]] auto from_json(Utf8Text json) { return graph::read_trace_json(json.text); }

void raise_json_error(const json::JsonError& error) {
    raise_with_text(PyExc_ValueError, "JSON deserialization error: " + error.message());
}

}  // namespace

// Built once, on the first call, as a function-local static, and returned by reference after that.
const ClassDescription& PyClass<GraphExecutionTrace>::description() {
    static const ClassDescription description{
        .name = "PyGraphExecutionTrace",
        .doc = "Python wrapper for GraphExecutionTrace",
        .signature = "()",
        .constructor = made_constructor<GraphExecutionTrace, GraphExecutionTrace::create>,
        .methods = {method<to_json>({"to_json", "($self)", "Export to JSON string"}),
                    static_method<GraphExecutionTrace, from_json, or_raise<raise_json_error>>(
                        {"from_json", "(json)", "Import from JSON string"}),
                    method<&GraphExecutionTrace::trade_statistics>({"get_metrics", "($self)", "Get performance metrics"}),
                    method<get_trade_count>({"get_trade_count", "($self)", "Get number of trades"}),
                    method<get_trades>({"get_trades", "($self)", "Get all trades as list of dictionaries"}),
                    method<get_node_counts>({"get_node_counts", "($self)", "Get nodes count by type"})},
        .repr = trace_repr,
    };
    return description;
}

}  // namespace vyr::py
