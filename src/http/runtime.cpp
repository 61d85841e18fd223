#include "http/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace vyr::http {
namespace {

namespace asio = boost::asio;

// ---- Ctrl+C: the signal handler calls the handler that was installed before it,
// then writes one byte into a pipe. Process-wide by nature of signals.

std::atomic<int> interrupt_pipe{-1};
std::atomic<bool> interrupt_listening{false};
std::atomic<int> interrupts_in_flight{0};  // handlers between their first and last step
struct sigaction previous_interrupt_action {};

extern "C" void on_interrupt(int signal, siginfo_t* info, void* context) {
    ++interrupts_in_flight;
    const int saved_errno = errno;
    // The earlier handler first: the byte may end the server at once, and whoever
    // waits for it (the interpreter, once plot returns) must see the signal by then.
    const struct sigaction& previous = previous_interrupt_action;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
    const int fd = interrupt_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
    --interrupts_in_flight;
}

}  // namespace

std::string os_error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return vyr::os_error_text(error.value());
    }
    return error.message();
}

// ---- runtime

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), pool_(workers) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t workers) {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(workers));
        runtime->workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back([io = &runtime->io_] {
                auto busy = asio::make_work_guard(*io);
                // A handler that throws must not end the process; the worker goes on.
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    } catch (const boost::system::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
    return runtime;
}

Runtime::~Runtime() {
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    pool_.stop();
    pool_.join();
}

void Runtime::run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future).get();
}

std::size_t default_worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// ---- Ctrl+C

std::expected<std::unique_ptr<InterruptListener>, std::string> InterruptListener::install() {
    if (interrupt_listening.exchange(true)) return std::unexpected(std::string("a Ctrl+C listener is already installed"));
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string error = os_error_text(std::error_code(errno, std::system_category()));
        interrupt_listening = false;
        return std::unexpected(error);
    }
    std::unique_ptr<InterruptListener> listener(new InterruptListener(ends[0], ends[1]));
    struct sigaction action {};
    action.sa_sigaction = &on_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The earlier action is read before ours is in place: a signal that comes as it
    // goes in finds the earlier handler to call.
    if (::sigaction(SIGINT, nullptr, &previous_interrupt_action) != 0) {
        return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
    }
    const struct sigaction& previous = previous_interrupt_action;
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) return listener;
    interrupt_pipe = ends[1];
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        const std::string error = os_error_text(std::error_code(errno, std::system_category()));
        interrupt_pipe = -1;
        return std::unexpected(error);  // the destructor closes the pipe and frees the slot
    }
    return listener;
}

InterruptListener::~InterruptListener() {
    if (interrupt_pipe.load() == write_end_) {
        ::sigaction(SIGINT, &previous_interrupt_action, nullptr);
        interrupt_pipe = -1;
    }
    // A handler that began before may still be on its way to the pipe: the
    // descriptor stays open (and its number taken) until it has left.
    while (interrupts_in_flight.load() != 0) ::sched_yield();
    ::close(write_end_);
    if (!reader_) ::close(read_end_);
    interrupt_listening = false;
}

asio::awaitable<void> InterruptListener::wait() {
    if (!reader_) reader_.emplace(co_await asio::this_coro::executor, read_end_);
    char byte = 0;
    co_await reader_->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
}

void InterruptListener::trigger() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(write_end_, &byte, 1);
}

}  // namespace vyr::http
