/*
 * Tests JsonReader and the record layer built on it. Pair is registered through RecordFields, so
 * read_json_document can decode it from an object or from a two-element array. read_pair turns
 * either the result or the error message into one string for table comparison. Positions in
 * messages are a line and a 1-based column: the column of the offending byte, or for end of input
 * the length of the last line. Later tests use the reader directly for typed scalars, string
 * decoding, depth limits on skipped values, and capturing a value's raw text to read later through
 * a range reader that keeps whole-document positions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/number_text.hpp"

namespace {

// a has no optional wrapper, so the tables report it missing when absent. b may be absent or null.
struct Pair {
    std::int64_t a = 0;
    std::optional<double> b;
};

}  // namespace

// name appears in "expected struct Pair" messages. The order of fields gives the positions used by
// the array form and the indexes used by field_named and first_missing_field.
template <>
struct vyr::RecordFields<Pair> {
    static constexpr std::string_view name = "Pair";
    static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

namespace {

using vyr::json::JsonReader;
using vyr::json::JsonToken;

// "ok a=<a> b=<b>" or the error message.
std::string read_pair(std::string_view text) {
    auto p = vyr::json::read_json_document<Pair>(text);
    if (!p) return p.error().message();
    std::string s = "ok a=" + std::to_string(p->a) + " b=";
    if (p->b) {
        // The Plus style shows an integral b such as 2 as "2.0".
        vyr::json::append_json_float(s, *p->b, vyr::json::ExponentStyle::Plus);
    } else {
        s += "absent";
    }
    return s;
}

struct Row {
    std::string_view input;
    std::string_view expected;
};

TEST(JsonReader, SyntaxMessagesAndPositions) {
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n  ", "EOF while parsing a value at line 2 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a": 1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x": [)", "EOF while parsing a list at line 1 column 7"},
        {R"({"x": "ab)", "EOF while parsing a string at line 1 column 9"},
        {R"({"x": "\)", "EOF while parsing a string at line 1 column 8"},
        {R"({"x": "\uD83D)", "EOF while parsing a string at line 1 column 13"},
        {R"({"x" 1})", "expected `:` at line 1 column 6"},
        {R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 9"},
        {R"({"x": nulx})", "expected ident at line 1 column 10"},
        {R"({"x": trUe})", "expected ident at line 1 column 9"},
        {R"({"x": @})", "expected value at line 1 column 7"},
        {R"({"x": ]})", "expected value at line 1 column 7"},
        {R"({1: 2})", "key must be a string at line 1 column 2"},
        {R"({"x": "\q"})", "invalid escape at line 1 column 9"},
        {R"({"x": "\u12G4"})", "invalid escape at line 1 column 12"},
        // Surrogates must pair where a string is decoded (here a key).
        {R"({"\uD800x": 1})", "unexpected end of hex escape at line 1 column 9"},
        {R"({"\uD800\u0041": 1})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"\uDC00": 1})", "invalid unicode code point at line 1 column 8"},
        {"{\"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"x": 01})", "invalid number at line 1 column 8"},
        {R"({"x": -})", "invalid number at line 1 column 8"},
        {R"({"x": 1.})", "invalid number at line 1 column 9"},
        {R"({"x": 1e})", "invalid number at line 1 column 9"},
        {R"({"x": 1e999})", "number out of range at line 1 column 11"},
        {R"({"x": [1,]})", "trailing comma at line 1 column 10"},
        {R"({"a": 1,})", "trailing comma at line 1 column 9"},
        {R"({"a": 1} x)", "trailing characters at line 1 column 10"},
        {R"({"a": 1}{})", "trailing characters at line 1 column 9"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_pair(row.input), row.expected) << row.input;
}

TEST(JsonReader, RecordMessagesAndPositions) {
    // Duplicate checks apply to declared fields only, since a repeated unknown "x" is accepted. A
    // missing field is reported at the closing brace. The array form needs exactly two elements:
    // in "[1, 2, 3]" the fault is the third element, at column 8.
    const Row rows[] = {
        // A repeated key: at its closing quote, also with space before the colon.
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        {R"({"a": 1, "a" : 2})", "duplicate field `a` at line 1 column 12"},
        {"{\n  \"b\": 1.5\n}", "missing field `a` at line 3 column 1"},
        {"{}", "missing field `a` at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
        {"[1, 2, 3]", "trailing characters at line 1 column 8"},
        {"[1, 2,]", "trailing comma at line 1 column 7"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        {"null", "invalid type: null, expected struct Pair at line 1 column 4"},
        {R"({"a": "1"})", "invalid type: string \"1\", expected i64 at line 1 column 9"},
        {R"({"a": 1, "b": true})", "invalid type: boolean `true`, expected f64 at line 1 column 18"},
        {R"({"a": 1, "b": false})", "invalid type: boolean `false`, expected f64 at line 1 column 19"},
        // A container where a scalar belongs: at the last byte read before its bracket.
        {R"({"a": [1]})", "invalid type: sequence, expected i64 at line 1 column 6"},
        {R"({"a": {}})", "invalid type: map, expected i64 at line 1 column 6"},
        {"{\"a\":\n  [1]}", "invalid type: sequence, expected i64 at line 2 column 2"},
        // Accepted forms: unknown keys at any depth, optional missing or null, array form.
        {R"({"x": {"y": [1, {"z": "\u00e9"}], "w": null}, "a": 1})", "ok a=1 b=absent"},
        {R"({"a": 1, "b": null})", "ok a=1 b=absent"},
        {R"({"b": 2, "a": -3})", "ok a=-3 b=2.0"},
        {R"({"x": 1, "a": 1, "x": 2})", "ok a=1 b=absent"},
        // Skipped strings are checked, not decoded: unpaired surrogate escapes pass.
        {R"({"x": "\uD800", "a": 1})", "ok a=1 b=absent"},
        {R"({"x": ["\uDC00", {"\uD800\u0041": "\uDBFFx"}], "a": 2})", "ok a=2 b=absent"},
        {R"({"x": "\uD80G", "a": 1})", "invalid escape at line 1 column 13"},
        {R"({"x": "\x", "a": 1})", "invalid escape at line 1 column 9"},
        {"[7, null]", "ok a=7 b=absent"},
        {" \t\r\n[7, 0.5] \n", "ok a=7 b=0.5"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_pair(row.input), row.expected) << row.input;
}

// Selects which typed read read_scalar calls.
enum class Kind { F64, I64, U64, I32 };

std::string read_scalar(std::string_view text, Kind kind) {
    JsonReader r(text);
    // Doubles print in the Plus style and integers through std::to_string, so every row compares
    // one string. if constexpr is needed because the value type differs between the four calls.
    const auto show = [](auto result) -> std::string {
        if (!result) return result.error().message();
        if constexpr (std::is_same_v<typename decltype(result)::value_type, double>) {
            std::string s;
            vyr::json::append_json_float(s, *result, vyr::json::ExponentStyle::Plus);
            return s;
        } else {
            return std::to_string(*result);
        }
    };
    switch (kind) {
        case Kind::F64: return show(r.read_f64());
        case Kind::I64: return show(r.read_i64());
        case Kind::U64: return show(r.read_u64());
        case Kind::I32: return show(r.read_i32());
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

// Integer reads refuse a fraction, an exponent or "-0", reporting it as floating point. A literal
// beyond 64-bit range is also reported as floating point, such as -9223372036854775809 or
// 18446744073709551616. A literal that fits another 64-bit type is reported as "invalid value:
// integer", such as 9223372036854775808 for i64 or -1 for u64. f64 underflow gives a zero of the
// same sign, while 1e309 is out of range.
TEST(JsonReader, NumberKinds) {
    const struct {
        std::string_view input;
        Kind kind;
        std::string_view expected;
    } rows[] = {
        {"100", Kind::F64, "100.0"},
        {"-5", Kind::F64, "-5.0"},
        {"-0", Kind::F64, "-0.0"},
        {"1.5e3", Kind::F64, "1500.0"},
        {"1E2", Kind::F64, "100.0"},
        {"0.1", Kind::F64, "0.1"},
        {"0.000001", Kind::F64, "1e-6"},
        {"0.30000000000000004", Kind::F64, "0.30000000000000004"},
        {"9007199254740993", Kind::F64, "9007199254740992.0"},
        {"18446744073709551616", Kind::F64, "1.8446744073709552e+19"},
        {"123456789012345678901234567890", Kind::F64, "1.2345678901234568e+29"},
        {"3.14159265358979323846264338327950288", Kind::F64, "3.141592653589793"},
        {"2.2250738585072011e-308", Kind::F64, "2.225073858507201e-308"},
        {"4.9406564584124654e-324", Kind::F64, "5e-324"},
        {"1.7976931348623157e308", Kind::F64, "1.7976931348623157e+308"},
        {"1e-400", Kind::F64, "0.0"},
        {"-1e-400", Kind::F64, "-0.0"},
        {"0.0000000000000000000000000000001e-400", Kind::F64, "0.0"},
        {"1e309", Kind::F64, "number out of range at line 1 column 5"},
        {"-1e309", Kind::F64, "number out of range at line 1 column 6"},
        {"null", Kind::F64, "invalid type: null, expected f64 at line 1 column 4"},
        {"3", Kind::I64, "3"},
        {"-0", Kind::I64, "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
        {"3.0", Kind::I64, "invalid type: floating point `3.0`, expected i64 at line 1 column 3"},
        {"1e2", Kind::I64, "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
        {"9223372036854775807", Kind::I64, "9223372036854775807"},
        {"-9223372036854775808", Kind::I64, "-9223372036854775808"},
        {"9223372036854775808", Kind::I64,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-9223372036854775809", Kind::I64,
         "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
        {"\"5\"", Kind::I64, "invalid type: string \"5\", expected i64 at line 1 column 3"},
        {"18446744073709551615", Kind::U64, "18446744073709551615"},
        {"18446744073709551616", Kind::U64,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        {"-1", Kind::U64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"3.0", Kind::U64, "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
        {"-0", Kind::U64, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"2147483647", Kind::I32, "2147483647"},
        {"-2147483648", Kind::I32, "-2147483648"},
        {"2147483648", Kind::I32, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"-2147483649", Kind::I32, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"1.5", Kind::I32, "invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_scalar(row.input, row.kind), row.expected) << row.input;
}

TEST(JsonReader, StringEscapesDecode) {
    const Row rows[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        {R"("a\u0000b")", std::string_view("a\0b", 3)},
        {"\"caf\xc3\xa9 \x7f\"", "caf\xc3\xa9 \x7f"},
        {R"("x\ny\tz")", "x\ny\tz"},
    };
    for (const auto& row : rows) {
        JsonReader r(row.input);
        auto s = r.read_string();
        ASSERT_TRUE(s) << row.input << ": " << s.error().message();
        EXPECT_EQ(*s, row.expected) << row.input;
        // finish confirms that nothing but the string was in the input.
        EXPECT_TRUE(r.finish());
    }
}

// levels opening brackets followed by as many closing ones, for example "[[]]" for 2.
std::string nested_arrays(std::size_t levels) {
    std::string s(levels, '[');
    s.append(levels, ']');
    return s;
}

// The document's object is level 1, so a skipped member may open 126 more.
TEST(JsonReader, NestingLimitCoversSkippedValues) {
    // The prefix {"x": is 6 bytes, so the 127th bracket, which is the first over the limit, is at
    // column 6 + 127 = 133.
    EXPECT_EQ(read_pair(R"({"x": )" + nested_arrays(126) + R"(, "a": 1})"), "ok a=1 b=absent");
    EXPECT_EQ(read_pair(R"({"x": )" + nested_arrays(127) + R"(, "a": 1})"),
              "recursion limit exceeded at line 1 column 133");
}

TEST(JsonReader, DeepInputIsRefusedWithoutRecursion) {
    const std::string arrays(1'000'000, '[');
    // The prefix is 5 bytes, so the 127th bracket is at column 132. Each {"x": is 5 bytes, and the
    // 128th object's brace is at 127 × 5 + 1 = 636.
    EXPECT_EQ(read_pair(R"({"x":)" + arrays), "recursion limit exceeded at line 1 column 132");
    std::string objects;
    for (int i = 0; i < 200'000; ++i) objects += R"({"x":)";
    EXPECT_EQ(read_pair(objects), "recursion limit exceeded at line 1 column 636");
    // skip_value alone, with the default limit, also stops with RecursionLimitExceeded.
    JsonReader r(arrays);
    const auto skipped = r.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().kind, vyr::json::JsonErrorKind::RecursionLimitExceeded);
}

// Without a limit the reader skips any depth, and still finds the text's end.
TEST(JsonReader, UnlimitedReaderSkipsAnyDepth) {
    const std::string deep = nested_arrays(200'000);
    // With no_depth_limit, 200000 nested arrays are skipped and finish finds the end.
    JsonReader r(deep, vyr::json::no_depth_limit);
    ASSERT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += R"({"x": [)";
    JsonReader open(objects, vyr::json::no_depth_limit);
    const auto skipped = open.skip_value();
    ASSERT_FALSE(skipped);
    // Each repeat opens a list last, so the input ends inside a list.
    EXPECT_EQ(skipped.error().kind, vyr::json::JsonErrorKind::EofWhileParsingList);
}

// A value captured now and read later keeps the positions of the whole document.
TEST(JsonReader, CapturedValueReadsLaterWithDocumentPositions) {
    const std::string doc = "{\n \"node\": {\"a\": \"bad\"},\n \"ok\": [2, 0.5]\n}";
    JsonReader r(doc);
    // peek reports the next token's kind, and begin_object then enters the object.
    ASSERT_EQ(r.peek(), JsonToken::Object);
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    std::string_view bad, good;
    while (true) {
        // next_member stores the key in key and yields false once the closing brace is read.
        auto more = r.next_member(key);
        ASSERT_TRUE(more);
        if (!*more) break;
        const std::string name(key);
        // capture_value returns the raw text of the value as a view into doc, as the check on bad
        // shows.
        auto value = r.capture_value();
        ASSERT_TRUE(value);
        (name == "node" ? bad : good) = *value;
    }
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(bad, R"({"a": "bad"})");

    const auto offset_of = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - doc.data()); };
    JsonReader later(doc, offset_of(bad), offset_of(bad) + bad.size(), 1);
    Pair p;
    auto st = read_json_value(later, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid type: string \"bad\", expected i64 at line 2 column 20");
    later.relocate(st.error(), doc.size());
    EXPECT_EQ(st.error().message(), "invalid type: string \"bad\", expected i64 at line 4 column 1");

    // good is "[2, 0.5]", read through Pair's array form.
    JsonReader other(doc, offset_of(good), offset_of(good) + good.size(), 1);
    ASSERT_TRUE(read_json_value(other, p));
    EXPECT_EQ(p.a, 2);
    EXPECT_EQ(p.b, 0.5);
}

// A tagged record: members are collected first, then read as the fields of
// the kind the tag names; faults carry the place of the closing brace.
std::string read_tagged(const std::string& doc) {
    JsonReader r(doc);
    if (r.peek() != JsonToken::Object) return "not an object";
    if (auto st = r.begin_object(); !st) return st.error().message();
    std::vector<std::pair<std::string, std::string_view>> members;
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        if (!more) return more.error().message();
        if (!*more) break;
        std::string name(key);
        auto value = r.capture_value();
        if (!value) return value.error().message();
        members.emplace_back(std::move(name), *value);
    }
    // The offset just after the closing brace, where later faults and missing fields are reported.
    const std::size_t close = r.offset();
    Pair p;
    std::uint64_t seen = 0;
    for (const auto& [name, value] : members) {
        // Names that are not fields, such as "kind", give no index and are skipped.
        const auto index = vyr::field_named<Pair>(name);
        if (!index) continue;
        const std::size_t begin = static_cast<std::size_t>(value.data() - doc.data());
        // The part's depth starts one below the reader's current depth, so nesting inside a member
        // counts toward the same limit.
        JsonReader part(doc, begin, begin + value.size(), r.depth() + 1);
        auto st = vyr::json::read_field_value(part, p, *index);
        if (!st) {
            r.relocate(st.error(), close);
            return st.error().message();
        }
        // One bit per field index, which first_missing_field checks against the required fields.
        seen |= std::uint64_t{1} << *index;
    }
    // b is optional, so only a can be reported. In the second case the closing brace of the
    // 27-byte text is at column 27.
    if (const auto missing = vyr::json::first_missing_field<Pair>(seen)) return r.missing_field(*missing).message();
    // std::to_string prints doubles with six decimals, hence "0.500000".
    return "a=" + std::to_string(p.a) + (p.b ? " b=" + std::to_string(*p.b) : std::string(" b=absent"));
}

TEST(JsonReader, TaggedRecordReadFromCollectedMembers) {
    EXPECT_EQ(read_tagged(R"({"b": 0.5, "kind": "Pair", "a": 3})"), "a=3 b=0.500000");
    EXPECT_EQ(read_tagged(R"({"kind": "Pair", "b": null})"), "missing field `a` at line 1 column 27");
    EXPECT_EQ(read_tagged("{\"a\": 1.5,\n \"kind\": \"Pair\"}"),
              "invalid type: floating point `1.5`, expected i64 at line 2 column 16");
}

TEST(JsonReader, MapKeepsLaterValueOfRepeatedName) {
    // In the map form the later "a" replaces the earlier one, and keys are decoded, so "b\n" holds
    // a real newline.
    auto m = vyr::json::read_json_document<std::unordered_map<std::string, double>>(
        R"({"a": 1, "b\n": 2, "a": 3})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("a"), 3.0);
    EXPECT_EQ(m->at("b\n"), 2.0);
}

}  // namespace
