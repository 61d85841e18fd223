// The client behind a request, as the answer's maker sees it: whether it is
// still there, and the turn its answer waits for.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vyr::http {

// What is known of a client while its answer is made.
enum class Presence {
    Here,      // its connection is open both ways
    Finished,  // it ended its sending side: no more requests, but it may still read the answer
    Gone,      // reset, or its connection is closed here
};

class Peer {
public:
    // Work that makes an answer once its turn comes (nullopt: it made none), given a peer
    // that lives as long as the work does.
    using Work = std::function<boost::asio::awaitable<std::optional<HttpResponse>>(const Peer&)>;

    virtual ~Peer() = default;

    // Called on the connection's executor, where the coroutine answering it runs.
    [[nodiscard]] virtual Presence presence() const = 0;

    // The answer waits its turn (a build, or an earlier request's build of the same
    // answer): `work` runs apart from the connection, which counts as waiting. At the
    // connection cap, when no other connection can make room for a newcomer, it may be
    // closed meanwhile, its request answered 503, without waiting for the work. Resumes
    // with what the work made; nullopt when the connection was closed first.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<HttpResponse>> wait_turn(Work work) const = 0;
    // The answer is being built: the connection is busy again. False when it is being
    // closed meanwhile: nothing need be built for it.
    [[nodiscard]] virtual bool working() const = 0;
};

}  // namespace vyr::http
