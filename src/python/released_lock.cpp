/*
 * Takes the interpreter lock from a thread without it to run pending signal handlers.
 */
#include "python/released_lock.hpp"

namespace vyr::py {

bool signal_handler_raised() {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

}  // namespace vyr::py
