/*
 * Holds the one process-wide sink pointer; relaxed atomics let any thread read or replace it.
 */
#include "common/events.hpp"

#include <atomic>

namespace vyr::events {
namespace {
std::atomic<Sink> installed{nullptr};
}

Sink sink() noexcept { return installed.load(std::memory_order_relaxed); }
void set_sink(Sink s) noexcept { installed.store(s, std::memory_order_relaxed); }

}  // namespace vyr::events
