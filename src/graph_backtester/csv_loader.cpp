/*
 * Loads price bars from CSV text, read either from a file or from a string in memory. LineReader
 * delivers lines through a fixed 8192-byte buffer with a bound on each line's bytes. It drops a
 * leading UTF-8 byte-order mark and the line endings, and rejects lines that are not UTF-8.
 * read_bars reads the first line as headers and finds the five price columns and a timestamp or
 * open_time column; every other name is a feature column. It then parses each data line into a
 * GraphBar and sorts the bars by time. Failures are CsvLoadError values whose message and debug
 * text use either an errno code or their own kind and text.
 */
#include "graph_backtester/csv_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/number_text.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "graph_backtester/debug_literal.hpp"
#include "graph_backtester/float_literal.hpp"

namespace vyr::graph {
namespace {

constexpr std::string_view invalid_utf8_message = "stream did not contain valid UTF-8";
constexpr std::size_t read_buffer_size = 8192;

// os_error non-zero marks an operating-system failure; own_failure keeps it 0 and supplies a kind
// name and text, and message and debug choose their branch by this field.
CsvLoadError os_failure(int code) { return {CsvLoadError::Kind::IoError, code, {}, {}}; }
CsvLoadError own_failure(std::string_view kind, std::string_view message) {
    return {CsvLoadError::Kind::IoError, 0, kind, std::string(message)};
}
CsvLoadError parse_failure(std::string text) { return {CsvLoadError::Kind::ParseError, 0, {}, std::move(text)}; }
CsvLoadError format_failure(std::string text) { return {CsvLoadError::Kind::InvalidFormat, 0, {}, std::move(text)}; }

std::string decimal(std::size_t value) {
    char text[json::integer_text_capacity];
    return std::string(text, json::write_integer(text, static_cast<std::uint64_t>(value)));
}

// Unicode White_Space characters other than ASCII ones.
bool is_unicode_space(char32_t c) noexcept {
    // The White_Space characters above U+007F; all of them are below U+10000, so the decoders
    // below need at most three bytes.
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Space and the range '\t' to '\r': tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start of s (valid UTF-8), or 0.
std::size_t leading_space(std::string_view s) noexcept {
    // Decodes only two- and three-byte sequences; a continuation byte or a four-byte lead gives 0.
    // For example C2 A0 decodes as (0x02 << 6) | 0x20 = 0xA0, a space two bytes long.
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return is_ascii_space(s[0]) ? 1 : 0;
    if (b >= 0xC2 && b <= 0xDF && s.size() >= 2) {
        const char32_t c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
        return is_unicode_space(c) ? 2 : 0;
    }
    if (b >= 0xE0 && b <= 0xEF && s.size() >= 3) {
        const char32_t c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                           (static_cast<unsigned char>(s[2]) & 0x3Fu);
        return is_unicode_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character at the end of s (valid UTF-8), or 0.
std::size_t trailing_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    if (static_cast<unsigned char>(s.back()) < 0x80) return is_ascii_space(s.back()) ? 1 : 0;
    // Walks back over at most three continuation bytes to the lead byte. For "x" then E3 80 80,
    // start moves from 3 to 1, length is 3, and leading_space decodes U+3000 over exactly those 3
    // bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u && s.size() - start < 4) --start;
    const std::size_t length = s.size() - start;
    return leading_space(s.substr(start)) == length ? length : 0;
}

// Strips repeatedly from each end, so mixed runs such as " \xC2\xA0\t" are removed whole.
std::string_view trim(std::string_view s) noexcept {
    while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// There is no quoting: "a,,b" gives three pieces, a trailing comma gives a final empty piece and
// an empty line gives one empty piece. The pieces view the line, so they become stale once the
// line is read over.
void split_commas(std::string_view line, std::vector<std::string_view>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            pieces.push_back(line.substr(start));
            return;
        }
        pieces.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

enum class LineRead : std::uint8_t { Line, End, TooLong };

// The lines of a file, or of a text in memory, read through a fixed buffer, each up to a
// bound; closes the file on every path.
class LineReader {
public:
    explicit LineReader(std::size_t max_line) : max_line_(max_line) {}
    // With text and no call to open, fd_ stays -1, and fill then copies from text_ instead of
    // reading.
    LineReader(std::size_t max_line, std::string_view text) : text_(text), max_line_(max_line) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::expected<void, CsvLoadError> open(const std::string& path) {
        // c_str() would end the name at the first NUL, so another path would be opened.
        if (path.find('\0') != std::string::npos) {
            return std::unexpected(own_failure("InvalidInput", "file name contained an unexpected NUL byte"));
        }
        // open is retried while it is interrupted by a signal; O_CLOEXEC keeps the descriptor out
        // of programs started through exec.
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return std::unexpected(os_failure(errno));
        return {};
    }

    // The bound on a line's bytes.
    [[nodiscard]] std::size_t max_line() const { return max_line_; }

    // The next line without its "\n" and one "\r" before it; End after the last line, TooLong
    // (and no more lines) when it has more than the bound's bytes. A UTF-8 byte-order mark at
    // the very start of the text is not part of it.
    std::expected<LineRead, CsvLoadError> next(std::string& line) {
        line.clear();
        if (!started_) {
            started_ = true;
            if (auto skipped = skip_byte_order_mark(); !skipped) return std::unexpected(skipped.error());
        }
        bool any = false;
        for (;;) {
            // When the buffer is used up it is refilled from offset 0; a count of 0 means the
            // source has ended.
            if (begin_ == end_) {
                if (eof_) break;
                const auto got = fill(0);
                if (!got) return std::unexpected(got.error());
                begin_ = 0;
                end_ = *got;
                if (*got == 0) {
                    eof_ = true;
                    break;
                }
            }
            any = true;
            const char* start = buffer_.data() + begin_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
            const std::size_t length = feed == nullptr ? end_ - begin_ : static_cast<std::size_t>(feed - start);
            // One byte over the bound may be the "\r" of a "\r\n".
            if (length > 0 && line.size() + (length - 1) > max_line_) return LineRead::TooLong;
            line.append(start, length);
            if (feed == nullptr) {
                // No newline among the buffered bytes: all of them belong to the line, and the
                // loop refills.
                begin_ = end_;
                continue;
            }
            begin_ += length + 1;
            // Only one "\r" is removed, so "a\r\r\n" gives "a\r".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return checked_line(line);
        }
        // any stays false only if no byte arrived since the last line, so a final "\n" at the end
        // does not add an empty line.
        if (!any) return LineRead::End;
        return checked_line(line);
    }

private:
    std::expected<LineRead, CsvLoadError> checked_line(const std::string& line) const {
        if (line.size() > max_line_) return LineRead::TooLong;
        // Invalid UTF-8 is reported as InvalidData with no line number.
        if (!is_utf8(line)) return std::unexpected(own_failure("InvalidData", invalid_utf8_message));
        return LineRead::Line;
    }

    // Reads until the buffer holds three bytes or the text ends, then steps over EF BB BF
    // when the buffer starts with it.
    std::expected<void, CsvLoadError> skip_byte_order_mark() {
        constexpr std::string_view mark = "\xEF\xBB\xBF";
        // fill appends at end_ and may return fewer bytes than asked for, as a pipe can, so
        // reading goes on until three bytes are held or the source ends.
        while (end_ < mark.size() && !eof_) {
            const auto got = fill(end_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            end_ += *got;
        }
        // next then continues from begin_, after the mark, while the bytes that follow stay in the
        // buffer.
        if (std::string_view(buffer_.data(), end_).starts_with(mark)) begin_ = mark.size();
        return {};
    }

    // The next bytes into the buffer from offset at: their count, 0 at the end.
    std::expected<std::size_t, CsvLoadError> fill(std::size_t at) {
        char* const into = buffer_.data() + at;
        const std::size_t room = buffer_.size() - at;
        // The text is handed out in pieces of at most the buffer's free room and dropped from
        // text_; once it is empty the count is 0, which next treats as the end.
        if (fd_ < 0) {
            const std::size_t n = std::min(text_.size(), room);
            if (n > 0) std::memcpy(into, text_.data(), n);
            text_.remove_prefix(n);
            return n;
        }
        ssize_t got;
        do {
            got = ::read(fd_, into, room);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(os_failure(errno));
        return static_cast<std::size_t>(got);
    }

    int fd_ = -1;
    std::string_view text_;  // what is left of the text when there is no file
    std::size_t max_line_;
    std::array<char, read_buffer_size> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool started_ = false;  // the byte-order mark has been looked for
};

// These names are never feature columns; both time names count as fixed even when only one of them
// supplies the time.
constexpr std::array<std::string_view, 7> fixed_columns{"timestamp", "open_time", "open", "high",
                                                         "low",       "close",     "volume"};

bool is_fixed_column(std::string_view name) noexcept {
    return std::ranges::find(fixed_columns, name) != fixed_columns.end();
}

// Index of the last header with that name (the later column wins), or none.
[[nodiscard]] std::optional<std::size_t> last_index(const std::vector<std::string>& headers, std::string_view name) {
    // The i-- > 0 form visits index 0 and does nothing on an empty list.
    for (std::size_t i = headers.size(); i-- > 0;) {
        if (headers[i] == name) return i;
    }
    return std::nullopt;
}

// Digits only, from..to of them, as an unsigned number; advances text.
[[nodiscard]] std::optional<unsigned> take_number(std::string_view& text, std::size_t min_digits,
                                                  std::size_t max_digits) {
    // At most five digits are taken, so value stays at or below 99999 and cannot overflow.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < max_digits && n < text.size() && text[n] >= '0' && text[n] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[n] - '0');
        ++n;
    }
    if (n < min_digits) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
}

// Accepts only "[sign]Y-M-D H:M:S" with a single space, 1 to 5 year digits and 1 to 2 digits for
// every other field, and no fraction or zone.
[[nodiscard]] std::optional<std::int64_t> parse_date_time(std::string_view text) noexcept {
    bool negative_year = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative_year = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto year = take_number(text, 1, 5);
    if (!year || !take_char(text, '-')) return std::nullopt;
    const auto month = take_number(text, 1, 2);
    if (!month || !take_char(text, '-')) return std::nullopt;
    const auto day = take_number(text, 1, 2);
    if (!day || !take_char(text, ' ')) return std::nullopt;
    const auto hour = take_number(text, 1, 2);
    if (!hour || !take_char(text, ':')) return std::nullopt;
    const auto minute = take_number(text, 1, 2);
    if (!minute || !take_char(text, ':')) return std::nullopt;
    const auto second = take_number(text, 1, 2);
    if (!second || !text.empty()) return std::nullopt;
    // Month and day ranges, leap years included, are left to date.ok() below.
    if (*year > 32767 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    using namespace std::chrono;
    const int signed_year = negative_year ? -static_cast<int>(*year) : static_cast<int>(*year);
    const year_month_day date{std::chrono::year{signed_year}, std::chrono::month{*month}, std::chrono::day{*day}};
    if (!date.ok()) return std::nullopt;
    const sys_seconds at = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
    // Seconds since the Unix epoch on the system clock (UTC), negative for earlier times.
    return at.time_since_epoch().count();
}

std::string line_prefix(std::size_t line_number) { return "Line " + decimal(line_number) + ": "; }

}  // namespace

// Kind names for the debug text of OS failures; a code not listed gives "Uncategorized".
std::string_view io_error_kind_name(int os_error) noexcept {
    switch (os_error) {
        case EPERM: case EACCES: return "PermissionDenied";
        case ENOENT: return "NotFound";
        case EINTR: return "Interrupted";
        case E2BIG: return "ArgumentListTooLong";
        case EAGAIN: return "WouldBlock";
        case ENOMEM: return "OutOfMemory";
        case EBUSY: return "ResourceBusy";
        case EEXIST: return "AlreadyExists";
        case EXDEV: return "CrossesDevices";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case EINVAL: return "InvalidInput";
        case ETXTBSY: return "ExecutableFileBusy";
        case EFBIG: return "FileTooLarge";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EROFS: return "ReadOnlyFilesystem";
        case EMLINK: return "TooManyLinks";
        case EPIPE: return "BrokenPipe";
        case EDEADLK: return "Deadlock";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENOSYS: return "Unsupported";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case ELOOP: return "FilesystemLoop";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNRESET: return "ConnectionReset";
        case ENOTCONN: return "NotConnected";
        case ETIMEDOUT: return "TimedOut";
        case ECONNREFUSED: return "ConnectionRefused";
        case EHOSTUNREACH: return "HostUnreachable";
        case EINPROGRESS: return "InProgress";
        case ESTALE: return "StaleNetworkFileHandle";
        case EDQUOT: return "FilesystemQuotaExceeded";
        default: return "Uncategorized";
    }
}

std::string CsvLoadError::message() const {
    switch (kind) {
        case Kind::IoError:
            if (os_error != 0) {
                return "IO error: " + os_error_text(os_error);
            }
            return "IO error: " + text;
        case Kind::ParseError: return "Parse error: " + text;
        case Kind::InvalidFormat: return "Invalid format: " + text;
    }
    return text;
}

std::string CsvLoadError::debug() const {
    switch (kind) {
        case Kind::IoError: {
            // Produces IoError(Os { code: <errno>, kind: <name>, message: "<text>" }), or Error {
            // ... } with the own kind name when there is no OS code.
            std::string out = "IoError(";
            if (os_error != 0) {
                out += "Os { code: " + std::to_string(os_error) + ", kind: ";
                out += io_error_kind_name(os_error);
                out += ", message: ";
                append_debug_literal(out, os_error_message(os_error));
            } else {
                out += "Error { kind: ";
                out += io_kind;
                out += ", message: ";
                append_debug_literal(out, text);
            }
            out += " })";
            return out;
        }
        case Kind::ParseError: return debug_variant("ParseError", text);
        case Kind::InvalidFormat: return debug_variant("InvalidFormat", text);
    }
    return text;
}

std::expected<double, CsvLoadError> parse_bar_field(std::string_view text, std::string_view column,
                                                    std::size_t line_number) {
    // The error text tells an empty field apart from a non-empty field that is not a number, and
    // names the column and the line.
    if (const auto value = parse_float_literal(text)) return *value;
    std::string message = line_prefix(line_number) + "Cannot parse '";
    message += column;
    message += "' as f64: ";
    message += text.empty() ? "cannot parse float from empty string" : "invalid float literal";
    return std::unexpected(parse_failure(std::move(message)));
}

// A value of digits with at most one sign is taken as an integer as it stands, in no particular
// unit. Anything else, including an integer that from_chars finds out of range, goes to the
// date-time form, which rejects it unless it matches that form.
std::optional<std::int64_t> parse_bar_time(std::string_view text) noexcept {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        // from_chars takes a minus sign but no plus sign.
        const std::string_view number = text[0] == '+' ? digits : text;
        std::int64_t value = 0;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) return value;
    }
    return parse_date_time(text);
}

namespace {

std::string too_long(std::size_t line_number, std::size_t bound) {
    return line_prefix(line_number) + "Longer than " + decimal(bound) + " bytes";
}

// The header line into headers, then the bars of the data lines sorted by time.
[[nodiscard]] std::expected<std::vector<GraphBar>, CsvLoadError> read_bars(LineReader& lines,
                                                                           std::vector<std::string>& headers) {
    std::string line;
    auto first = lines.next(line);
    if (!first) return std::unexpected(std::move(first.error()));
    // Input with no line at all, or only a byte-order mark, is the empty file.
    if (*first == LineRead::End) return std::unexpected(format_failure("Empty file"));
    if (*first == LineRead::TooLong) return std::unexpected(format_failure(too_long(1, lines.max_line())));

    std::vector<std::string_view> pieces;
    split_commas(line, pieces);
    headers.clear();
    headers.reserve(pieces.size());
    // The names are trimmed and copied, since line is overwritten by the next read.
    for (const auto piece : pieces) headers.emplace_back(trim(piece));

    // The order must match prices at the bar loop, which writes through the same index k.
    static constexpr std::array<std::string_view, 5> price_columns{"open", "high", "low", "close", "volume"};
    std::array<std::size_t, 5> price_index{};
    for (std::size_t k = 0; k < price_columns.size(); ++k) {
        const auto index = last_index(headers, price_columns[k]);
        if (!index) return std::unexpected(format_failure("Missing required column: " + std::string(price_columns[k])));
        price_index[k] = *index;
    }
    // timestamp wins when both time columns are present.
    std::string_view time_column = "timestamp";
    auto time_index = last_index(headers, time_column);
    if (!time_index) {
        time_column = "open_time";
        time_index = last_index(headers, time_column);
    }
    if (!time_index) return std::unexpected(format_failure("Missing required column: timestamp or open_time"));

    // Feature columns: each other name once, at its last position.
    std::unordered_map<std::string_view, std::size_t> last_position;
    last_position.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) last_position[headers[i]] = i;
    std::vector<std::pair<const std::string*, std::size_t>> feature_index;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (!is_fixed_column(headers[i]) && last_position[headers[i]] == i) {
            feature_index.emplace_back(&headers[i], i);
        }
    }

    std::vector<GraphBar> bars;
    std::size_t line_number = 1;
    for (;;) {
        auto more = lines.next(line);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more == LineRead::End) break;
        ++line_number;
        if (*more == LineRead::TooLong) return std::unexpected(parse_failure(too_long(line_number, lines.max_line())));
        if (trim(line).empty()) continue;
        split_commas(line, pieces);
        // The count must match the header exactly, even when the extra fields are empty.
        if (pieces.size() != headers.size()) {
            return std::unexpected(parse_failure(line_prefix(line_number) + "Expected " + decimal(headers.size()) +
                                                 " columns, got " + decimal(pieces.size())));
        }
        GraphBar bar;
        const std::string_view time_text = trim(pieces[*time_index]);
        const auto time = parse_bar_time(time_text);
        if (!time) {
            return std::unexpected(parse_failure(line_prefix(line_number) + "Invalid timestamp format '" +
                                                 std::string(time_text) + "'"));
        }
        bar.timestamp = *time;
        double* const prices[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
        for (std::size_t k = 0; k < price_columns.size(); ++k) {
            auto value = parse_bar_field(trim(pieces[price_index[k]]), price_columns[k], line_number);
            if (!value) return std::unexpected(std::move(value.error()));
            *prices[k] = *value;
        }
        for (const auto& [name, index] : feature_index) {
            // A feature field that does not parse, such as an empty one, is left out of the bar's
            // features instead of failing the line.
            if (const auto value = parse_float_literal(trim(pieces[index]))) bar.features.emplace(*name, *value);
        }
        bars.push_back(std::move(bar));
    }
    // Files usually come in time order; a sort would still move every bar.
    if (!std::ranges::is_sorted(bars, {}, &GraphBar::timestamp)) {
        std::ranges::stable_sort(bars, {}, &GraphBar::timestamp);
    }
    return bars;
}

}  // namespace

std::expected<std::vector<GraphBar>, CsvLoadError> CsvBarLoader::load() {
    LineReader lines(max_line_bytes);
    // headers changes only once the file is open; read_bars replaces it as soon as the header line
    // is read, so after a failure in a data line it still holds that file's names.
    if (auto opened = lines.open(file_path); !opened) return std::unexpected(std::move(opened.error()));
    return read_bars(lines, headers);
}

std::expected<std::vector<GraphBar>, CsvLoadError> CsvBarLoader::load_text(std::string_view text) {
    LineReader lines(max_line_bytes, text);
    return read_bars(lines, headers);
}

// Every non-fixed header in column order, duplicates kept, taken from the last load or load_text
// that reached the header line.
std::vector<std::string> CsvBarLoader::feature_columns() const {
    std::vector<std::string> names;
    for (const auto& name : headers) {
        if (!is_fixed_column(name)) names.push_back(name);
    }
    return names;
}

}  // namespace vyr::graph
