/*
 * Tests the JSON writers: string escaping, the pretty and compact layouts of one token sequence,
 * number formatting under exponent styles, record output through RecordFields specializations with
 * optional key sorting, and spilling into a MappedBuffer once the in-memory text passes a bound.
 * The helpers write_nested and write_document drive either writer type through an identical
 * sequence of calls, so outputs can be compared across layouts and across bounds. Calls must stay
 * balanced: every begin_object or begin_array is closed, and each value inside an object follows
 * its key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/mapped_buffer.hpp"

namespace {

using vyr::json::ExponentStyle;
using vyr::json::JsonCompactWriter;
using vyr::json::JsonPrettyWriter;

// Returns exactly what append_json_string adds to an empty string, so each case compares the whole
// token, surrounding quotes included.
std::string escaped(std::string_view s) {
    std::string out;
    vyr::json::append_json_string(out, s);
    return out;
}

TEST(JsonWriter, StringEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"key\nwith line feed", R"("key\nwith line feed")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out);
}

// {"a": [1, [], {}, [true, null]], "b": {"c": "x"}, "d": {}}
template <class W>
std::string write_nested(vyr::json::WriterOptions options = {}) {
    std::string out;
    // The writer appends into out, and out is returned only after the outermost end_object has
    // closed the text.
    W w(out, options);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.int_value(1);
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.bool_value(true);
    w.null_value();
    w.end_array();
    w.end_array();
    w.key("b");
    w.begin_object();
    w.key("c");
    w.string_value("x");
    w.end_object();
    w.key("d");
    w.begin_object();
    w.end_object();
    w.end_object();
    return out;
}

// Pretty output uses two spaces per level and a newline after each opener and comma, with ": "
// after keys. Empty containers stay on one line as [] and {}, and no newline follows the last
// closer.
TEST(JsonWriter, PrettyLayout) {
    EXPECT_EQ(write_nested<JsonPrettyWriter>(),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    [],\n"
              "    {},\n"
              "    [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  ],\n"
              "  \"b\": {\n"
              "    \"c\": \"x\"\n"
              "  },\n"
              "  \"d\": {}\n"
              "}");
}

TEST(JsonWriter, CompactLayout) {
    // Compact output holds the same tokens in the same order, with no whitespace at all.
    EXPECT_EQ(write_nested<JsonCompactWriter>(), R"({"a":[1,[],{},[true,null]],"b":{"c":"x"},"d":{}})");
}

TEST(JsonWriter, EmptyTopLevelContainers) {
    std::string out;
    JsonPrettyWriter w(out);
    w.begin_array();
    w.end_array();
    // An empty top-level array prints as "[]" in pretty mode, with nothing between the brackets.
    EXPECT_EQ(out, "[]");
}

// Levels past the stack-built indentation lay out the same way.
TEST(JsonWriter, DeepNestingKeepsTheLayout) {
    // 150 objects plus the inner array put the array's items at level 151, which is 302 spaces of
    // indentation.
    constexpr std::size_t levels = 150;
    std::string out;
    JsonPrettyWriter w(out);
    for (std::size_t i = 0; i < levels; ++i) {
        w.begin_object();
        w.key("k");
    }
    w.begin_array();
    w.int_value(1);
    w.string_value("s");
    w.end_array();
    for (std::size_t i = 0; i < levels; ++i) w.end_object();

    std::string expected;
    // Starts a new line indented two spaces per level, as the writer does before each nested token
    // and each closer.
    const auto line = [&](std::size_t level) {
        expected += '\n';
        expected.append(2 * level, ' ');
    };
    // Each object opens, breaks to the next level and writes its key, so the next object (or the
    // array) follows ": " on that same line.
    for (std::size_t i = 0; i < levels; ++i) {
        expected += '{';
        line(i + 1);
        expected += "\"k\": ";
    }
    expected += '[';
    line(levels + 1);
    expected += "1,";
    line(levels + 1);
    expected += "\"s\"";
    line(levels);
    expected += ']';
    // The closers are traced back out: ] sits at level 150, and each } sits one level lower,
    // ending with the outermost at level 0.
    for (std::size_t i = levels; i > 0; --i) {
        line(i - 1);
        expected += '}';
    }
    EXPECT_EQ(out, expected);
}

// Long texts and texts with escapes take the slow path, with the same separators.
TEST(JsonWriter, LongAndEscapedTexts) {
    const std::string long_text(100, 'x');
    // The writer is taken by value and the string it wrote into is returned, so one body serves
    // both writer types. Each writer is a temporary that lasts until the call ends.
    const auto write = [&](auto w, std::string& out) {
        w.begin_object();
        w.key(long_text);
        w.string_value(long_text);
        w.key("a\"b");
        w.string_value("line\nfeed");
        w.end_object();
        return out;
    };
    std::string pretty, compact;
    EXPECT_EQ(write(JsonPrettyWriter(pretty), pretty),
              "{\n  \"" + long_text + "\": \"" + long_text + "\",\n  \"a\\\"b\": \"line\\nfeed\"\n}");
    EXPECT_EQ(write(JsonCompactWriter(compact), compact),
              "{\"" + long_text + "\":\"" + long_text + "\",\"a\\\"b\":\"line\\nfeed\"}");
}

// By default, 1e16 is written with no plus sign and whole doubles keep ".0", as in 100.0. NaN and
// both infinities become null, since JSON has no token for them.
TEST(JsonWriter, NumbersAndExponentStyles) {
    std::string out;
    JsonCompactWriter w(out);
    w.begin_array();
    w.float_value(1e16);
    w.float_value(2.5e-7);
    w.float_value(100.0);
    w.float_value(std::numeric_limits<double>::quiet_NaN());
    w.float_value(std::numeric_limits<double>::infinity());
    w.float_value(-std::numeric_limits<double>::infinity());
    {
        // The scope switches the writer to Plus only while it lives, so 1e16 is written as 1e+16
        // inside the block and as 1e16 again after it.
        vyr::json::ExponentStyleScope scope(w, ExponentStyle::Plus);
        w.float_value(1e16);
    }
    w.float_value(1e16);
    // The int64 minimum and the uint64 maximum check that integers across the full range print
    // digit for digit.
    w.int_value(std::numeric_limits<std::int64_t>::min());
    w.uint_value(std::numeric_limits<std::uint64_t>::max());
    w.end_array();
    EXPECT_EQ(out, "[1e16,2.5e-7,100.0,null,null,null,1e+16,1e16,-9223372036854775808,18446744073709551615]");
}

// A record with keys out of byte order, a map and a nested record list.
struct Point {
    std::int64_t timestamp = 0;
    double equity = 0.0;
    double returns = 0.0;
    double cumulative_returns = 0.0;
};

struct Chart {
    std::string title;
    std::vector<Point> points;
    // An unordered_map's iteration order is unspecified. For that reason FieldOrder replaces the
    // labels with a single entry, and only the sorted tests use all five.
    std::unordered_map<std::string, double> labels;
    // Left empty, scale is written as null.
    std::optional<double> scale;
};

}  // namespace

// Each field pairs a JSON key with a member pointer. Unsorted writers emit fields in the tuple's
// order.
template <>
struct vyr::RecordFields<Point> {
    static constexpr std::string_view name = "Point";
    static constexpr auto fields = std::tuple{
        field("timestamp", &Point::timestamp),
        field("equity", &Point::equity),
        field("returns", &Point::returns),
        field("cumulative_returns", &Point::cumulative_returns),
    };
};

// The field list mixes a string, a vector of records, a map and an optional, so write_json_value
// must recurse through each kind.
template <>
struct vyr::RecordFields<Chart> {
    static constexpr std::string_view name = "Chart";
    static constexpr auto fields = std::tuple{
        field("title", &Chart::title),
        field("points", &Chart::points),
        field("labels", &Chart::labels),
        field("scale", &Chart::scale),
    };
};

namespace {

Chart sample_chart() {
    Chart c;
    c.title = "eq";
    // The second point carries 1e16, 2.5e-7 and -0.0, so record output goes through the same float
    // formatting, and the sign of negative zero is kept.
    c.points = {{1000, 100000.0, 0.0, 0.0}, {2000, 1e16, 2.5e-7, -0.0}};
    // The keys differ in case, one is a prefix of another ("al" and "alpha"), and one is
    // non-ASCII, so the sorted tests show how keys compare.
    c.labels = {{"zeta", 1.0}, {"alpha", 2.0}, {"Beta", 3.0}, {"\xc3\xa9t\xc3\xa9", 4.0}, {"al", 5.0}};
    return c;
}

TEST(JsonRecordWriter, FieldOrder) {
    Chart c = sample_chart();
    c.labels = {{"only", 1.0}};
    std::string out;
    JsonCompactWriter w(out);
    // Without sorted_keys, record fields come out in RecordFields order.
    write_json_value(w, c);
    EXPECT_EQ(out,
              R"({"title":"eq","points":[{"timestamp":1000,"equity":100000.0,"returns":0.0,"cumulative_returns":0.0},)"
              R"({"timestamp":2000,"equity":1e16,"returns":2.5e-7,"cumulative_returns":-0.0}],)"
              R"("labels":{"only":1.0},"scale":null})");
}

TEST(JsonRecordWriter, SortedKeysAtEveryLevel) {
    Chart c = sample_chart();
    c.scale = 2.0;
    std::string out;
    // Sorting applies to record fields and map keys at every level, by bytes. "Beta" precedes "al"
    // because uppercase bytes are lower, "al" precedes "alpha" as its prefix, and the non-ASCII
    // key comes last.
    JsonCompactWriter w(out, {.exponent = ExponentStyle::Plain, .sorted_keys = true});
    write_json_value(w, c);
    EXPECT_EQ(out,
              R"({"labels":{"Beta":3.0,"al":5.0,"alpha":2.0,"zeta":1.0,")"
              "\xc3\xa9t\xc3\xa9"
              R"(":4.0},"points":[{"cumulative_returns":0.0,"equity":100000.0,"returns":0.0,"timestamp":1000},)"
              R"({"cumulative_returns":-0.0,"equity":1e16,"returns":2.5e-7,"timestamp":2000}],"scale":2.0,"title":"eq"})");
}

TEST(JsonRecordWriter, SortedPrettyMatchesSortedCompact) {
    const Chart c = sample_chart();
    std::string pretty, compact;
    JsonPrettyWriter pw(pretty, {.exponent = ExponentStyle::Plain, .sorted_keys = true});
    JsonCompactWriter cw(compact, {.exponent = ExponentStyle::Plain, .sorted_keys = true});
    write_json_value(pw, c);
    write_json_value(cw, c);
    std::string squeezed;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char ch = pretty[i];
        // A quote preceded by a backslash is escaped and does not toggle in_string. None of the
        // sample's strings ends in a backslash, so this check is enough here.
        if (ch == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
        // Dropping spaces and newlines outside strings leaves text equal to the compact output,
        // provided both writers sort alike and differ only in whitespace.
        if (!in_string && (ch == ' ' || ch == '\n')) continue;
        squeezed += ch;
    }
    EXPECT_EQ(squeezed, compact);
}

// Every kind of token, texts that take the slow path, levels past the stack-built
// indentation and a record.
template <class W>
void write_document(W& w) {
    w.begin_object();
    w.key("numbers");
    w.begin_array();
    // Writes 300 numbers: signed values from -100 upward, unsigned values shifted into the high
    // bits, and fractions i/7 with long decimal expansions.
    for (int i = 0; i < 100; ++i) {
        w.int_value(i * 7919 - 100);
        w.uint_value(static_cast<std::uint64_t>(i) << 40);
        w.float_value(i / 7.0);
    }
    w.end_array();
    w.key(std::string(100, 'k'));
    w.string_value("line\nfeed \"quoted\" " + std::string(80, 'x'));
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("deep");
    // 100 nested arrays under the outer object reach depth 101.
    for (int i = 0; i < 100; ++i) w.begin_array();
    w.string_value("s");
    for (int i = 0; i < 100; ++i) w.end_array();
    w.key("a\"b");
    w.null_value();
    w.key("chart");
    write_json_value(w, sample_chart());
    w.end_object();
}

// Wherever the bound falls between tokens, a writer that spills writes the same text,
// and its buffer holds little more than the bound.
template <class W>
void expect_same_text_when_spilled() {
    std::string whole;
    W plain(whole);
    write_document(plain);
    // The bound steps by one up to 700 bytes, then by 97 up to one past the whole text. Spills
    // therefore fall at many token boundaries, and the largest bound covers a run where nothing
    // spills.
    for (std::size_t bound = 0; bound <= whole.size() + 1; bound += bound < 700 ? 1 : 97) {
        vyr::MappedBuffer sink;
        std::string piece;
        W w(piece, sink, bound);
        write_document(w);
        EXPECT_LT(piece.size(), bound + 2048) << bound;
        // spill moves what is left in piece into sink. Without it, the text written after the last
        // automatic spill would be missing from sink.
        w.spill();
        EXPECT_TRUE(piece.empty());
        // ASSERT stops at the first bound that differs, rather than repeating the failure for
        // every later bound.
        ASSERT_EQ(sink.view(), whole) << bound;
    }
}

TEST(JsonWriter, SpillingWritesTheSameText) {
    expect_same_text_when_spilled<JsonCompactWriter>();
    expect_same_text_when_spilled<JsonPrettyWriter>();
}

}  // namespace
