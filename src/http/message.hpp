// The HTTP messages a server reads and answers: whole bodies in memory.
// An answer's body is shared, immutable text, so one cached answer goes out on many
// connections without a copy per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/mapped_buffer.hpp"

namespace vyr::http {

// Immutable text held by shared ownership; empty when it holds nothing. Copies share
// one text, which lives in the storage it was made from (a string, a mapped buffer)
// until the last copy goes.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(hold(std::move(text))) {}          // NOLINT
    SharedText(MappedBuffer text) : text_(hold(std::move(text))) {}         // NOLINT
    SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT
    SharedText(const char* text) : SharedText(std::string(text)) {}       // NOLINT

    // Text in `storage`, which has data() and size() and lives as long as the text.
    template <class Storage>
    [[nodiscard]] static SharedText of(Storage storage) {
        SharedText text;
        text.text_ = hold(std::move(storage));
        return text;
    }

    // One view for all copies: copies of one text have the same str() address.
    [[nodiscard]] const std::string_view& str() const {
        static constexpr std::string_view none;
        return text_ ? *text_ : none;
    }
    operator std::string_view() const { return str(); }           // NOLINT
    operator std::string() const { return std::string(str()); }  // NOLINT
    [[nodiscard]] std::size_t size() const { return str().size(); }
    [[nodiscard]] bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

private:
    template <class Storage>
    struct Held {
        explicit Held(Storage&& s) : storage(std::move(s)), view(storage.data(), storage.size()) {}
        Storage storage;
        std::string_view view;
    };

    template <class Storage>
    [[nodiscard]] static std::shared_ptr<const std::string_view> hold(Storage storage) {
        auto held = std::make_shared<const Held<Storage>>(std::move(storage));
        return {held, &held->view};
    }

    std::shared_ptr<const std::string_view> text_;
};

// A Beast body over SharedText; answers are only written, never read, with it.
struct SharedTextBody {
    using value_type = SharedText;

    [[nodiscard]] static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::system::error_code& error) { error = {}; }

        [[nodiscard]] boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& error) {
            error = {};
            return {{boost::asio::const_buffer(body_.str().data(), body_.size()), false}};
        }

    private:
        const value_type& body_;
    };
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<SharedTextBody>;

// 503 without a body, closing the connection (giving back its descriptor).
[[nodiscard]] inline HttpResponse unavailable_answer() {
    HttpResponse response{boost::beast::http::status::service_unavailable, 11};
    response.set(boost::beast::http::field::connection, "close");
    return response;
}

}  // namespace vyr::http
