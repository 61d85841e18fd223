/*
 * Tests the declared field tables of RecordFields: finding a field by name from a starting hint,
 * visiting a member by index, and the JSON writing and reading built from the declared tuple. Two
 * test records are declared here. Shouted's label is written through ShoutWriter but read back by
 * its type, unchanged. The later tests check that trading and dashboard records write exactly
 * their declared field names, in order. keys_of reads those keys back out of the emitted text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/record_fields.hpp"
#include "core/backtest_json.hpp"
#include "core/types_fields.hpp"
#include "dashboard/dashboard_json.hpp"

namespace {

// weight is optional, which makes optional_field true at index 2 and lets a JSON null read into
// it.
struct Sample {
    std::int64_t id = 0;
    std::string label;
    std::optional<double> weight;
};

// A field written by a writer of its own: the label in upper case.
struct Shouted {
    std::int64_t id = 0;
    std::string label;
};

struct ShoutWriter {
    template <class W>
    void operator()(W& w, const std::string& value) const {
        std::string upper = value;
        // Only ASCII a to z are shifted and every other byte passes through, so "quiet" becomes
        // "QUIET".
        for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        w.string_value(upper);
    }
};

}  // namespace

template <>
struct vyr::RecordFields<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields =
        std::tuple{field("id", &Sample::id), field("label", &Sample::label), field("weight", &Sample::weight)};
};

template <>
struct vyr::RecordFields<Shouted> {
    static constexpr std::string_view name = "Shouted";
    // label is declared before id, so the compact writer emits label first unless sorted keys are
    // requested.
    static constexpr auto fields = std::tuple{field("label", &Shouted::label, ShoutWriter{}), field("id", &Shouted::id)};
};

namespace vyr {
namespace {

// Writes any value with the compact writer's default options into a fresh string.
std::string compact(const auto& value) {
    std::string out;
    json::JsonCompactWriter w(out);
    json::write_json_value(w, value);
    return out;
}

TEST(RecordFields, FieldsAreFoundByNameAndReachedByIndex) {
    EXPECT_EQ(field_named<Sample>("id"), 0u);
    EXPECT_EQ(field_named<Sample>("weight"), 2u);
    // Name lookup is case-sensitive, so "Weight" is not found.
    EXPECT_EQ(field_named<Sample>("Weight"), std::nullopt);
    // The hint is only where the search starts.
    EXPECT_EQ(field_named<Sample>("weight", 2), 2u);
    // id at index 0 lies before the hint 2 and is still found, so the search covers the whole
    // tuple. A hint of 9, past the end, still finds label.
    EXPECT_EQ(field_named<Sample>("id", 2), 0u);
    EXPECT_EQ(field_named<Sample>("label", 9), 1u);
    EXPECT_EQ(field_named<Sample>("", 1), std::nullopt);
    EXPECT_TRUE((optional_field<Sample, 2>));
    EXPECT_FALSE((optional_field<Sample, 1>));

    Sample sample;
    const auto set = [](auto& member) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
            member = "set";
            return true;
        } else {
            return false;
        }
    };
    // visit_field returns the visitor's result. Index 0 is an int64, so set returns false and
    // leaves id at 0. Index 3 is past the three fields and also yields false.
    EXPECT_FALSE(visit_field(sample, 0, set));
    EXPECT_TRUE(visit_field(sample, 1, set));
    EXPECT_FALSE(visit_field(sample, 3, set));
    EXPECT_EQ(sample.label, "set");
    EXPECT_EQ(sample.id, 0);
}

TEST(RecordFields, JsonFormComesFromTheDeclaration) {
    const Sample sample{.id = 7, .label = "a", .weight = 0.5};
    EXPECT_EQ(compact(sample), R"({"id":7,"label":"a","weight":0.5})");

    // Members may come in any order, and a null reads into an empty optional.
    const auto back = json::read_json_document<Sample>(R"({"weight":null,"label":"b","id":3})");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, 3);
    EXPECT_EQ(back->label, "b");
    EXPECT_FALSE(back->weight.has_value());

    const auto missing = json::read_json_document<Sample>(R"({"id":3})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("missing field `label`"), std::string::npos) << missing.error().message();
    // The array form is read by position, so one element against three declared fields fails and
    // the error names the expected count.
    const auto short_array = json::read_json_document<Sample>("[1]");
    ASSERT_FALSE(short_array.has_value());
    EXPECT_NE(short_array.error().message().find("struct Sample with 3 elements"), std::string::npos)
        << short_array.error().message();
}

// A field with a writer of its own is written by it, in either key order; reading is by type.
TEST(RecordFields, FieldWriterWritesItsField) {
    const Shouted shouted{.id = 4, .label = "quiet"};
    EXPECT_EQ(compact(shouted), R"({"label":"QUIET","id":4})");
    std::string sorted;
    // With sorted_keys the members are reordered, yet label still goes through ShoutWriter.
    json::JsonCompactWriter w(sorted, {.sorted_keys = true});
    json::write_json_value(w, shouted);
    EXPECT_EQ(sorted, R"({"id":4,"label":"QUIET"})");
    const auto back = json::read_json_document<Shouted>(R"({"id":4,"label":"quiet"})");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->label, "quiet");
}

// The keys of a JSON object, in document order.
std::vector<std::string> keys_of(std::string_view text) {
    json::JsonReader r(text);
    std::vector<std::string> keys;
    EXPECT_TRUE(r.begin_object().has_value());
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        // Stops on a read error as well as at the end of the object, so a bad document yields the
        // keys read so far.
        if (!more || !*more) break;
        keys.emplace_back(key);
        EXPECT_TRUE(r.skip_value().has_value());
    }
    return keys;
}

template <DeclaredRecord R>
std::vector<std::string> declared_names() {
    // Expands the fields tuple into its names, in declaration order, for comparison with the
    // written keys.
    return std::apply([](const auto&... f) { return std::vector<std::string>{std::string(f.name)...}; },
                      RecordFields<R>::fields);
}

template <class R>
std::vector<std::string> written_keys(const R& value) {
    std::string out;
    json::JsonCompactWriter w(out);
    // Goes through write_json_compact rather than write_json_value, so each record's own writing
    // entry point is what gets checked.
    write_json_compact(value, w);
    return keys_of(out);
}

// The trading records' JSON keys are their declared fields, in order.
TEST(RecordFields, TradingRecordsWriteTheirDeclaredFields) {
    EXPECT_EQ(written_keys(TradeResult{}), declared_names<TradeResult>());
    EXPECT_EQ(written_keys(BacktestResult{}), declared_names<BacktestResult>());
    EXPECT_EQ(written_keys(DailyReturn{}), declared_names<DailyReturn>());
    EXPECT_EQ(written_keys(BacktestDrawdownPoint{}), declared_names<BacktestDrawdownPoint>());
}

// The dashboard's keys are its declared fields, in order, in both layouts; the embedded
// backtest result keeps its own number form ("1e+16") beside the dashboard's ("1e16").
TEST(RecordFields, DashboardWritesItsDeclaredFields) {
    dashboard::DashboardResult result;
    // 1e16 is large enough that the two number forms differ, which the checks on the pretty text
    // below rely on.
    result.backtest_result.initial_capital = 1e16;
    result.performance_metrics.total_return = 1e16;
    EXPECT_EQ(written_keys(result), declared_names<dashboard::DashboardResult>());
    const std::string pretty = dashboard::dashboard_json_text(result);
    EXPECT_EQ(keys_of(pretty), declared_names<dashboard::DashboardResult>());
    EXPECT_NE(pretty.find(R"("initial_capital": 1e+16)"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find(R"("total_return": 1e16)"), std::string::npos) << pretty;
}

}  // namespace
}  // namespace vyr
