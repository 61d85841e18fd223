// UTC calendar dates of Unix times, for every 64-bit second count.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::civil {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

inline constexpr std::int64_t seconds_per_day = 86400;

// Days since 1970-01-01, rounded toward minus infinity (-1 s is day -1).
[[nodiscard]] constexpr std::int64_t unix_day(std::int64_t unix_seconds) noexcept {
    const std::int64_t q = unix_seconds / seconds_per_day;
    return unix_seconds % seconds_per_day < 0 ? q - 1 : q;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
[[nodiscard]] CivilDate civil_from_days(std::int64_t days) noexcept;

// "%Y-%m-%d": the year has at least four digits and a leading '-' when negative.
[[nodiscard]] std::string format_date(const CivilDate& date);

// format_date(civil_from_days(unix_day(unix_seconds))).
[[nodiscard]] std::string utc_date_text(std::int64_t unix_seconds);

}  // namespace vyr::civil
