/*
 * Checks that events::emit calls its message builder only when a sink is set, using a sink that
 * records the last level and message in file-level globals.
 */
#include "common/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string last_message;
vyr::events::Level last_level = vyr::events::Level::Info;

void record(vyr::events::Level level, std::string_view, std::string_view message) {
    last_level = level;
    last_message = message;
}

// built counts builder calls: 0 with no sink, 1 once the sink is set.
TEST(Events, MessageIsBuiltOnlyWhenASinkIsInstalled) {
    int built = 0;
    auto make = [&] {
        ++built;
        return std::string("opened long");
    };
    vyr::events::set_sink(nullptr);
    vyr::events::emit(vyr::events::Level::Debug, "engine", make);
    EXPECT_EQ(built, 0);

    vyr::events::set_sink(record);
    vyr::events::emit(vyr::events::Level::Warning, "engine", make);
    // The sink is reset before the checks so that other tests never reach record.
    vyr::events::set_sink(nullptr);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(last_message, "opened long");
    EXPECT_EQ(last_level, vyr::events::Level::Warning);
}

}  // namespace
