// Streaming JSON writer: appends tokens to a caller's buffer in one pass.
//
// Pretty layout: two spaces per level, every member and element on its own
// line, ": " after keys, empty containers as [] and {}, no final line feed.
// Compact layout: the same tokens without whitespace.
//
// The writer places separators itself: call key() before each member value,
// and just the value for array elements. A record writer can be handed the
// writer at any depth, after its caller has written the member key.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/number_text.hpp"

namespace vyr::json {

enum class JsonLayout : std::uint8_t { Pretty, Compact };

// Appends s as a JSON string: quotes, backslash escapes for '"', '\\' and
// \b \t \n \f \r, \u00xx (lowercase hex) for other control bytes, every other
// byte unchanged.
void append_json_string(std::string& out, std::string_view s);

struct WriterOptions {
    ExponentStyle exponent = ExponentStyle::Plain;
    // Object keys in ascending byte order at every level (record and map writers).
    bool sorted_keys = false;
};

template <JsonLayout Layout>
class BasicJsonWriter {
public:
    explicit BasicJsonWriter(std::string& out, WriterOptions options = {}) noexcept
        : out_(&out), options_(options) {}

    static constexpr JsonLayout layout = Layout;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Member key of the innermost object; the value follows.
    void key(std::string_view name) {
        if (need_comma_) out_->push_back(',');
        if constexpr (Layout == JsonLayout::Pretty) {
            newline_indent();
            append_json_string(*out_, name);
            out_->append(": ", 2);
        } else {
            append_json_string(*out_, name);
            out_->push_back(':');
        }
        after_key_ = true;
    }

    void null_value() { scalar("null", 4); }
    void bool_value(bool v) { v ? scalar("true", 4) : scalar("false", 5); }
    void string_value(std::string_view s) {
        prelude();
        append_json_string(*out_, s);
        need_comma_ = true;
    }
    void int_value(std::int64_t v) {
        char text[integer_text_capacity];
        scalar(text, static_cast<std::size_t>(write_integer(text, v) - text));
    }
    void uint_value(std::uint64_t v) {
        char text[integer_text_capacity];
        scalar(text, static_cast<std::size_t>(write_integer(text, v) - text));
    }
    // A finite float in the writer's exponent style; NaN and infinities as null.
    void float_value(double v) { float_value(v, options_.exponent); }
    void float_value(double v, ExponentStyle style) {
        if (!std::isfinite(v)) return null_value();
        char text[float_text_capacity];
        scalar(text, static_cast<std::size_t>(write_json_float(text, v, style) - text));
    }

    const WriterOptions& options() const noexcept { return options_; }
    void set_exponent_style(ExponentStyle style) noexcept { options_.exponent = style; }
    std::size_t depth() const noexcept { return depth_; }
    std::string& buffer() noexcept { return *out_; }

private:
    // Separator and line break in front of a value (nothing after a key).
    void prelude() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (need_comma_) out_->push_back(',');
        if constexpr (Layout == JsonLayout::Pretty) {
            if (depth_ > 0) newline_indent();
        }
    }
    void scalar(const char* text, std::size_t n) {
        prelude();
        out_->append(text, n);
        need_comma_ = true;
    }
    void open(char c) {
        prelude();
        out_->push_back(c);
        ++depth_;
        need_comma_ = false;
    }
    void close(char c) {
        --depth_;
        if constexpr (Layout == JsonLayout::Pretty) {
            if (need_comma_) newline_indent();
        }
        out_->push_back(c);
        need_comma_ = true;
    }
    void newline_indent() {
        out_->push_back('\n');
        out_->append(2 * depth_, ' ');
    }

    std::string* out_;
    WriterOptions options_;
    std::size_t depth_ = 0;
    bool need_comma_ = false;  // the innermost container already holds a member
    bool after_key_ = false;   // a key was written and awaits its value
};

using JsonPrettyWriter = BasicJsonWriter<JsonLayout::Pretty>;
using JsonCompactWriter = BasicJsonWriter<JsonLayout::Compact>;

// Sets the writer's exponent style for a scope (records that fix their own).
template <class Writer>
class ExponentStyleScope {
public:
    ExponentStyleScope(Writer& w, ExponentStyle style) noexcept : w_(w), saved_(w.options().exponent) {
        w_.set_exponent_style(style);
    }
    ~ExponentStyleScope() { w_.set_exponent_style(saved_); }
    ExponentStyleScope(const ExponentStyleScope&) = delete;
    ExponentStyleScope& operator=(const ExponentStyleScope&) = delete;

private:
    Writer& w_;
    ExponentStyle saved_;
};

}  // namespace vyr::json
