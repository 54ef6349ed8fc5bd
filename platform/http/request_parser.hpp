#pragma once
// The server's request parser on Beast: fills a Request as bytes arrive and
// enforces the framing rules that keep one request from hiding another.
#include <boost/beast/http/basic_parser.hpp>
#include <string>
#include <string_view>

#include "platform/http/framing.hpp"

namespace platform::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;

    // Body bytes are appended to the string BodyTo names (dropped before).
    RequestParser(Request& r, const FramingLimits& limits);
    void BodyTo(std::string* out) { body_ = out; }

    // The status to answer for the error `ec` the parser gave, with `buffered`
    // the bytes read so far; 0 when there is nothing to answer (end of stream,
    // reset, timeout).
    [[nodiscard]] int Refusal(error_code ec, std::string_view buffered) const;

  private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, error_code&) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(boost::beast::string_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    Request& req_;
    std::string* body_ = nullptr;
    int refusal_ = 0;  // set by on_header_impl
};

}  // namespace platform::http
