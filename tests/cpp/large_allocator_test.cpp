/*
 * Tests BlockStore, which keeps freed large blocks for reuse up to a byte bound and at most
 * max_blocks blocks, and the LargeAllocator and LargeVector that draw on BlockStore::shared(). A
 * freed block returns only for a request that rounds to the same block size, the most recently
 * freed coming first. When the bound is reached, the oldest blocks are released. The last two
 * tests use the shared store and skip when block_store_enabled is false.
 */
#include "common/large_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/trading_engine.hpp"

namespace vyr {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

TEST(BlockStore, FreedBlockIsHandedOutAgainForTheSameSize) {
    BlockStore store(16 * mib);
    void* first = store.allocate(3 * mib);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5a, 3 * mib);
    store.deallocate(first, 3 * mib);
    // 3 MiB is held as 4 MiB once rounded up to whole huge pages.
    EXPECT_EQ(store.held_bytes(), 4 * mib);  // whole huge pages
    EXPECT_EQ(store.held_blocks(), 1u);

    // 3 MiB plus 100 bytes rounds to the same 4 MiB, so the held block comes back and the store
    // holds nothing.
    void* again = store.allocate(3 * mib + 100);  // rounds to the same block size
    EXPECT_EQ(again, first);
    EXPECT_EQ(store.held_bytes(), 0u);
    store.deallocate(again, 3 * mib + 100);
}

TEST(BlockStore, OnlyABlockOfTheSameSizeIsHandedOutAgain) {
    BlockStore store(64 * mib);
    void* block = store.allocate(8 * mib);
    store.deallocate(block, 8 * mib);

    // 6 MiB and 10 MiB round to sizes other than 8 MiB, so each is a fresh block and the 8 MiB
    // block stays held.
    void* smaller = store.allocate(6 * mib);
    EXPECT_NE(smaller, block);
    EXPECT_EQ(store.held_bytes(), 8 * mib);
    void* larger = store.allocate(10 * mib);
    EXPECT_NE(larger, block);
    EXPECT_EQ(store.held_bytes(), 8 * mib);

    void* same = store.allocate(8 * mib - 100);
    EXPECT_EQ(same, block);
    EXPECT_EQ(store.held_bytes(), 0u);
    store.deallocate(smaller, 6 * mib);
    store.deallocate(larger, 10 * mib);
    store.deallocate(same, 8 * mib - 100);
    // After the three frees the store holds 6 + 10 + 8 = 24 MiB, within its 64 MiB bound.
    EXPECT_EQ(store.held_bytes(), 24 * mib);
}

