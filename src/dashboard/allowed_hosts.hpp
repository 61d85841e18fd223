// Which names a request may use for the server (its Host) and which pages may
// read its answers across origins: the loopback names, and the host the server
// was bound to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr::dashboard {

// An authority "host[:port]" split; an IPv6 literal keeps no brackets.
struct Authority {
    std::string_view host;
    std::optional<std::string_view> port;  // digits, possibly empty ("host:")
};

// nullopt for text that is no authority: user info, a bad port, brackets that do not close.
std::optional<Authority> split_authority(std::string_view text);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// 0.0.0.0 and :: (every interface).
bool is_wildcard_host(std::string_view host);

class AllowedHosts {
public:
    // bound: the host the listener was bound to, as the user wrote it ("127.0.0.1", "::1", "myhost").
    explicit AllowedHosts(std::string bound = "127.0.0.1");

    // A Host value naming localhost, 127.0.0.1, [::1] or the bound host, with or
    // without a port; any IP address as well when the bound host is a wildcard.
    bool host_allowed(std::string_view host_field) const;

    // An Origin "http://" + one of localhost, 127.0.0.1, [::1] or the bound host,
    // with or without a port.
    bool origin_allowed(std::string_view origin) const;

private:
    bool names_loopback_or_bound(std::string_view host) const;

    std::string bound_;  // without brackets
};

}  // namespace vyr::dashboard
