// The client behind a request, as the answer's maker sees it: whether it is still there.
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
};

}  // namespace vyr::http
