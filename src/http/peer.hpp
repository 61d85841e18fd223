// The client behind a request, as the answer's maker sees it: whether it is
// still there, and whether its connection only waits for the answer to be built.
#pragma once

namespace vyr::http {

// What is known of a client while its answer is made.
enum class Presence {
    Here,      // its connection is open both ways
    Finished,  // it ended its sending side: no more requests, but it may still read the answer
    Gone,      // reset, or its connection is closed here
};

class Peer {
public:
    virtual ~Peer() = default;

    // Called on the connection's executor, where the coroutine answering it runs.
    [[nodiscard]] virtual Presence presence() const = 0;

    // The answer waits its turn: at the connection cap, when no other connection can make
    // room for a newcomer, this one may be answered 503 and closed.
    virtual void waiting() const = 0;
    // The answer is being built: the connection is busy again. False when it is being
    // closed meanwhile (its request is answered 503): nothing need be built for it.
    [[nodiscard]] virtual bool working() const = 0;
};

}  // namespace vyr::http
