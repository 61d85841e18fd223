/*
 * Checks the civil-date helpers against fixed days and texts. unix_day turns seconds into a day
 * number, civil_from_days turns a day number into a year, month and day, and format_date and
 * utc_date_text print such a date. The cases sit on 400-year era boundaries, around year zero and
 * at both ends of the signed 64-bit range. One test also walks 800 days from several starts to see
 * that each step moves the calendar by exactly one day.
 */
#include "common/civil_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vyr::civil {
namespace {

TEST(CivilDate, UnixDayFloorsTowardMinusInfinity) {
    struct Case {
        std::int64_t seconds;
        std::int64_t day;
    };
    // Division must floor, not truncate: -1 second is day -1, and -86401 / 86400 = -1.00001 floors
    // to -2. For the minimum, -106751991167300.64 floors to -106751991167301. The two 64-bit
    // limits check that the extremes still yield a day.
    for (const Case& c : {Case{0, 0}, Case{86399, 0}, Case{86400, 1}, Case{-1, -1}, Case{-86400, -1},
                          Case{-86401, -2},
                          // 9223372036854775807 / 86400 = 106751991167300.64...
                          Case{std::numeric_limits<std::int64_t>::max(), 106751991167300},
                          Case{std::numeric_limits<std::int64_t>::min(), -106751991167301}}) {
        EXPECT_EQ(unix_day(c.seconds), c.day) << c.seconds;
    }
}

TEST(CivilDate, DatesAcrossErasAndTheirTexts) {
    // 2000-01-01 is day 10957; 400 Gregorian years are 146097 days.
    constexpr std::int64_t y2000 = 10957;
    constexpr std::int64_t era = 146097;
    struct Case {
        std::int64_t day;
        CivilDate date;
        const char* text;
    };
    // Each day count is y2000 plus or minus whole eras, so the expected date is 1 January of 2000
    // + 400 × eras: 2000 − 2000 = 0, 2000 + 8000 = 10000, 2000 + 52800 = 54800. Year −1 prints
    // with a sign and four digits, and year 10000 prints with five digits.
    const Case cases[] = {
        {0, {1970, 1, 1}, "1970-01-01"},
        {-1, {1969, 12, 31}, "1969-12-31"},
        {y2000 + 31 + 28, {2000, 2, 29}, "2000-02-29"},        // leap day of a 400-year
        {y2000 + 366 + 365 + 365 + 365 - 1, {2003, 12, 31}, "2003-12-31"},
        {y2000 - 5 * era, {0, 1, 1}, "0000-01-01"},
        {y2000 - 5 * era - 1, {-1, 12, 31}, "-0001-12-31"},
        {y2000 + 20 * era, {10000, 1, 1}, "10000-01-01"},
        {y2000 + 132 * era, {54800, 1, 1}, "54800-01-01"},     // where millisecond stamps read as seconds land
    };
    for (const Case& c : cases) {
        EXPECT_EQ(civil_from_days(c.day), c.date) << c.day;
        EXPECT_EQ(format_date(c.date), c.text);
    }
}

TEST(CivilDate, WholeSixtyFourBitRangeHasDates) {
    // The last and first seconds of the signed 64-bit Unix time.
    EXPECT_EQ(utc_date_text(std::numeric_limits<std::int64_t>::max()), "292277026596-12-04");
    // The minimum second floors to day -106751991167301, the same last day as in the first test,
    // so the date lies before year −292277022657 begins.
    EXPECT_EQ(utc_date_text(std::numeric_limits<std::int64_t>::min()), "-292277022657-01-27");
    EXPECT_EQ(utc_date_text(-1), "1969-12-31");
    // 951782400 / 86400 is exactly 11016, which is y2000 + 31 + 28, the leap day from the previous
    // test.
    EXPECT_EQ(utc_date_text(951782400), "2000-02-29");  // 11016 days
}

TEST(CivilDate, ConsecutiveDaysAdvanceTheCalendar) {
    // Around era boundaries and far from 1970, day d + 1 is the calendar day after day d.
    const std::int64_t starts[] = {-146097 * 3 - 2, -2, 146097 * 1000 - 2, 106751991167300 - 800,
                                   -106751991167301};
    // 106751991167300 − 800 stops one day short of the largest reachable day, since d never
    // reaches start + 800. The minimum day walks upward, so every day stays in range.
    for (const std::int64_t start : starts) {
        CivilDate prev = civil_from_days(start);
        for (std::int64_t d = start + 1; d < start + 800; ++d) {
            const CivilDate next = civil_from_days(d);
            const bool same_month = next.year == prev.year && next.month == prev.month && next.day == prev.day + 1;
            const bool new_month = next.year == prev.year && next.month == prev.month + 1 && next.day == 1;
            // A year may change only from 31 December to 1 January, so a skipped or repeated year
            // boundary fails here even when month and day look right.
            const bool new_year = next.year == prev.year + 1 && next.month == 1 && next.day == 1 && prev.month == 12 &&
                                  prev.day == 31;
            ASSERT_TRUE(same_month || new_month || new_year) << d;
            prev = next;
        }
    }
}

}  // namespace
}  // namespace vyr::civil
