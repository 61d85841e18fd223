/*
 * A pull reader over one string_view: the caller asks peek() for the class of the next token, then
 * calls the matching read, scan or container method, which moves pos_ past that value. Containers
 * are walked with begin_object and next_member or begin_array and next_element; depth_ counts the
 * open containers against depth_limit_, and first_ says whether a comma is due before the next
 * item. Strings without escapes come back as views into the document, while escaped ones are
 * decoded into scratch_, which the next decoded string overwrites. Every error carries a kind and
 * a byte offset, and relocate turns the offset into a line and column. skip_value and
 * capture_value walk a whole value without building it, and finish refuses anything but whitespace
 * after the last value.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "common/number_text.hpp"
#include "common/utf8.hpp"

namespace vyr::json {
namespace {

// Only the first byte of a value is classified here, and every byte not listed is Other,
// whitespace included, which is why peek skips whitespace first. Digits and '-' mean Number, and
// 't', 'f', 'n' name a literal whose remaining letters scan_literal still checks.
constexpr std::array<JsonToken, 256> token_table = [] {
    std::array<JsonToken, 256> t{};
    t.fill(JsonToken::Other);
    t['{'] = JsonToken::Object;
    t['['] = JsonToken::Array;
    t['"'] = JsonToken::String;
    t['-'] = JsonToken::Number;
    for (int c = '0'; c <= '9'; ++c) t[c] = JsonToken::Number;
    t['t'] = JsonToken::True;
    t['f'] = JsonToken::False;
    t['n'] = JsonToken::Null;
    t['}'] = JsonToken::ObjectEnd;
    t[']'] = JsonToken::ArrayEnd;
    return t;
}();

// Bytes that end the plain run of a string: quote, backslash, control bytes.
constexpr std::array<bool, 256> string_stop = [] {
    std::array<bool, 256> t{};
    // Bytes 0x80 and above are not stops, so multi-byte UTF-8 passes through the plain run
    // unchanged.
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Only the four JSON whitespace bytes are skipped; any other byte, a form feed for instance,
// reaches peek and classifies as Other.
constexpr std::array<bool, 256> whitespace = [] {
    std::array<bool, 256> t{};
    t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
    return t;
}();

// Exactly representable powers of ten.
constexpr std::array<double, 23> exact_powers = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Wraps a name in backticks for error details, e.g. name gives `name`.
std::string quoted(std::string_view name) {
    std::string s;
    s.reserve(name.size() + 2);
    s += '`';
    s += name;
    s += '`';
    return s;
}

}  // namespace

// Reads the whole document, from its start at depth zero.
JsonReader::JsonReader(std::string_view document, std::size_t depth_limit) noexcept
    : doc_(document), end_(document.size()), depth_limit_(depth_limit) {}

// Reads only the window [begin, end) and starts at the given depth. Both bounds are clamped to the
// document, so a bound past its end shrinks the window instead of reaching beyond the text. doc_
// stays the whole document, so error offsets, lines and columns count from the document's start.
JsonReader::JsonReader(std::string_view document, std::size_t begin, std::size_t end, std::size_t depth,
                       std::size_t depth_limit) noexcept
    : doc_(document),
      pos_(std::min(begin, document.size())),
      end_(std::min(end, document.size())),
      depth_(depth),
      depth_limit_(depth_limit) {}

void JsonReader::skip_whitespace() noexcept {
    std::size_t p = pos_;  // a local, which the compiler keeps in a register
    while (p < end_ && whitespace[static_cast<unsigned char>(doc_[p])]) ++p;
    pos_ = p;
}

// Consumes whitespace but not the token, so a second call returns the same class; at the window's
// end it returns Eof.
JsonToken JsonReader::peek() noexcept {
    skip_whitespace();
    if (pos_ >= end_) return JsonToken::Eof;
    return token_table[static_cast<unsigned char>(doc_[pos_])];
}

// ---- errors

void JsonReader::relocate(JsonError& e, std::size_t offset) const noexcept {
    offset = std::min(offset, doc_.size());
    const std::string_view before = doc_.substr(0, offset);
    e.offset = offset;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_line_feed = before.rfind('\n');
    e.column = last_line_feed == std::string_view::npos ? offset : offset - last_line_feed - 1;
}

JsonError JsonReader::error_at(std::size_t offset, JsonErrorKind kind, std::string detail) const {
    JsonError e{kind, std::move(detail)};
    relocate(e, offset);
    return e;
}

JsonError JsonReader::error(JsonErrorKind kind, std::string detail) const {
    return error_at(pos_, kind, std::move(detail));
}

// Points just past the byte at pos_, the one that was refused, capped at the window's end; a bad
// byte at offset 5 is reported at offset 6.
JsonError JsonReader::peek_error(JsonErrorKind kind) const { return error_at(std::min(pos_ + 1, end_), kind); }

// End-of-input errors point at the window's end, not the document's.
JsonError JsonReader::eof_error(JsonErrorKind kind) const { return error_at(end_, kind); }

JsonError JsonReader::missing_field(std::string_view name) const {
    return error(JsonErrorKind::MissingField, quoted(name));
}

// Points just past the key that next_member read last, wherever the reader stands by the time the
// duplicate is noticed.
JsonError JsonReader::duplicate_field(std::string_view name) const {
    return error_at(key_end_, JsonErrorKind::DuplicateField, quoted(name));
}

JsonError JsonReader::invalid_length(std::size_t count, std::string_view expected) const {
    char text[integer_text_capacity];
    // For a count of 3 the detail reads "3, expected " and then the expected text.
    std::string detail(text, write_integer(text, static_cast<std::uint64_t>(count)));
    detail += ", expected ";
    detail += expected;
    return error(JsonErrorKind::InvalidLength, std::move(detail));
}

JsonError JsonReader::unknown_variant(std::string_view text, std::string_view allowed) const {
    std::string detail = quoted(text);
    detail += ", expected one of ";
    detail += allowed;
    return error(JsonErrorKind::UnknownVariant, std::move(detail));
}

// Describes a number read earlier, e.g. Unsigned 42 gives integer `42` and a float gives floating
// point `...` with a plus-signed exponent.
std::string JsonReader::describe_number(const JsonNumber& n) {
    char text[float_text_capacity];
    std::string out;
    switch (n.kind) {
        case JsonNumber::Kind::Unsigned:
            out = "integer `";
            out.append(text, write_integer(text, n.u));
            break;
        case JsonNumber::Kind::Negative:
            out = "integer `";
            out.append(text, write_integer(text, n.i));
            break;
        case JsonNumber::Kind::Float:
            out = "floating point `";
            out.append(text, write_json_float(text, n.f, ExponentStyle::Plus));
            break;
    }
    out += '`';
    return out;
}

// Reads the offending value so the detail can name what was found. For scalars the error then
// points just past that value, while for containers it points at the opening bracket, which is
// left unread. An error met while scanning the value itself is returned in place of InvalidType;
// end of input gives EofWhileParsingValue, and a byte that starts no value gives ExpectedValue.
JsonError JsonReader::invalid_type(std::string_view expected) {
    std::string found;
    std::size_t at = pos_;
    switch (peek()) {
        case JsonToken::Eof:
            return eof_error(JsonErrorKind::EofWhileParsingValue);
        case JsonToken::Object:
            found = "map";  // before the bracket, which is not consumed
            break;
        case JsonToken::Array:
            found = "sequence";
            break;
        case JsonToken::String: {
            auto s = scan_string();
            if (!s) return std::move(s.error());
            found = "string \"";
            found += *s;
            found += '"';
            // Just past the closing quote.
            at = pos_;
            break;
        }
        case JsonToken::Number: {
            auto n = read_number();
            if (!n) return std::move(n.error());
            found = describe_number(*n);
            at = pos_;
            break;
        }
        case JsonToken::True:
        case JsonToken::False:
        case JsonToken::Null: {
            const char c = doc_[pos_];
            // The first letter picks the word, and scan_literal checks the letters after it.
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (auto st = scan_literal(word); !st) return std::move(st.error());
            // null is described as plain null, and booleans as boolean `true` or boolean `false`.
            found = c == 'n' ? std::string("null") : "boolean `" + std::string(word) + "`";
            at = pos_;
            break;
        }
        default:
            return peek_error(JsonErrorKind::ExpectedValue);
    }
    found += ", expected ";
    found += expected;
    return error_at(at, JsonErrorKind::InvalidType, std::move(found));
}

// ---- containers

JsonStatus JsonReader::open() {
    // The limit is checked before the bracket is consumed, so a limit of zero refuses every
    // container and the error points just past the bracket.
    if (depth_ >= depth_limit_) return std::unexpected(peek_error(JsonErrorKind::RecursionLimitExceeded));
    // Steps over the bracket that peek classified, so the caller must have seen Object or Array.
    ++pos_;
    ++depth_;
    // The first item of a new container comes without a comma.
    first_ = true;
    return {};
}

// Objects and arrays open alike; only next_member and next_element decide which closing byte ends
// them.
JsonStatus JsonReader::begin_object() { return open(); }
JsonStatus JsonReader::begin_array() { return open(); }

// first_ is cleared because the enclosing container now holds at least this value, so its next
// item needs a comma.
void JsonReader::end_object() noexcept {
    ++pos_;
    --depth_;
    first_ = false;
}

// Returns false once the closing brace is consumed. Returns true with key set to the member's name
// and pos_ just past the colon, ready for the value. key may be a view of scratch_, which holds
// only until the next escaped string is decoded.
JsonResult<bool> JsonReader::next_member(std::string_view& key) {
    auto more = member_start();
    // An error or the end of the object passes through as it is.
    if (!more || !*more) return more;
    auto k = scan_string();
    if (!k) return std::unexpected(std::move(k.error()));
    key = *k;
    key_end_ = pos_;
    if (auto st = expect_colon(); !st) return std::unexpected(std::move(st.error()));
    return true;
}

// Checks the boundary before a member without reading the key: a closing brace ends the object,
// and after the first member a comma is required. skip_value shares this step with next_member.
JsonResult<bool> JsonReader::member_start() {
    skip_whitespace();
    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingObject));
    char c = doc_[pos_];
    if (c == '}') {
        end_object();
        return false;
    }
    if (first_) {
        first_ = false;
    } else {
        if (c != ',') return std::unexpected(peek_error(JsonErrorKind::ExpectedObjectCommaOrEnd));
        ++pos_;
        skip_whitespace();
        // End of input after a comma reports a missing value, not an unclosed object.
        if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingValue));
        c = doc_[pos_];
        // As in {"a":1,}.
        if (c == '}') return std::unexpected(peek_error(JsonErrorKind::TrailingComma));
    }
    // Any other byte where a key belongs, e.g. the 1 in {1:2}.
    if (c != '"') return std::unexpected(peek_error(JsonErrorKind::KeyMustBeAString));
    return true;
}

JsonStatus JsonReader::expect_colon() {
    skip_whitespace();
    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingObject));
    if (doc_[pos_] != ':') return std::unexpected(peek_error(JsonErrorKind::ExpectedColon));
    ++pos_;
    return {};
}

// true means a value is due at pos_, with whitespace already skipped. The value itself is not
// checked here, so the caller's next read reports what is wrong with it, end of input after a
// comma included.
JsonResult<bool> JsonReader::next_element() {
    skip_whitespace();
    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingList));
    const char c = doc_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (first_) {
        first_ = false;
        return true;
    }
    if (c != ',') return std::unexpected(peek_error(JsonErrorKind::ExpectedListCommaOrEnd));
    ++pos_;
    skip_whitespace();
    // Only a comma directly before ']' is refused here, as in [1,].
    if (pos_ < end_ && doc_[pos_] == ']') return std::unexpected(peek_error(JsonErrorKind::TrailingComma));
    return true;
}

// Closes an array whose expected number of elements has been read: only ']' is accepted. An extra
// element, as in [1,2,3] where two were wanted, gives TrailingCharacters, while [1,2,] gives
// TrailingComma.
JsonStatus JsonReader::end_array_exact() {
    skip_whitespace();
    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingList));
    if (doc_[pos_] == ']') {
        ++pos_;
        --depth_;
        first_ = false;
        return {};
    }
    if (doc_[pos_] == ',') {
        ++pos_;
        skip_whitespace();
        if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingValue));
        if (doc_[pos_] == ']') return std::unexpected(peek_error(JsonErrorKind::TrailingComma));
        return std::unexpected(peek_error(JsonErrorKind::TrailingCharacters));
    }
    return std::unexpected(peek_error(JsonErrorKind::TrailingCharacters));
}

// ---- strings

JsonResult<std::string_view> JsonReader::scan_string() {
    // pos_ is at the opening quote, and start is the first byte of the contents.
    const std::size_t start = ++pos_;
    const char* s = doc_.data();
    std::size_t p = pos_;
    while (p < end_ && !string_stop[static_cast<unsigned char>(s[p])]) ++p;
    pos_ = p;
    if (pos_ < end_ && s[pos_] == '"') {
        ++pos_;
        // No escape and no control byte: the result is a view into the document without its
        // quotes, and nothing is copied.
        return doc_.substr(start, pos_ - 1 - start);
    }
    // The slow path: the decoded text goes to scratch_.
    scratch_.assign(s + start, pos_ - start);
    // string_rest carries on from the byte that stopped the fast run, appending to the plain part
    // already in scratch_.
    if (auto st = string_rest(true); !st) return std::unexpected(std::move(st.error()));
    return std::string_view(scratch_);
}

// A string checked without decoding: escapes must be well-formed, surrogates
// need not pair (the grammar allows any four hex digits).
JsonStatus JsonReader::skip_string() {
    ++pos_;
    // false: escapes are checked but nothing goes to scratch_.
    return string_rest(false);
}

// Each pass takes a run of plain bytes and then one stop byte: a quote ends the string, a
// backslash starts an escape, and any other stop is a byte below 0x20.
JsonStatus JsonReader::string_rest(bool decode) {
    const char* s = doc_.data();
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < end_ && !string_stop[static_cast<unsigned char>(s[pos_])]) ++pos_;
        if (decode) scratch_.append(s + run, pos_ - run);
        if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingString));
        if (s[pos_] == '"') {
            ++pos_;
            return {};
        }
        if (s[pos_] != '\\') return std::unexpected(peek_error(JsonErrorKind::ControlCharacterInString));
        if (auto st = read_escape(decode); !st) return st;
    }
}

// Exactly four hex digits of either case, most significant first; 00e9 gives 14 * 16 + 9 = 233.
JsonResult<unsigned> JsonReader::read_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingString));
        const char c = doc_[pos_];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::unexpected(peek_error(JsonErrorKind::InvalidEscape));
        }
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

JsonStatus JsonReader::read_escape(bool decode) {
    // pos_ was at the backslash and now moves to the escape letter.
    ++pos_;  // the backslash
    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingString));
    const char c = doc_[pos_];
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            ++pos_;
            auto high = read_hex4();
            if (!high) return std::unexpected(std::move(high.error()));
            // When skipping, four hex digits are enough and surrogates go unchecked.
            if (!decode) return {};
            unsigned cp = *high;
            // A trailing surrogate with no leading one before it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(JsonErrorKind::InvalidUnicodeCodePoint));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                for (const char want : {'\\', 'u'}) {
                    if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingString));
                    // Any other byte after the leading surrogate.
                    if (doc_[pos_] != want) return std::unexpected(peek_error(JsonErrorKind::UnexpectedEndOfHexEscape));
                    ++pos_;
                }
                auto low = read_hex4();
                if (!low) return std::unexpected(std::move(low.error()));
                // The second escape holds no trailing surrogate.
                if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error(JsonErrorKind::LoneLeadingSurrogate));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            return {};
        }
        default:
            return std::unexpected(peek_error(JsonErrorKind::InvalidEscape));
    }
    ++pos_;
    if (decode) scratch_.push_back(plain);
    return {};
}

// A non-string gives InvalidType with a description of the value that was found.
JsonResult<std::string_view> JsonReader::read_string(std::string_view expected) {
    if (peek() != JsonToken::String) return std::unexpected(invalid_type(expected));
    return scan_string();
}

// ---- literals and numbers

JsonStatus JsonReader::scan_literal(std::string_view word) {
    ++pos_;  // the first letter, already classified
    // Only the letters of the word are compared, so "nul" at the end gives EofWhileParsingValue
    // and "nulx" gives ExpectedIdent. Any bytes after the word are left for the next read or for
    // finish.
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
        if (pos_ >= end_) return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingValue));
        if (doc_[pos_] != word[i]) return std::unexpected(peek_error(JsonErrorKind::ExpectedIdent));
    }
    return {};
}

// Returns false with only whitespace consumed when the next token is not null, and true after
// consuming the literal.
JsonResult<bool> JsonReader::try_null() {
    if (peek() != JsonToken::Null) return false;
    if (auto st = scan_literal("null"); !st) return std::unexpected(std::move(st.error()));
    return true;
}

// pos_ must be at '-' or a digit, which peek reported as Number. A leading zero must stand alone
// (01 is refused), and both a fraction and an exponent need at least one digit.
JsonResult<JsonNumber> JsonReader::read_number() {
    const char* s = doc_.data();
    const std::size_t start = pos_;
    const bool negative = s[pos_] == '-';
    // eof reports end of input; bad reports the byte at pos_ as InvalidNumber.
    const auto eof = [&] { return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingValue)); };
    const auto bad = [&] { return std::unexpected(peek_error(JsonErrorKind::InvalidNumber)); };
    if (negative) {
        ++pos_;
        if (pos_ >= end_) return eof();
        if (!is_digit(s[pos_])) return bad();
    }

    // Significant digits for the float conversion: up to 19 in mantissa, the
    // rest only shift exp10.
    std::uint64_t mantissa = 0;
    int significant = 0;
    bool truncated = false;
    std::int64_t exp10 = 0;
    // Leading zeros are not significant but in a fraction still shift exp10. For 0.0025 the two
    // zeros give exp10 -2, then 2 and 5 give mantissa 25 and exp10 -4, so 25e-4. Past 19
    // significant digits, integer digits only raise exp10 and fraction digits are dropped, and
    // truncated forces the slow path.
    const auto add = [&](unsigned d, bool fractional) {
        if (significant == 0 && d == 0) {
            if (fractional) --exp10;
            return;
        }
        if (significant < 19) {
            mantissa = mantissa * 10 + d;
            ++significant;
            if (fractional) --exp10;
        } else {
            truncated = true;
            if (!fractional) ++exp10;
        }
    };

    std::uint64_t whole = 0;
    bool whole_overflow = false;
    if (s[pos_] == '0') {
        ++pos_;
        // A zero followed by another digit, as in 01.
        if (pos_ < end_ && is_digit(s[pos_])) return bad();
    } else {
        while (pos_ < end_ && is_digit(s[pos_])) {
            const unsigned d = static_cast<unsigned>(s[pos_] - '0');
            // The integer part is also kept exactly, with overflow flagged, so integers need no
            // float conversion; 18446744073709551616 overflows and is read as a float.
            whole_overflow |= __builtin_mul_overflow(whole, 10u, &whole) || __builtin_add_overflow(whole, d, &whole);
            add(d, false);
            ++pos_;
        }
    }
    bool is_float = false;
    if (pos_ < end_ && s[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= end_) return eof();
        if (!is_digit(s[pos_])) return bad();
        while (pos_ < end_ && is_digit(s[pos_])) add(static_cast<unsigned>(s[pos_++] - '0'), true);
    }
    if (pos_ < end_ && (s[pos_] == 'e' || s[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_negative = false;
        if (pos_ < end_ && (s[pos_] == '+' || s[pos_] == '-')) exp_negative = s[pos_++] == '-';
        if (pos_ >= end_) return eof();
        if (!is_digit(s[pos_])) return bad();
        std::int64_t e = 0;
        while (pos_ < end_ && is_digit(s[pos_])) {
            // Accumulation stops once e reaches 1,000,000,000, which keeps it in range while lying
            // far beyond any double's exponent.
            if (e < 1'000'000'000) e = e * 10 + (s[pos_] - '0');
            ++pos_;
        }
        exp10 += exp_negative ? -e : e;
    }

    JsonNumber n;
    // Integers without a fraction or exponent that fit: non-negative ones become Unsigned and -1
    // down to -2^63 become Negative. -0 has whole 0 and so falls through to Float -0.0.
    if (!is_float && !whole_overflow) {
        constexpr std::uint64_t negative_limit = std::uint64_t{1} << 63;
        if (!negative) {
            n.kind = JsonNumber::Kind::Unsigned;
            n.u = whole;
            return n;
        }
        if (whole != 0 && whole <= negative_limit) {
            n.kind = JsonNumber::Kind::Negative;
            // Negating 2^63 as an int64 would overflow, so that one value takes the minimum
            // directly.
            n.i = whole == negative_limit ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(whole);
            return n;
        }
    }
    n.kind = JsonNumber::Kind::Float;
    if (significant == 0) {
        // Every digit zero: a signed zero whatever the exponent, e.g. -0.000 or 0e999.
        n.f = negative ? -0.0 : 0.0;
    } else if (!truncated && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
        // Both operands exact, so one rounding: the correctly rounded value.
        const double m = static_cast<double>(mantissa);
        // For 1.25, mantissa 125 and exp10 -2 give 125 / 100.
        const double v = exp10 >= 0 ? m * exact_powers[static_cast<std::size_t>(exp10)]
                                    : m / exact_powers[static_cast<std::size_t>(-exp10)];
        n.f = negative ? -v : v;
    } else {
        // The order of magnitude is exp10 + significant - 1: 1e400 gives 1 + 400 - 1 = 400, and
        // 1.5e-400 gives 15 with exp10 -401, so -400.
        auto f = slow_float(start, negative, exp10 + significant - 1);
        if (!f) return std::unexpected(std::move(f.error()));
        n.f = *f;
    }
    return n;
}

// Correctly rounded conversion of the number text [start, pos_); the order of
// magnitude tells overflow (refused) from underflow (zero).
JsonResult<double> JsonReader::slow_float(std::size_t start, bool negative, std::int64_t magnitude_exponent) {
    double v = 0.0;
    // The whole text is parsed again, sign included, so every digit counts, the truncated ones
    // too.
    const auto r = std::from_chars(doc_.data() + start, doc_.data() + pos_, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range with a positive order of magnitude is too large; otherwise the value
        // underflowed and becomes a signed zero.
        if (magnitude_exponent > 0) return std::unexpected(error(JsonErrorKind::NumberOutOfRange));
        return negative ? -0.0 : 0.0;
    }
    // from_chars must stop exactly at pos_.
    if (r.ec != std::errc() || r.ptr != doc_.data() + pos_) return std::unexpected(error(JsonErrorKind::InvalidNumber));
    return v;
}

// Every JSON number becomes a double; integers above 2^53 are rounded by the conversion.
JsonResult<double> JsonReader::read_f64(std::string_view expected) {
    if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
    auto n = read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return static_cast<double>(n->u);
        case JsonNumber::Kind::Negative: return static_cast<double>(n->i);
        case JsonNumber::Kind::Float: return n->f;
    }
    return n->f;
}

namespace {

// Completes a detail as "<found>, expected <what>".
std::string found_expected(std::string found, std::string_view expected) {
    found += ", expected ";
    found += expected;
    return found;
}

}  // namespace

// An Unsigned above the int64 maximum gives InvalidValue. Any float, 1.0 and -0 included, gives
// InvalidType, since the number's form and not its value decides the kind.
JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
    if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
    auto n = read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case JsonNumber::Kind::Negative: return n->i;
        case JsonNumber::Kind::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(n->u);
            }
            return std::unexpected(error(JsonErrorKind::InvalidValue, found_expected(describe_number(*n), expected)));
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(error(JsonErrorKind::InvalidType, found_expected(describe_number(*n), expected)));
}

// Negative integers give InvalidValue and floats give InvalidType.
JsonResult<std::uint64_t> JsonReader::read_u64(std::string_view expected) {
    if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
    auto n = read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return n->u;
        case JsonNumber::Kind::Negative:
            return std::unexpected(error(JsonErrorKind::InvalidValue, found_expected(describe_number(*n), expected)));
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(error(JsonErrorKind::InvalidType, found_expected(describe_number(*n), expected)));
}

// Integers outside the int32 range, e.g. 2147483648, give InvalidValue; floats give InvalidType.
JsonResult<std::int32_t> JsonReader::read_i32(std::string_view expected) {
    if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
    auto n = read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n->u);
            break;
        case JsonNumber::Kind::Negative:
            if (n->i >= lo) return static_cast<std::int32_t>(n->i);
            break;
        case JsonNumber::Kind::Float:
            return std::unexpected(error(JsonErrorKind::InvalidType, found_expected(describe_number(*n), expected)));
    }
    return std::unexpected(error(JsonErrorKind::InvalidValue, found_expected(describe_number(*n), expected)));
}

// ---- skipping

JsonStatus JsonReader::skip_value() {
    // Levels are counted from the depth at the call, so the value's own outermost container is
    // level 1.
    const std::size_t base = depth_;
    // Bit d of the value's own levels set: the container open there is an object.
    // Deeper nesting than the inline words spills into a vector.
    std::array<std::uint64_t, 4> inline_bits{};
    std::vector<std::uint64_t> more_bits;
    // Levels 0 to 255 use the four inline words, and deeper levels grow more_bits as they are
    // reached.
    const auto word = [&](std::size_t level) -> std::uint64_t& {
        const std::size_t w = level / 64;
        if (w < inline_bits.size()) return inline_bits[w];
        if (more_bits.size() <= w - inline_bits.size()) more_bits.resize(w - inline_bits.size() + 1);
        return more_bits[w - inline_bits.size()];
    };
    // An array clears its bit, because the word may still hold the bit of an object closed earlier
    // at the same level.
    const auto mark = [&](bool is_object) {
        const std::size_t level = depth_ - base;
        const std::uint64_t bit = std::uint64_t{1} << (level % 64);
        if (is_object) {
            word(level) |= bit;
        } else {
            word(level) &= ~bit;
        }
    };
    // Each pass reads one scalar or opens one container, then the inner loop finds where the next
    // value starts.
    for (;;) {
        JsonStatus st;
        switch (peek()) {
            case JsonToken::Object:
                st = open();
                if (st) mark(true);
                break;
            case JsonToken::Array:
                st = open();
                if (st) mark(false);
                break;
            case JsonToken::String: st = skip_string(); break;
            case JsonToken::Number:
                if (auto n = read_number(); !n) st = std::unexpected(std::move(n.error()));
                break;
            case JsonToken::True: st = scan_literal("true"); break;
            case JsonToken::False: st = scan_literal("false"); break;
            case JsonToken::Null: st = scan_literal("null"); break;
            case JsonToken::Eof: return std::unexpected(eof_error(JsonErrorKind::EofWhileParsingValue));
            default: return std::unexpected(peek_error(JsonErrorKind::ExpectedValue));
        }
        if (!st) return st;
        // Move to the next value, closing the containers that end here.
        for (;;) {
            // Back at the starting depth, the whole value has been read; a scalar at the top
            // finishes after its first pass.
            if (depth_ <= base) return {};
            const std::size_t level = depth_ - base;
            // The innermost open container is an object when its level's bit is set.
            const bool in_object = (word(level) >> (level % 64)) & 1u;
            if (!in_object) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                // true: another element follows. false: the array was closed, so the enclosing
                // level is checked next.
                if (*more) break;
                continue;
            }
            auto more = member_start();
            if (!more) return std::unexpected(std::move(more.error()));
            // false means member_start consumed the closing brace; otherwise the key and colon are
            // passed over and the member's value comes next.
            if (!*more) continue;
            if (auto key = skip_string(); !key) return key;
            if (auto colon = expect_colon(); !colon) return colon;
            break;
        }
    }
}

// The exact text of the next value, from its first byte to its last, as a view into the document
// with any inner whitespace kept.
JsonResult<std::string_view> JsonReader::capture_value() {
    skip_whitespace();
    const std::size_t start = pos_;
    if (auto st = skip_value(); !st) return std::unexpected(std::move(st.error()));
    return doc_.substr(start, pos_ - start);
}

// Only whitespace may remain before the window's end.
JsonStatus JsonReader::finish() {
    skip_whitespace();
    if (pos_ < end_) return std::unexpected(peek_error(JsonErrorKind::TrailingCharacters));
    return {};
}

}  // namespace vyr::json
