// Levelled diagnostic events. The library installs no sink, so an event costs one
// branch unless an embedding application sets one; messages are built only then.
#pragma once

#include <string_view>

namespace vyr::events {

enum class Level { Info, Debug, Warning };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// The installed sink, or nullptr when events are dropped.
[[nodiscard]] Sink sink() noexcept;
void set_sink(Sink sink) noexcept;

// Calls make_message() only when a sink is installed.
template <class MakeMessage>
inline void emit(Level level, std::string_view target, MakeMessage&& make_message) {
    if (Sink s = sink()) [[unlikely]] {
        const auto message = make_message();
        s(level, target, message);
    }
}

}  // namespace vyr::events
