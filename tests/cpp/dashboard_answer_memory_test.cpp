// The memory a large dashboard answer takes while its text is written: the text goes
// into the answer's mapped buffer piece by piece, never whole into one block of the heap.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "common/mapped_buffer.hpp"
#include "dashboard/api.hpp"
#include "http_test_support.hpp"

namespace {

// While a thread watches, the largest block the global operator new has handed it.
thread_local bool watching = false;
thread_local std::size_t largest_block = 0;

}  // namespace

// The test binary's operator new and delete: the C library's, seen by the watch above.
// Under AddressSanitizer the sanitizer's own stay in place.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t bytes) {
    if (watching && bytes > largest_block) largest_block = bytes;
    for (;;) {
        if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
// Not inlined: the compiler would take a block of new handed to free for a mismatch.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#endif

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
using namespace vyr::http;

asio::awaitable<void> store(const DashboardServerState& state, DashboardResult& result) {
    auto access = co_await state.dashboard->lock();
    *access = std::move(result);
}

// /api/dashboard-data of tens of MiB: the largest block its building takes from operator
// new stays far below the text, which a writer holding the whole text would need.
TEST(DashboardAnswerMemory, ALargeAnswersTextIsNeverHeldWholeInOneBlock) {
    if (!storage_mapping_enabled) {
        GTEST_SKIP() << "the answer's buffer itself comes from operator new under AddressSanitizer";
    }
    DashboardResult result;
    for (int i = 0; i < 600; ++i) {
        ExtendedTradeInfo trade = testing::hourly_trade(i, "long");
        std::vector<IntrabarPoint> path;
        for (int k = 0; k < 300; ++k) path.push_back({trade.open_time + k * 60, 100.0 + i + k * 0.01, 0.5, 0.25, 0.75});
        trade.intrabar_data = std::move(path);
        result.extended_trades.push_back(std::move(trade));
    }
    DashboardServerState state = make_server_state();
    testing::run_awaitable(store(state, result));
    const ApiRouter router = build_api_router(state);  // answers built in place, on this thread
    const HttpRequest request = testing::make_request("/api/dashboard-data");
    watching = true;
    const HttpResponse answer = testing::run_awaitable(router.handle(request));
    watching = false;
    ASSERT_EQ(answer.result(), boost::beast::http::status::ok);
    ASSERT_GT(largest_block, 0u) << "the answer was not built on this thread";
    const std::size_t text = answer.body().size();
    ASSERT_GT(text, std::size_t{16} << 20);
    EXPECT_LT(largest_block, text / 8);
}

}  // namespace
}  // namespace vyr::dashboard