TEST(BlockStore, NeverHoldsMoreThanItsBound) {
    constexpr std::size_t bound = 24 * mib;
    BlockStore store(bound);
    std::mt19937 random(11);
    std::vector<std::pair<void*, std::size_t>> live;
    for (int step = 0; step < 400; ++step) {
        // About two steps in three allocate. The rest free a random live block and remove it by
        // swapping with the last entry.
        if (live.empty() || random() % 3 != 0) {
            const std::size_t bytes = mib + random() % (12 * mib);
            void* block = store.allocate(bytes);
            ASSERT_NE(block, nullptr);
            // Touching the last byte checks that the full requested length is usable.
            static_cast<char*>(block)[bytes - 1] = 1;
            live.emplace_back(block, bytes);
        } else {
            const std::size_t i = random() % live.size();
            store.deallocate(live[i].first, live[i].second);
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_LE(store.held_bytes(), bound) << step;
        ASSERT_LE(store.held_blocks(), BlockStore::max_blocks) << step;
    }
    for (const auto& [block, bytes] : live) store.deallocate(block, bytes);
    EXPECT_LE(store.held_bytes(), bound);
    // Something stays held after every block is freed, so freeing does not drop the whole cache.
    EXPECT_GT(store.held_bytes(), 0u);
}

TEST(BlockStore, BlocksBeyondTheBoundAreFreed) {
    BlockStore store(8 * mib);
    // A 10 MiB block exceeds the 8 MiB bound on its own, so freeing it releases it outright.
    void* too_large = store.allocate(10 * mib);
    store.deallocate(too_large, 10 * mib);
    EXPECT_EQ(store.held_bytes(), 0u);
    EXPECT_EQ(store.held_blocks(), 0u);

    // The newest blocks stay; the oldest makes room for them.
    void* oldest = store.allocate(4 * mib);
    void* middle = store.allocate(4 * mib);
    void* newest = store.allocate(4 * mib);
    store.deallocate(oldest, 4 * mib);
    store.deallocate(middle, 4 * mib);
    store.deallocate(newest, 4 * mib);
    // Only two 4 MiB blocks fit under the 8 MiB bound, so the oldest freed is dropped.
    EXPECT_EQ(store.held_bytes(), 8 * mib);
    EXPECT_EQ(store.held_blocks(), 2u);
    void* first = store.allocate(4 * mib);
    void* second = store.allocate(4 * mib);
    // Reuse is last freed, first out: newest, then middle.
    EXPECT_EQ(first, newest);
    EXPECT_EQ(second, middle);
    EXPECT_EQ(store.held_bytes(), 0u);
    store.deallocate(first, 4 * mib);
    store.deallocate(second, 4 * mib);
}

TEST(BlockStore, HoldsAtMostItsBlockCount) {
    BlockStore store(1024 * mib);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < BlockStore::max_blocks + 5; ++i) blocks.push_back(store.allocate(mib));
    for (void* block : blocks) store.deallocate(block, mib);
    EXPECT_EQ(store.held_blocks(), BlockStore::max_blocks);
    // Each 1 MiB request is held as 2 MiB, and the five blocks freed earliest were dropped.
    EXPECT_EQ(store.held_bytes(), BlockStore::max_blocks * 2 * mib);
    void* again = store.allocate(mib);
    // The last block freed is the first handed out again.
    EXPECT_EQ(again, blocks.back());
    store.deallocate(again, mib);
}

