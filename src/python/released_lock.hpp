// Work done with the interpreter lock released, so that other Python threads run meanwhile
// (a thread reading the FIFO an export writes, for one).
#pragma once

#include <Python.h>

#include <utility>

namespace vyr::py {

// Runs work without the interpreter lock and returns its result with the lock held again,
// also when work throws. work must not touch Python objects.
template <class Work>
decltype(auto) with_lock_released(Work&& work) {
    struct Retake {
        PyThreadState* state;
        ~Retake() { PyEval_RestoreThread(state); }
    } retake{PyEval_SaveThread()};
    return std::forward<Work>(work)();
}

// For work running with the lock released whose system call a signal interrupted: takes the
// lock, runs the pending signal handlers and releases the lock again. True when a handler
// raised (KeyboardInterrupt for Ctrl+C); its exception is then pending for the caller.
[[nodiscard]] bool signal_handler_raised();

}  // namespace vyr::py
