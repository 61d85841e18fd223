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
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

namespace vyr::http {

// Immutable text held by shared ownership; empty when it holds nothing.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
    SharedText(std::string_view text) : SharedText(std::string(text)) {}                          // NOLINT
    SharedText(const char* text) : SharedText(std::string(text)) {}                               // NOLINT
    explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

    [[nodiscard]] const std::string& str() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    operator const std::string&() const { return str(); }  // NOLINT
    operator std::string_view() const { return str(); }    // NOLINT
    [[nodiscard]] std::size_t size() const { return str().size(); }
    [[nodiscard]] bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

private:
    std::shared_ptr<const std::string> text_;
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

}  // namespace vyr::http
