/*
 * Judges Host and Origin header values against the loopback names and the address the server is
 * bound to. split_authority parses a host with an optional port, bracketed IPv6 included.
 * host_allowed and origin_allowed both go through it and names_loopback_or_bound, and host_allowed
 * also admits any IP literal when the bound address is a wildcard.
 */
#include "http/allowed_hosts.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

namespace vyr::http {
namespace {

using boost::beast::iequals;

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// An empty port passes as 0. More than five characters is refused before the sum could overflow,
// and 65536 fails the range check.
bool valid_port(std::string_view port) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

[[nodiscard]] std::optional<boost::asio::ip::address> ip_address(std::string_view host) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return address;
}

}  // namespace

// A '@' is refused, so user information never reaches the host. Example: "[::1]:8080" gives host
// "::1" and port "8080". An unbracketed "::1" splits at its first colon, leaves an empty host and
// is refused.
std::optional<Authority> split_authority(std::string_view text) {
    if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
    Authority authority;
    std::string_view rest;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        authority.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (authority.host.empty()) return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        authority.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (authority.host.empty()) return std::nullopt;
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || !valid_port(rest.substr(1))) return std::nullopt;
        authority.port = rest.substr(1);
    }
    return authority;
}

bool is_loopback_host(std::string_view host) {
    host = without_brackets(host);
    if (iequals(host, "localhost")) return true;
    const auto address = ip_address(host);
    return address && address->is_loopback();
}

bool is_wildcard_host(std::string_view host) {
    const auto address = ip_address(without_brackets(host));
    return address && address->is_unspecified();
}

AllowedHosts::AllowedHosts(std::string bound) : bound_(without_brackets(bound)) {}

// Takes a bare host as split_authority yields it. Only these literals match, not other loopback
// addresses, and bound_ is compared case-insensitively.
bool AllowedHosts::names_loopback_or_bound(std::string_view host) const {
    return iequals(host, "localhost") || host == "127.0.0.1" || host == "::1" || iequals(host, bound_);
}

bool AllowedHosts::host_allowed(std::string_view host_field) const {
    const auto authority = split_authority(host_field);
    if (!authority) return false;
    if (names_loopback_or_bound(authority->host)) return true;
    // Every interface: the machine's addresses are not known here, but an IP
    // address cannot be re-pointed the way a DNS name can.
    return is_wildcard_host(bound_) && ip_address(authority->host).has_value();
}

bool AllowedHosts::origin_allowed(std::string_view origin) const {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
    const auto authority = split_authority(origin.substr(scheme.size()));
    return authority && names_loopback_or_bound(authority->host);
}

}  // namespace vyr::http
