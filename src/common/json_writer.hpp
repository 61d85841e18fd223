// Streaming JSON writer: appends tokens to a caller's buffer in one pass.
//
// Pretty layout: two spaces per level, every member and element on its own
// line, ": " after keys, empty containers as [] and {}, no final line feed.
// Compact layout: the same tokens without whitespace.
//
// The writer places separators itself: call key() before each member value,
// and just the value for array elements. A record writer can be handed the
// writer at any depth, after its caller has written the member key.
//
// A writer given a sink spills into it: whenever its buffer holds a bound of
// bytes at the start of a token, the buffer's text moves to the sink's end, so
// a large text never sits in the buffer whole; spill() moves the rest.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/mapped_buffer.hpp"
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

// True when s is written inside quotes unchanged (no byte needs an escape).
[[nodiscard]] constexpr bool is_plain_json_text(std::string_view s) noexcept {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

template <JsonLayout Layout>
class BasicJsonWriter {
public:
    explicit BasicJsonWriter(std::string& out, WriterOptions options = {}) noexcept
        : out_(&out), options_(options) {}
    BasicJsonWriter(std::string& out, MappedBuffer& sink, std::size_t bound, WriterOptions options = {}) noexcept
        : out_(&out), sink_(&sink), spill_at_(bound), options_(options) {}

    static constexpr JsonLayout layout = Layout;
    static constexpr std::size_t key_capacity = 64;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Member key of the innermost object; the value follows.
    void key(std::string_view name) {
        if (name.size() <= short_text && is_plain_json_text(name)) {
            plain_key(name);
        } else {
            token(true, [](char* p) { return p; });
            append_json_string(*out_, name);
            out_->append(Layout == JsonLayout::Pretty ? ": " : ":");
            after_key_ = true;
        }
    }
    // A key known to need no escape and to be at most key_capacity bytes long
    // (record field names, checked when the table is compiled).
    void plain_key(std::string_view name) {
        token(true, [&](char* p) {
            *p++ = '"';
            p = put(p, name);
            *p++ = '"';
            *p++ = ':';
            if constexpr (Layout == JsonLayout::Pretty) *p++ = ' ';
            return p;
        });
        after_key_ = true;
    }

    void null_value() { literal("null"); }
    void bool_value(bool v) { literal(v ? "true" : "false"); }
    void string_value(std::string_view s) {
        if (s.size() <= short_text && is_plain_json_text(s)) {
            token(false, [&](char* p) {
                *p++ = '"';
                p = put(p, s);
                *p++ = '"';
                return p;
            });
        } else {
            token(false, [](char* p) { return p; });
            append_json_string(*out_, s);
        }
        need_comma_ = true;
    }
    void int_value(std::int64_t v) {
        token(false, [v](char* p) { return write_integer(p, v); });
        need_comma_ = true;
    }
    void uint_value(std::uint64_t v) {
        token(false, [v](char* p) { return write_integer(p, v); });
        need_comma_ = true;
    }
    // A finite float in the writer's exponent style; NaN and infinities as null.
    void float_value(double v) { float_value(v, options_.exponent); }
    void float_value(double v, ExponentStyle style) {
        if (!std::isfinite(v)) return null_value();
        token(false, [v, style](char* p) { return write_json_float(p, v, style); });
        need_comma_ = true;
    }

    [[nodiscard]] const WriterOptions& options() const noexcept { return options_; }
    void set_exponent_style(ExponentStyle style) noexcept { options_.exponent = style; }
    [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
    // The text not yet spilled.
    [[nodiscard]] std::string& buffer() noexcept { return *out_; }

    // Moves the buffer's text to the sink's end (nothing without a sink).
    void spill() {
        if (sink_ == nullptr) return;
        sink_->append(*out_);
        out_->clear();
    }

private:
    // Each token (separator, line break, indentation, text) is written straight
    // into the buffer after one capacity check; deeper levels indent separately.
    static constexpr std::size_t short_text = key_capacity;
    static constexpr std::size_t stack_depth = 96;
    // Comma, line feed, indentation, then a quoted key with ": " (the longest body).
    static constexpr std::size_t token_capacity = 2 + 2 * stack_depth + short_text + 4;
    static_assert(float_text_capacity <= short_text && integer_text_capacity <= short_text);

    [[nodiscard]] static char* put(char* p, std::string_view s) noexcept {
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    [[nodiscard]] static char* indent(char* p, std::size_t depth) noexcept {
        *p++ = '\n';
        std::memset(p, ' ', 2 * depth);
        return p + 2 * depth;
    }

    // Writes the separator in front of a key or a value, then body's text.
    template <class Body>
    void token(bool is_key, Body&& body) {
        bool separate = true;
        if (!is_key && after_key_) {
            after_key_ = false;
            separate = false;
        }
        const bool line_break = separate && Layout == JsonLayout::Pretty && (is_key || depth_ > 0);
        if (depth_ > stack_depth) [[unlikely]] {
            if (separate && need_comma_) out_->push_back(',');
            if (line_break) {
                out_->push_back('\n');
                out_->append(2 * depth_, ' ');
            }
            write_direct(body);
            return;
        }
        const bool comma = separate && need_comma_;
        write_direct([&](char* p) {
            if (comma) *p++ = ',';
            if (line_break) p = indent(p, depth_);
            return body(p);
        });
    }
    // Lets fill write at most token_capacity bytes straight into the buffer.
    template <class Fill>
    void write_direct(Fill&& fill) {
        if (out_->size() >= spill_at_) [[unlikely]] spill_full();
        const std::size_t size = out_->size();
        out_->resize_and_overwrite(size + token_capacity, [&](char* base, std::size_t) {
            return static_cast<std::size_t>(fill(base + size) - base);
        });
    }
    [[gnu::cold, gnu::noinline]] void spill_full() { spill(); }
    void literal(std::string_view word) {
        token(false, [word](char* p) { return put(p, word); });
        need_comma_ = true;
    }
    void open(char c) {
        token(false, [c](char* p) {
            *p++ = c;
            return p;
        });
        ++depth_;
        need_comma_ = false;
    }
    void close(char c) {
        if (depth_ > 0) --depth_;
        const bool line_break = Layout == JsonLayout::Pretty && need_comma_;
        need_comma_ = true;
        if (line_break && depth_ <= stack_depth) {
            write_direct([&](char* p) {
                p = indent(p, depth_);
                *p++ = c;
                return p;
            });
            return;
        }
        if (line_break) {
            out_->push_back('\n');
            out_->append(2 * depth_, ' ');
        }
        out_->push_back(c);
    }

    std::string* out_;
    MappedBuffer* sink_ = nullptr;
    std::size_t spill_at_ = std::numeric_limits<std::size_t>::max();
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