TEST(BlockStore, ImpossibleSizesFail) {
    BlockStore store(8 * mib);
    // Both sizes overflow when rounded up to whole pages, and allocate answers nullptr for each.
    EXPECT_EQ(store.allocate(static_cast<std::size_t>(-1)), nullptr);
    EXPECT_EQ(store.allocate(static_cast<std::size_t>(-1) - huge_page_bytes), nullptr);
    // SIZE_MAX/4 doubles need about twice SIZE_MAX bytes, so the byte count overflows and the
    // allocator throws bad_array_new_length.
    EXPECT_THROW((void)LargeAllocator<double>().allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

TEST(BlockStore, ThreadsShareOneStoreWithinItsBound) {
    constexpr std::size_t bound = 32 * mib;
    BlockStore store(bound);
    std::vector<std::thread> threads;
    for (unsigned seed = 0; seed < 4; ++seed) {
        threads.emplace_back([&store, seed] {
            std::mt19937 random(seed);
            for (int i = 0; i < 100; ++i) {
                const std::size_t bytes = mib + random() % (6 * mib);
                auto* block = static_cast<unsigned char*>(store.allocate(bytes));
                if (block == nullptr) continue;
                block[0] = static_cast<unsigned char>(seed);
                block[bytes - 1] = static_cast<unsigned char>(seed);
                // Reads back what this thread wrote at both ends. A mismatch means two threads
                // hold the same block, and abort ends the whole run.
                if (block[0] != seed || block[bytes - 1] != seed) std::abort();  // another thread has it
                store.deallocate(block, bytes);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(store.held_bytes(), bound);
}

TEST(LargeAllocator, LargeVectorReusesTheSharedStore) {
    if (!block_store_enabled) GTEST_SKIP() << "blocks come from operator new under AddressSanitizer";
    const double* first = nullptr;
    {
        // mib doubles of 8 bytes each fill 8 MiB. Leaving the scope returns that block to the
        // shared store.
        LargeVector<double> v(mib);  // 8 MiB
        first = v.data();
    }
    const std::size_t held = BlockStore::shared().held_bytes();
    LargeVector<double> again(mib);
    EXPECT_EQ(again.data(), first);
    // Taking the same block back lowers the held bytes by its 8 MiB.
    EXPECT_EQ(BlockStore::shared().held_bytes(), held - 8 * mib);
    EXPECT_LE(BlockStore::shared().held_bytes(), block_store_bound);
}

TEST(LargeAllocator, FreedResultMemoryServesTheNextRun) {
    if (!block_store_enabled) GTEST_SKIP() << "blocks come from operator new under AddressSanitizer";
    std::vector<Bar> bars;
    std::vector<std::int32_t> signals;
    // 300,000 hourly bars with closes cycling through 100 to 149, and signals flipping every 20
    // bars, give many trades and a long drawdown series.
    for (std::int64_t i = 0; i < 300'000; ++i) {
        const double close = 100.0 + static_cast<double>(i % 50);
        bars.push_back(Bar{i * 3600, close, close, close, close, 1.0});
        signals.push_back((i / 20) % 2 == 0 ? 1 : -1);
    }
    // One engine keeps its own buffers between runs, so only the result's blocks are new.
    BaseTradingEngine engine(100000.0, 0.01, 0.0, 1.0, false, std::nullopt);
    // The engine is reset before each run and keeps its buffers, so the only new large allocations
    // are the result's vectors.
    const auto run = [&] {
        engine.reset();
        return run_backtest_loop(engine, std::span<const Bar>(bars), std::span<const std::int32_t>(signals));
    };
    const auto blocks = [](const BacktestResult& r) {
        std::vector<const void*> out{r.equity_curve.data(), r.equity_curve_timestamps.data(), r.trades.data(),
                                     r.drawdown_series.data()};
        // Sorting makes the comparison independent of which vector received which block.
        std::sort(out.begin(), out.end());
        return out;
    };
    BacktestResult first = run();
    const std::vector<const void*> first_blocks = blocks(first);
    const std::vector<double> curve(first.equity_curve.begin(), first.equity_curve.end());
    const std::uint64_t trades = first.total_trades;
    // The test relies on both vectors reaching large_block_threshold, so that their blocks go
    // through the shared store.
    ASSERT_GE(first.drawdown_series.size() * sizeof(BacktestDrawdownPoint), large_block_threshold);
    ASSERT_GE(trades * sizeof(TradeResult), large_block_threshold);
    // Assigning an empty result frees the first result's vectors, returning their blocks to the
    // store before held is read.
    first = BacktestResult{};
    const std::size_t held = BlockStore::shared().held_bytes();

    // The same blocks, taken from the store rather than allocated afresh at the same place.
    const BacktestResult second = run();
    EXPECT_EQ(blocks(second), first_blocks);
    // block_bytes rounds each vector's capacity in bytes to the store's block size, which is what
    // each reused block removes from held.
    const auto bytes = [](const auto& v) { return BlockStore::block_bytes(v.capacity() * sizeof(v[0])); };
    EXPECT_EQ(BlockStore::shared().held_bytes(), held - bytes(second.equity_curve) -
                                                     bytes(second.equity_curve_timestamps) - bytes(second.trades) -
                                                     bytes(second.drawdown_series));
    // Identical curves and trade counts show that reused memory does not change the backtest.
    EXPECT_TRUE(std::equal(curve.begin(), curve.end(), second.equity_curve.begin(), second.equity_curve.end()));
    EXPECT_EQ(second.total_trades, trades);
    EXPECT_LE(BlockStore::shared().held_bytes(), block_store_bound);
}

}  // namespace
}  // namespace vyr
