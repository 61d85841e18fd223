/*
 * Checks the URL text helpers and the Host check against tables of inputs and expected results. It
 * covers percent decoding, splitting form bodies into ordered fields, splitting a target at its
 * first '?', splitting absolute-form targets, and which Host values AllowedHosts accepts for a
 * loopback, a named or an every-interface binding. Each row puts its input into the failure
 * message, through << or SCOPED_TRACE, so a failing case can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "http/allowed_hosts.hpp"
#include "http/url_text.hpp"

namespace vyr::http {
namespace {

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

TEST(HttpText, PercentDecoding) {
    // Broken or cut-off escapes stay as written. In "%%41" the first '%' is followed by "%4",
    // which is not hex, so it is kept and "%41" becomes "A". '+' stays '+' here.
    const TextCase cases[] = {
        {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%%41", "%A"}, {"%2f%2F", "//"}, {"a%20b", "a b"},
        {"100%", "100%"}, {"%e2%82%ac", "€"}, {"+", "+"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
    }
}

TEST(HttpText, FormFieldsInOrder) {
    // "&&" gives no field, and a key with no '=' gets an empty value. Fields are split before
    // decoding, so encoded '=' and '&' survive. '+' becomes a space, and the invalid byte %ff
    // becomes U+FFFD.
    const std::vector<FormField> fields = form_fields("a=1&b=2+3&&c&k%3D=v%26&=x&side=%ff");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "1"}, {"b", "2 3"}, {"c", ""}, {"k=", "v&"}, {"", "x"}, {"side", "\uFFFD"}};
    ASSERT_EQ(fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fields[i].key, expected[i].first);
        EXPECT_EQ(fields[i].value, expected[i].second);
    }
    EXPECT_TRUE(form_fields("").empty());
}

TEST(HttpText, SplitsTargets) {
    EXPECT_EQ(split_target("/api/trades?side=long").path, "/api/trades");
    EXPECT_EQ(split_target("/api/trades?side=long").query, "side=long");
    EXPECT_EQ(split_target("/api/trades").query, "");
    // Only the first '?' splits; later ones stay in the query.
    EXPECT_EQ(split_target("/a?b?c").query, "b?c");
}

struct AbsoluteCase {
    std::string_view target;
    std::optional<std::string_view> authority;  // nullopt: not absolute-form
    std::string_view origin_form;
};

TEST(HttpText, SplitsAbsoluteFormTargets) {
    // The scheme is matched without regard to case. A missing path becomes "/", with the query
    // kept after it. Other schemes and targets that begin with '/' or are "*" give nullopt.
    const AbsoluteCase cases[] = {
        {"http://127.0.0.1:8000/api/health", "127.0.0.1:8000", "/api/health"},
        {"HTTP://localhost/api/trades?side=long", "localhost", "/api/trades?side=long"},
        {"https://[::1]:8000", "[::1]:8000", "/"},
        {"http://localhost?a=1", "localhost", "/?a=1"},
        {"http://", "", "/"},
        {"/api/health", std::nullopt, ""},
        {"*", std::nullopt, ""},
        {"ftp://host/file", std::nullopt, ""},
        {"/http://host/x", std::nullopt, ""},
    };
    for (const AbsoluteCase& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        const auto split = split_absolute_target(c.target);
        // ASSERT ends the test on a mismatch, so *c.authority is never read for a row expecting
        // nullopt.
        ASSERT_EQ(split.has_value(), c.authority.has_value());
        if (!split) continue;
        EXPECT_EQ(split->authority, *c.authority);
        EXPECT_EQ(split->origin_form, c.origin_form);
    }
}

struct HostCase {
    std::string_view host;
    bool allowed;
};

TEST(HttpText, HostCheckAcceptsLoopbackNamesAndTheBoundHost) {
    const AllowedHosts loopback;
    // Loopback names match without regard to case. An empty port passes, but the port must be
    // digits up to 65535. Bare "::1", other 127.x addresses and userinfo fail.
    const HostCase on_loopback[] = {
        {"localhost", true},          {"LocalHost:8000", true},    {"127.0.0.1", true},
        {"127.0.0.1:8000", true},     {"[::1]", true},             {"[::1]:8000", true},
        {"localhost:", true},         {"evil.example", false},     {"evil.example:8000", false},
        {"localhost.evil.example", false}, {"127.0.0.1.nip.io:8000", false}, {"127.0.0.2", false},
        {"192.168.1.5:8000", false},  {"::1", false},              {"[::1", false},
        {"localhost:80a", false},     {"localhost:99999", false},  {"user@localhost", false},
        {"", false},                  {":8000", false},
    };
    for (const HostCase& c : on_loopback) EXPECT_EQ(loopback.host_allowed(c.host), c.allowed) << c.host;

    // The bound name also matches without regard to case, and loopback names still pass alongside
    // it.
    const AllowedHosts named("Box.Lan");
    EXPECT_TRUE(named.host_allowed("box.lan:8000"));
    EXPECT_TRUE(named.host_allowed("localhost:8000"));
    EXPECT_FALSE(named.host_allowed("192.168.1.5:8000"));

    // Every interface: any IP address (it cannot be re-pointed like a name), but no other name.
    const AllowedHosts every("0.0.0.0");
    EXPECT_TRUE(every.host_allowed("192.168.1.5:8000"));
    EXPECT_TRUE(every.host_allowed("[fe80::1]:8000"));
    EXPECT_FALSE(every.host_allowed("evil.example:8000"));
    EXPECT_TRUE(AllowedHosts("::").host_allowed("10.0.0.2"));

    // is_loopback_host is wider than host_allowed above: it accepts all of 127/8 and "::1" without
    // brackets.
    EXPECT_TRUE(is_loopback_host("localhost"));
    EXPECT_TRUE(is_loopback_host("127.0.0.1"));
    EXPECT_TRUE(is_loopback_host("127.3.4.5"));
    EXPECT_TRUE(is_loopback_host("::1"));
    EXPECT_TRUE(is_loopback_host("[::1]"));
    EXPECT_FALSE(is_loopback_host("0.0.0.0"));
    EXPECT_FALSE(is_loopback_host("192.0.2.1"));
    EXPECT_FALSE(is_loopback_host("box.lan"));
    EXPECT_TRUE(is_wildcard_host("0.0.0.0"));
    EXPECT_TRUE(is_wildcard_host("::"));
    EXPECT_FALSE(is_wildcard_host("127.0.0.1"));
}

}  // namespace
}  // namespace vyr::http
