/*
 * Checks the text given for error codes: system- and generic-category codes read as their message
 * followed by "(os error N)" with their number, and any other category as its message alone.
 */
#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

namespace vyr {
namespace {

TEST(OsError, MessageAndNumberOfEachCategory) {
    struct Case {
        std::error_code error;
        std::string text;
    };
    const std::error_code not_os = std::make_error_code(std::future_errc::broken_promise);
    const Case cases[] = {
        {{ENOENT, std::system_category()}, "No such file or directory (os error 2)"},
        {{EADDRINUSE, std::generic_category()}, "Address already in use (os error 98)"},
        {{99999, std::system_category()}, "Unknown error 99999 (os error 99999)"},
        // Not an OS error: its message alone.
        {not_os, not_os.message()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(c.error), c.text) << c.error.message();
        // Only system-category cases go through the integer overloads, which take the bare number
        // as a system error.
        if (c.error.category() == std::system_category()) {
            EXPECT_EQ(os_error_text(c.error.value()), c.text);
            EXPECT_EQ(os_error_message(c.error.value()), c.error.message());
        }
    }
}

}  // namespace
}  // namespace vyr
