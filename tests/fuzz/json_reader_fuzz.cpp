// Fuzz target for the JSON reader: any input must end in a record or an error
// with a position inside the text, never a crash, a hang or an out-of-bounds read.
// A record that is read must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "core/backtest_json.hpp"
#include "fuzz_check.hpp"

namespace {

// Every generic value kind the record tables offer.
struct Probe {
    std::int32_t small = 0;
    std::optional<std::uint64_t> count;
    std::vector<std::string> names;
    std::unordered_map<std::string, std::string> labels;
    std::optional<double> level;
};

}  // namespace

template <>
struct vyr::RecordFields<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::tuple{
        field("small", &Probe::small), field("count", &Probe::count), field("names", &Probe::names),
        field("labels", &Probe::labels), field("level", &Probe::level),
    };
};

namespace {

using vyr::fuzz::check;
using vyr::fuzz::check_json_error;

// Sorted keys make the text independent of map iteration order.
std::string canonical(const vyr::BacktestResult& r) {
    std::string out;
    vyr::json::JsonCompactWriter w(out, {.exponent = vyr::json::ExponentStyle::Plus, .sorted_keys = true});
    write_json_value(w, r.metrics);
    write_json_value(w, r.trade_analysis);
    vyr::BacktestResult rest = r;
    rest.metrics.clear();
    rest.trade_analysis.clear();
    vyr::write_json_compact(rest, w);
    return out;
}

void backtest_result(std::string_view text) {
    auto r = vyr::backtest_result_from_json(text);
    if (!r) return check_json_error(r.error(), text);
    std::string pretty;
    vyr::json::JsonPrettyWriter w(pretty);
    vyr::write_json_pretty(*r, w);
    auto again = vyr::backtest_result_from_json(pretty);
    check(again.has_value());
    check(canonical(*again) == canonical(*r));
}

void probe(std::string_view text) {
    auto p = vyr::json::read_json_document<Probe>(text);
    if (!p) return check_json_error(p.error(), text);
    std::string compact;
    vyr::json::JsonCompactWriter w(compact, {.sorted_keys = true});
    write_json_value(w, *p);
    auto again = vyr::json::read_json_document<Probe>(compact);
    check(again.has_value());
    std::string second;
    vyr::json::JsonCompactWriter w2(second, {.sorted_keys = true});
    write_json_value(w2, *again);
    check(second == compact);
}

void skip(std::string_view text) {
    vyr::json::JsonReader r(text);
    auto st = r.skip_value();
    if (st) st = r.finish();
    if (!st) check_json_error(st.error(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    backtest_result(text);
    probe(text);
    skip(text);
    return 0;
}
