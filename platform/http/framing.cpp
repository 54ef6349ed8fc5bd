// Built in the Asio-free core (for the fuzz targets); same Asio configuration
// as the server library, which includes the same parser.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <limits>

#include "platform/http/request_parser.hpp"
#include "platform/http/url.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

namespace {

namespace bhttp = boost::beast::http;
using wire::EqualFold;

// Fills path, raw_path, raw_query and host from the request-target and the
// Host field; false for a request that must be refused.
bool finishRequestHead(Request& r) {
    std::string_view target = r.target;
    std::string_view host;
    size_t host_count = 0;
    for (const auto& [n, v] : r.header.Fields()) {
        if (EqualFold(n, "Host")) {
            ++host_count;
            host = v;
        }
    }
    if (host_count > 1 || (r.version >= 11 && host_count == 0)) return false;
    if (target == "*") {
        r.path = r.raw_path = "*";
    } else {
        if (target.empty()) return false;
        if (target.front() != '/') {
            // Absolute form: scheme "://" authority path-abempty.
            auto scheme_end = target.find("://");
            if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
            auto rest = target.substr(scheme_end + 3);
            auto path_start = rest.find_first_of("/?");
            host = rest.substr(0, path_start);
            target =
                path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
        }
        auto q = target.find('?');
        std::string_view raw_path = target.substr(0, q);
        if (raw_path.empty()) raw_path = "/";
        r.raw_path.assign(raw_path);
        r.raw_query.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
        // The router decodes with the same function: both see one path.
        auto path = PercentDecodePath(raw_path);
        if (!path) return false;
        r.path = std::move(*path);
    }
    r.host.assign(host);
    return true;
}

// The body framing rules of RFC 9112 section 6: a body is delimited by
// chunked coding (which must be the last coding) or by Content-Length, never
// by both. Anything else lets the client and a proxy in front of us disagree
// on where the request ends. 0 when the framing is sound.
int framingRefusal(const Header& h) {
    bool has_length = false;
    bool has_coding = false;
    bool chunked_last = false;
    bool chunked_early = false;  // chunked followed by another coding
    bool other_coding = false;
    for (const auto& [n, v] : h.Fields()) {
        if (EqualFold(n, "Content-Length")) {
            has_length = true;
            continue;
        }
        if (!EqualFold(n, "Transfer-Encoding")) continue;
        has_coding = true;
        chunked_last = false;
        std::string_view rest = v;
        for (;;) {
            auto comma = rest.find(',');
            auto coding = wire::TrimSpace(rest.substr(0, comma));
            if (!coding.empty()) {
                if (chunked_last) chunked_early = true;
                chunked_last = EqualFold(coding, "chunked");
                if (!chunked_last) other_coding = true;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!has_coding) return 0;
    if (has_length || !chunked_last || chunked_early) return 400;
    return other_coding ? 501 : 0;  // a coding we cannot undo
}

// Whether the request line is "method SP target SP HTTP/d.d": a version
// other than 1.x is then 505, anything else malformed (400).
bool wellFormedRequestLine(std::string_view data) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos || eol < 8) return false;
    auto line = data.substr(0, eol);
    if (std::count(line.begin(), line.end(), ' ') != 2) return false;
    auto v = line.substr(eol - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

}  // namespace

RequestParser::RequestParser(Request& r, const FramingLimits& limits) : req_(r) {
    header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    body_limit(limits.max_body_bytes);
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code&) {
    req_.header.Add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code& ec) {
    if (!finishRequestHead(req_)) {
        refusal_ = 400;
    } else {
        refusal_ = framingRefusal(req_.header);
    }
    if (refusal_ != 0) ec = bhttp::error::bad_transfer_encoding;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code&) {
    if (body_ != nullptr) body_->append(body.data(), body.size());
    return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                         error_code&) {
    if (body_ != nullptr) body_->append(body.data(), body.size());
    return body.size();
}

int RequestParser::Refusal(error_code ec, std::string_view buffered) const {
    if (refusal_ != 0) return refusal_;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::bad_version) return wellFormedRequestLine(buffered) ? 505 : 400;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more) {
        return 400;
    }
    return 0;
}

FramedRequest ParseRequest(std::string_view bytes, const FramingLimits& limits) {
    FramedRequest out;
    RequestParser parser(out.request, limits);
    parser.eager(true);
    parser.BodyTo(&out.body);
    std::string_view rest = bytes;
    while (!parser.is_done()) {
        RequestParser::error_code ec;
        size_t n = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
        if (ec == bhttp::error::need_more || (!ec && n == 0)) {
            out.refusal = -1;
            break;
        }
        if (ec) {
            int status = parser.Refusal(ec, bytes);
            out.refusal = status != 0 ? status : 400;
            break;
        }
    }
    out.consumed = bytes.size() - rest.size();
    return out;
}

}  // namespace platform::http
