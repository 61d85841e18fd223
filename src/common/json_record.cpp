/*
 * The compiled part of record reading: the number and string overloads of read_json_value, and the
 * "expected" texts that record errors name.
 */
#include "common/json_record.hpp"

#include "common/number_text.hpp"

namespace vyr::json {
namespace {

template <class T>
JsonStatus assign(JsonResult<T>&& result, T& out) {
    // On failure the reader's error is passed on unchanged and out is left as it was.
    if (!result) return std::unexpected(std::move(result.error()));
    out = *result;
    return {};
}

}  // namespace

JsonStatus read_json_value(JsonReader& r, double& out) { return assign(r.read_f64(), out); }
JsonStatus read_json_value(JsonReader& r, std::int64_t& out) { return assign(r.read_i64(), out); }
JsonStatus read_json_value(JsonReader& r, std::uint64_t& out) { return assign(r.read_u64(), out); }
JsonStatus read_json_value(JsonReader& r, std::int32_t& out) { return assign(r.read_i32(), out); }

JsonStatus read_json_value(JsonReader& r, std::string& out) {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // The text is copied because the view from read_string is only valid until the next string is
    // read.
    out.assign(s->data(), s->size());
    return {};
}

namespace record_detail {

std::string struct_expected(std::string_view name) {
    std::string s = "struct ";
    s += name;
    return s;
}

// For example, name "Point" and count 3 give "struct Point with 3 elements".
std::string struct_length_expected(std::string_view name, std::size_t count) {
    std::string s = struct_expected(name);
    s += " with ";
    char text[integer_text_capacity];
    // write_integer returns how many characters it wrote into text.
    s.append(text, write_integer(text, static_cast<std::uint64_t>(count)));
    s += " elements";
    return s;
}

}  // namespace record_detail

}  // namespace vyr::json
