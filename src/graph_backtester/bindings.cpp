/*
 * Registers the backtester's Python functions and the execution-trace class in a module.
 * `run_graph_backtest_py` forwards to the engine, and an engine error is raised as RuntimeError.
 * `load_csv_info` loads a CSV and reports its row count, headers, feature columns and time range.
 * `validate_strategy_json` compiles the rules and always answers with a dict keyed "valid". A str
 * that cannot be encoded as UTF-8 is turned into such an answer before compiling.
 */
#include "graph_backtester/bindings.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "graph_backtester/csv_loader.hpp"
#include "graph_backtester/engine.hpp"
#include "graph_backtester/strategy.hpp"
#include "graph_backtester/trace_bindings.hpp"
#include "python/dicts.hpp"
#include "python/errors.hpp"
#include "python/file_name.hpp"
#include "python/methods.hpp"
#include "python/module_support.hpp"
#include "python/ref.hpp"

namespace vyr::graph {
namespace {

using py::checked;
using py::raise_with_text;
using py::Ref;
using py::set_dict_item;
using py::to_py;

// The engine's message text follows a fixed "Backtest error: " prefix.
void raise_backtest_error(const BacktestError& error) {
    raise_with_text(PyExc_RuntimeError, "Backtest error: " + error.message());
}

// The facts of a CSV file as a dict; null with the error pending when it cannot be read.
[[nodiscard]] PyObject* load_csv_info(const py::FileName& csv_file) {
    // Headers and feature columns are read from the loader only after `load` has run.
    CsvBarLoader loader(csv_file.path);
    auto bars = loader.load();
    if (!bars) {
        raise_with_text(PyExc_OSError, "CSV loading error: " + bars.error().debug());
        return nullptr;
    }
    Ref info(checked(PyDict_New()));
    set_dict_item(info.get(), "rows", to_py(static_cast<std::uint64_t>(bars->size())));
    set_dict_item(info.get(), "headers", to_py(loader.headers));
    set_dict_item(info.get(), "features", to_py(loader.feature_columns()));
    // An empty file yields no "start_time" or "end_time" key at all, so callers must test for
    // them.
    if (!bars->empty()) {
        set_dict_item(info.get(), "start_time", to_py(bars->front().timestamp));
        set_dict_item(info.get(), "end_time", to_py(bars->back().timestamp));
    }
    return info.release();
}

[[nodiscard]] auto run_graph_backtest_py(const py::FileName& csv_file, std::string_view strategy_json,
                                         double initial_capital, double commission, double slippage) {
    return run_graph_backtest(csv_file.path, strategy_json, initial_capital, commission, slippage);
}

// A str that UTF-8 cannot hold: the first surrogate code point, placed as the JSON
// reader places its errors (line from 1, column in bytes of that line, from 1).
[[nodiscard]] std::string surrogate_message(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::size_t line = 1;
    std::size_t column = 1;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            char code[8];
            // Surrogates lie in D800–DFFF, so exactly four hex digits are written and fit the
            // 8-byte buffer.
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            return std::string("lone surrogate U+") + code + " at line " + std::to_string(line) + " column " +
                   std::to_string(column);
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            column += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }
    }
    // Reached when the scan finds no surrogate; the message then has no position.
    return "lone surrogate";
}

// The failure answer: "valid" is False and "error" holds the reason, with no count keys.
[[nodiscard]] PyObject* invalid_strategy(std::string_view message) {
    Ref result(checked(PyDict_New()));
    set_dict_item(result.get(), "valid", to_py(false));
    set_dict_item(result.get(), "error", to_py(message));
    return result.release();
}

// The strategy_json argument: its text, or why a str that UTF-8 cannot hold is no valid
// text (every str gets an answer, not an error).
struct StrategyText {
    std::string json;
    std::optional<std::string> unencodable;
};

[[nodiscard]] bool from_py(PyObject* object, StrategyText& out) {
    // Only a str that fails UTF-8 conversion takes this path. Non-str objects go to the generic
    // conversion below, which reports its own error.
    if (PyUnicode_Check(object) && PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) {
        // Other failures keep their pending exception, and false makes the call raise it.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return false;
        }
        // The encode error must be cleared, because the call now returns a normal dict and no
        // exception may be left pending.
        PyErr_Clear();
        out.unencodable = surrogate_message(object);
        return true;
    }
    return py::from_py(object, out.json);
}

[[nodiscard]] PyObject* validate_strategy_json(const StrategyText& text) {
    if (text.unencodable) {
        return invalid_strategy(*text.unencodable);
    }
    // A compile failure becomes a "valid": False answer, not a Python exception.
    const auto strategy = compile_rules(text.json);
    if (!strategy) {
        return invalid_strategy(strategy.error().message());
    }
    Ref result(checked(PyDict_New()));
    set_dict_item(result.get(), "valid", to_py(true));
    const StrategyConfig& config = strategy->config;
    set_dict_item(result.get(), "entry_rules_count", to_py(static_cast<std::uint64_t>(config.entry_rules.size())));
    set_dict_item(result.get(), "exit_rules_count", to_py(static_cast<std::uint64_t>(config.exit_rules.size())));
    set_dict_item(result.get(), "has_stop_loss", to_py(config.stop_loss_pct.has_value()));
    set_dict_item(result.get(), "has_take_profit", to_py(config.take_profit_pct.has_value()));
    // An unset position size is reported as 1.0.
    set_dict_item(result.get(), "position_size", to_py(config.position_size.value_or(1.0)));
    return result.release();
}

}  // namespace

bool init_graph_backtester_module(PyObject* module) {
    // The interpreter keeps pointers into the table: it lives for the process.
    static py::MethodTable functions(std::vector{
        py::function<run_graph_backtest_py, py::or_raise<raise_backtest_error>>(
            {"run_graph_backtest_py", "(csv_file, strategy_json, initial_capital, commission, slippage)",
             "Python function to run graph backtest"}),
        py::function<load_csv_info>({"load_csv_info", "(csv_file)", "Python function to load CSV data info"}),
        py::function<validate_strategy_json>(
            {"validate_strategy_json", "(strategy_json)", "Python function to validate strategy JSON"}),
    });
    // The class is added first; if that fails, `&&` skips adding the functions and the module init
    // reports failure.
    return py::add_class<GraphExecutionTrace>(module) && py::add_functions(module, functions);
}

}  // namespace vyr::graph
