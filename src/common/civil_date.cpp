#include "common/civil_date.hpp"

#include <charconv>
#include <chrono>

namespace vyr::civil {
namespace {

// The Gregorian calendar repeats every 400 years, which are this many days.
constexpr std::int64_t days_per_era = 146097;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void append_padded(std::string& out, std::uint64_t value, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (auto n = end - digits; n < width; ++n) out.push_back('0');
    out.append(digits, end);
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) noexcept {
    // Shift into the era starting 1970-01-01, where <chrono> is exact, then shift the year back.
    const std::int64_t era = floor_div(days, days_per_era);
    const std::int64_t day_of_era = days - era * days_per_era;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_of_era}}};
    return CivilDate{static_cast<int>(ymd.year()) + era * 400, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day())};
}

std::string format_date(const CivilDate& date) {
    std::string out;  // an ordinary date fits the string's own buffer: no allocation
    if (date.year < 0) out.push_back('-');
    // Negating in the unsigned type keeps the most negative year defined.
    const std::uint64_t magnitude =
        date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year);
    append_padded(out, magnitude, 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    return out;
}

std::string utc_date_text(std::int64_t unix_seconds) {
    return format_date(civil_from_days(unix_day(unix_seconds)));
}

}  // namespace vyr::civil
