// The client behind a request, as the answer's maker sees it: whether it is
// still there, and whether its connection only waits for the answer to be built.
#pragma once

namespace vyr::http {

class Peer {
public:
    virtual ~Peer() = default;

    // Whether the client still holds its end of the connection open. Called on
    // the connection's executor, where the coroutine answering it runs.
    [[nodiscard]] virtual bool present() const = 0;

    // The answer waits its turn: at the connection cap the connection may be
    // closed to make room for a new one, when no connection waiting on its peer can be.
    virtual void waiting() const = 0;
    // The answer is being built: the connection is busy again.
    virtual void working() const = 0;
};

}  // namespace vyr::http
