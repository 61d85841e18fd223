// What a server runs on: worker threads with a pool for blocking work, and
// Ctrl+C as an asynchronous event.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "common/os_error.hpp"

namespace vyr::http {

// The system's message for an error with " (os error N)"; other errors by message alone.
[[nodiscard]] std::string os_error_text(const boost::system::error_code& error);
using vyr::os_error_text;

// Worker threads running an io_context, and a pool for blocking work.
class Runtime {
public:
    // The error is the text of the failure to start a thread.
    [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> create(std::size_t workers);
    // Stops both, drops what is still queued (open connections included), joins.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
    [[nodiscard]] boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

    // Runs task on the workers and blocks the calling thread until it ends.
    void run(boost::asio::awaitable<void> task);

private:
    explicit Runtime(std::size_t workers);

    boost::asio::io_context io_;
    boost::asio::thread_pool pool_;  // destroyed before io_: its queued work refers to io_
    std::vector<std::thread> workers_;
};

// One worker per processor this process may run on.
[[nodiscard]] std::size_t default_worker_count();

// Ctrl+C (SIGINT) as an asynchronous event. Installing it keeps the handler that
// was there before and calls it first; destroying it puts that handler back. Where
// SIGINT is ignored it installs nothing and never sees Ctrl+C: the process's choice
// stands. One listener at a time per process.
class InterruptListener {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<InterruptListener>, std::string> install();
    ~InterruptListener();
    InterruptListener(const InterruptListener&) = delete;
    InterruptListener& operator=(const InterruptListener&) = delete;

    // Completes when SIGINT arrives, or has arrived since install, or trigger was
    // called. Waits on the executor of its first caller; destroy the listener before
    // that executor's context.
    [[nodiscard]] boost::asio::awaitable<void> wait();

    // Completes wait as Ctrl+C would: for one that came before the listener was
    // installed and was recorded elsewhere.
    void trigger();

private:
    InterruptListener(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}

    int read_end_;
    std::optional<boost::asio::posix::stream_descriptor> reader_;  // owns read_end_ once made
    int write_end_;
};

}  // namespace vyr::http
