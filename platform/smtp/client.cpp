/*
 * Submits mail to an SMTP server over a connection that must be upgraded with STARTTLS and
 * authenticated before any envelope command goes out. A client checks its configuration once and
 * shares the outcome, read-only, with its sends; a send returns a stored setup failure first, then
 * validates the addresses and opens a Session that lives for one delivery. Within the session,
 * network steps go through run, which makes an asynchronous operation block until it completes or
 * its deadline passes. Received bytes collect in in_, readReply cuts them into replies, and the
 * reply codes decide whether the fixed sequence in Deliver goes on.
 */
#include "platform/smtp/client.hpp"

#include <gsasl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <optional>

namespace platform::smtp {

const ErrorKind ErrConfig("smtp: invalid configuration");
const ErrorKind ErrTimeout("smtp: timed out");
const ErrorKind ErrConnection("smtp: connection failed");
const ErrorKind ErrProtocol("smtp: malformed server reply");
const ErrorKind ErrTLS("smtp: TLS failed");
const ErrorKind ErrNoStartTLS("smtp: server does not offer STARTTLS");
const ErrorKind ErrNoMechanism("smtp: no usable authentication mechanism");
const ErrorKind ErrAuthFailed("smtp: authentication failed");
const ErrorKind ErrRejected("smtp: command rejected");

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A hostile server must not make us buffer without bound.
constexpr size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
    // 0 means no line has been parsed yet. Accepted codes start with 2 to 5, so readReply can use
    // 0 to tell the first line from a continuation.
    int code = 0;
    std::vector<std::string> lines;  // text after "NNN " / "NNN-"

    [[nodiscard]] std::string Text() const {
        std::string out;
        for (const auto& l : lines) {
            if (!out.empty()) out += '\n';
            out += l;
        }
        return out;
    }
};

// Changes ASCII letters only, whatever the locale, so the comparisons in offers and mechanisms
// give the same result everywhere.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Server text as it may appear in an error message: printable, bounded.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) {
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// Keeps the reply twice: raw in the ReplyError detail for code that inspects it, printable in the
// message. A 554 greeting with the text "no" reads "smtp: command rejected: greeting: 554 no".
Error rejected(std::string_view what, const Reply& reply, const ErrorKind& kind = ErrRejected) {
    auto detail = std::make_shared<ReplyError>();
    detail->code = reply.code;
    detail->text = reply.Text();
    std::string message =
        std::string(kind.Text()) + ": " + std::string(what) + ": " + std::to_string(reply.code);
    for (const auto& line : reply.lines) message += " " + printable(line);
    return Error::WithDetail(std::move(message), std::move(detail), &kind);
}

Error failure(const ErrorKind& kind, std::string_view what) {
    return Error::Of(kind, std::string(kind.Text()) + ": " + std::string(what));
}

// Completion handlers differ in what follows the error code: reads and writes pass a byte count, a
// connect passes an endpoint, a handshake passes nothing. Only a value convertible to size_t is
// stored, so one handler in run fits them all.
template <class T>
void takeCount(size_t& n, const T& value) {
    if constexpr (std::is_convertible_v<T, size_t>) n = value;
}

struct GsaslDone {
    void operator()(Gsasl* ctx) const { gsasl_done(ctx); }
};
struct GsaslFinish {
    void operator()(Gsasl_session* s) const { gsasl_finish(s); }
};

// The data of one delivery: the envelope and the dot-stuffed message text.
std::string stuff(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 32 + 8);
    // Starts true so that a dot opening the very first line is doubled too.
    bool line_start = true;
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        // Drops the CR of a CRLF pair, since the LF that follows writes both. A lone CR or LF also
        // becomes CRLF, so "a\r\n.b\nc" turns into "a\r\n..b\r\nc\r\n.\r\n".
        if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            line_start = true;
            continue;
        }
        // A line holding a single dot ends the message in SMTP, so a leading dot is doubled here
        // and the receiver removes the extra one.
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = false;
    }
    // The closing dot must stand on a line of its own, so an unfinished last line is ended first.
    // Empty data yields just ".\r\n".
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
}

// The address is pasted between angle brackets into MAIL FROM and RCPT TO. Spaces, control
// characters and brackets are refused because they could end the argument or start another command
// line; non-ASCII bytes are refused as well.
bool validEnvelopeAddress(std::string_view a) {
    if (a.empty() || a.size() > 254) return false;
    return std::all_of(a.begin(), a.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7F && c != '<' && c != '>';
    });
}

// What all sends of one client share, read-only.
struct Shared {
    Config config;
    // Decides whether the rest is usable: tls stays empty when the configuration is refused, and
    // startTls dereferences it without a test, so Send looks at setup before creating a Session.
    Status setup;
    // SSL_new on a set-up context is safe from many threads; Asio wants it non-const.
    mutable std::optional<ssl::context> tls;
    bool host_is_ip = false;
};

// One connection: every step runs on a private io_context until it completes
// or its deadline passes, so a send blocks its caller but never hangs.
class Session {
  public:
    // Keeps references only, so the Shared must outlive the session.
    explicit Session(const Shared& impl) : impl_(impl), config_(impl.config) {}

    // The order is fixed by the protocol, and the first failure ends the delivery. An early return
    // sends no QUIT; the socket closes with the session. One refused recipient stops everything
    // before DATA, so the others get nothing either.
    Status Deliver(std::string_view from, std::span<const std::string> recipients,
                   std::string_view data) {
        if (Status s = connect(); !s) return s;
        if (Result<Reply> r = readReply("greeting"); !r) {
            return r.error();
        } else if (r->code != 220) {
            return rejected("greeting", *r);
        }
        Result<Reply> ehlo = hello();
        if (!ehlo) return ehlo.error();
        // There is no fallback to plain text: without the offer the delivery ends before
        // credentials or addresses are sent.
        if (!offers(*ehlo, "STARTTLS")) return failure(ErrNoStartTLS, "EHLO lists no STARTTLS");
        if (Status s = startTls(); !s) return s;
        // The first EHLO reply arrived unprotected, so the capabilities are asked for again and
        // the mechanisms are taken from this second reply alone.
        ehlo = hello();
        if (!ehlo) return ehlo.error();
        if (Status s = authenticate(mechanisms(*ehlo)); !s) return s;

        if (Status s = expect("MAIL FROM:<" + std::string(from) + ">", 2); !s) return s;
        for (const auto& to : recipients) {
            if (Status s = expect("RCPT TO:<" + to + ">", 2); !s) return s;
        }
        if (Status s = expect("DATA", 3); !s) return s;
        // The whole message has to be written within one command_timeout, so large messages on
        // slow links need a limit to match.
        if (Status s = write(stuff(data), "message"); !s) return s;
        if (Result<Reply> r = readReply("end of data"); !r) {
            return r.error();
        } else if (r->code / 100 != 2) {
            return rejected("end of data", *r);
        }
        // By now the server has accepted the message. A failure is still returned, with a prefix
        // that tells it apart, because sending again would hand the server the message a second
        // time.
        if (Status s = expect("QUIT", 2); !s) return s.error().Wrap("message accepted, closing");
        return {};
    }

  private:
    // Runs one asynchronous operation to completion or the deadline.
    template <class Start>
    Status run(Start&& start, Clock::time_point deadline, std::string_view what,
               size_t* transferred = nullptr) {
        // Stays empty until the handler has run, which is how a timeout is told from a completed
        // operation.
        std::optional<error_code> done;
        size_t n = 0;
        start([&done, &n](const error_code& ec, const auto&... rest) {
            done = ec;
            (takeCount(n, rest), ...);
        });
        // An io_context that ran out of work counts as stopped, and without a restart the next
        // run_until would return at once.
        io_.restart();
        io_.run_until(deadline);
        if (!done) {
            // The pending handler still refers to done, n and the caller's buffers, so run may not
            // return before it has been called. Closing the socket makes socket operations finish
            // with an error; a name lookup is not tied to the socket, so the drain waits for it.
            error_code ignored;
            socket_.close(ignored);  // cancels the operation; let it finish
            io_.restart();
            io_.run();
            return failure(ErrTimeout, what);
        }
        if (*done) {
            // stream_truncated means the peer closed TCP without ending the TLS stream first; to a
            // caller that is the same event as a plain end of stream.
            if (*done == asio::error::eof || *done == ssl::error::stream_truncated) {
                return failure(ErrConnection, std::string(what) + ": server closed the connection");
            }
            return failure(ErrConnection, std::string(what) + ": " + done->message());
        }
        if (transferred) *transferred = n;
        return {};
    }

    // Computed afresh at each call. A command takes one deadline for its write and another for its
    // reply, so with a 30 s timeout it can last up to 60 s.
    Clock::time_point commandDeadline() const { return Clock::now() + config_.command_timeout; }

    // Resolving runs on Asio's resolver thread: a hung system resolver can outlast the
    // deadline by its own time limits (resolv.conf), the connect itself cannot.
    Status connect() {
        // Resolving and connecting share this one deadline: with a 10 s limit, a lookup of 4 s
        // leaves 6 s for trying all the endpoints.
        auto deadline = Clock::now() + config_.connect_timeout;
        std::string port = std::to_string(config_.port);
        tcp::resolver resolver(io_);
        tcp::resolver::results_type endpoints;
        Status s = run(
            [&](auto handler) {
                // The results are saved here and only the error code is passed on. Writing to the
                // local endpoints is sound because run returns only after the handler was called.
                resolver.async_resolve(
                    config_.host, port,
                    [&endpoints, handler](const error_code& ec,
                                          tcp::resolver::results_type results) mutable {
                        endpoints = std::move(results);
                        handler(ec);
                    });
            },
            deadline, "resolve " + config_.host);
        if (!s) return s;
        return run([&](auto handler) { asio::async_connect(socket_, endpoints, handler); },
                   deadline, "connect to " + config_.host + ":" + port);
    }

    Status readSome(Clock::time_point deadline, std::string_view what) {
        std::array<char, 4096> buf;
        size_t n = 0;
        Status s = run(
            [&](auto handler) {
                if (tls_) {
                    tls_->async_read_some(asio::buffer(buf), handler);
                } else {
                    socket_.async_read_some(asio::buffer(buf), handler);
                }
            },
            deadline, what, &n);
        // One read may bring part of a line or several lines, so the bytes are appended and
        // readReply finds the boundaries.
        if (s) in_.append(buf.data(), n);
        return s;
    }

    // The bytes are referenced, not copied, and must stay alive until this returns. A temporary in
    // the call, such as the result of stuff, does.
    Status write(std::string_view bytes, std::string_view what) {
        return run(
            [&](auto handler) {
                if (tls_) {
                    asio::async_write(*tls_, asio::buffer(bytes), handler);
                } else {
                    asio::async_write(socket_, asio::buffer(bytes), handler);
                }
            },
            commandDeadline(), what);
    }

    // One reply, possibly multi-line ("250-..." lines, then "250 ...").
    Result<Reply> readReply(std::string_view what) {
        // Taken once for the whole reply, so a server sending a byte at a time cannot extend it.
        auto deadline = commandDeadline();
        Reply reply;
        size_t total = 0;
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl == std::string::npos) {
                // Counts the lines already consumed as well as the unfinished one. The test comes
                // before the read, so up to 4096 bytes more than the limit can be held.
                if (in_.size() + total > kMaxReplyBytes)
                    return failure(ErrProtocol, "reply too long");
                if (Status s = readSome(deadline, what); !s) return s.error();
                continue;
            }
            // A view into in_, valid only until the erase below; the text is copied into
            // reply.lines before that.
            std::string_view line(in_.data(), nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // "250", "250 ok" and "250-ok" pass; "25" and "2500" do not. Since stoi sees only
            // three checked digits, it cannot throw.
            bool shaped = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' &&
                          std::isdigit(static_cast<unsigned char>(line[1])) &&
                          std::isdigit(static_cast<unsigned char>(line[2])) &&
                          (line.size() == 3 || line[3] == ' ' || line[3] == '-');
            int code = shaped ? std::stoi(std::string(line.substr(0, 3))) : 0;
            // The lines of one reply must agree on the code: "250-a" followed by "550 b" is
            // malformed.
            if (!shaped || (reply.code != 0 && code != reply.code)) {
                return failure(ErrProtocol, std::string(what) + ": not an SMTP reply: \"" +
                                                printable(line) + "\"");
            }
            reply.code = code;
            // Skips the code and its separator: "250-SIZE 100" gives "SIZE 100", while "250" and
            // "250 " give an empty line. Each reply therefore holds at least one line, which
            // authenticate relies on.
            reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
            bool last = line.size() == 3 || line[3] == ' ';
            total += nl + 1;
            in_.erase(0, nl + 1);
            if (last) return reply;
            if (total > kMaxReplyBytes) return failure(ErrProtocol, "reply too long");
        }
    }

    // The line must contain no line break, since what follows one would reach the server as a
    // separate command. checkConfig and validEnvelopeAddress keep breaks out of the host name and
    // addresses placed in commands.
    Result<Reply> command(std::string_view line, std::string_view what) {
        std::string bytes(line);
        bytes += "\r\n";
        if (Status s = write(bytes, what); !s) return s.error();
        return readReply(what);
    }

    // Sends the command and wants a reply of the class (2 = 2xx, 3 = 3xx).
    Status expect(const std::string& line, int reply_class) {
        std::string_view what(line);
        // Network errors name the verb only: "MAIL FROM:<...>" becomes "MAIL FROM", and "DATA",
        // having no colon, stays whole. A refusal uses the full line, so it shows which recipient
        // was turned down.
        what = what.substr(0, what.find(':'));
        Result<Reply> r = command(line, what);
        if (!r) return r.error();
        if (r->code / 100 != reply_class) return rejected(line, *r);
        return {};
    }

    Result<Reply> hello() {
        Result<Reply> r = command("EHLO " + config_.local_name, "EHLO");
        if (r && r->code != 250) return rejected("EHLO", *r);
        return r;
    }

    static bool offers(const Reply& ehlo, std::string_view keyword) {
        for (size_t i = 1; i < ehlo.lines.size(); ++i) {
            std::string l = upper(ehlo.lines[i]);
            if (l == keyword || l.starts_with(std::string(keyword) + " ")) return true;
        }
        return false;
    }

    static std::vector<std::string> mechanisms(const Reply& ehlo) {
        std::vector<std::string> out;
        for (size_t i = 1; i < ehlo.lines.size(); ++i) {
            std::string l = upper(ehlo.lines[i]);
            // Both prefixes are five characters long, so one substr serves the standard form and
            // the older "AUTH=" spelling.
            if (!l.starts_with("AUTH ") && !l.starts_with("AUTH=")) continue;
            std::string_view rest = std::string_view(l).substr(5);
            while (!rest.empty()) {
                size_t sp = rest.find(' ');
                // A space at position 0 marks an empty item: "PLAIN  LOGIN" with two spaces gives
                // PLAIN and LOGIN only.
                if (sp != 0) out.emplace_back(rest.substr(0, sp));
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp + 1);
            }
        }
        return out;
    }

    Status startTls() {
        Result<Reply> r = command("STARTTLS", "STARTTLS");
        if (!r) return r.error();
        if (r->code != 220) return rejected("STARTTLS", *r);
        // Bytes that came before the handshake would be read as if protected.
        if (!in_.empty()) return failure(ErrProtocol, "data sent ahead of the TLS handshake");

        // From here on readSome and write go through TLS, because they test tls_. With in_ known
        // to be empty, later replies consist of decrypted bytes only.
        tls_.emplace(socket_, *impl_.tls);
        SSL* ssl = tls_->native_handle();
        const char* host = config_.host.c_str();
        // An IP address is matched against the addresses in the certificate and no SNI is sent, as
        // SNI carries host names only. For a name, SNI picks the certificate and SSL_set1_host
        // makes verification compare it.
        bool named =
            impl_.host_is_ip
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1
                : SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
        if (!named) return failure(ErrTLS, "cannot set the expected server name");
        // Refuses patterns such as "mx*.example.com"; a whole-label "*.example.com" can still
        // match.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

        Status s =
            run([&](auto handler) { tls_->async_handshake(ssl::stream_base::client, handler); },
                commandDeadline(), "TLS handshake");
        // A timeout keeps its own kind. For other failures the verification result is asked first,
        // since it explains a refused certificate better than the general handshake error.
        if (!s && !s.error().Is(ErrTimeout)) {
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                return failure(ErrTLS, std::string("server certificate not accepted: ") +
                                           X509_verify_cert_error_string(verify));
            }
            return failure(ErrTLS, s.error().Message());
        }
        return s;
    }

    // tls-exporter (RFC 9266) under TLS 1.3, tls-unique (RFC 5929) before.
    Result<std::pair<Gsasl_property, std::string>> channelBinding() {
        SSL* ssl = tls_->native_handle();
        std::array<unsigned char, 64> raw{};
        size_t n = 0;
        Gsasl_property prop;
        if (SSL_version(ssl) >= TLS1_3_VERSION) {
            static constexpr std::string_view kLabel = "EXPORTER-Channel-Binding";
            if (SSL_export_keying_material(ssl, raw.data(), 32, kLabel.data(), kLabel.size(),
                                           nullptr, 0, 0) != 1) {
                return failure(ErrTLS, "no tls-exporter channel binding");
            }
            n = 32;
            prop = GSASL_CB_TLS_EXPORTER;
        } else {
            // The first Finished message of the handshake: ours unless resumed.
            n = SSL_session_reused(ssl) ? SSL_get_peer_finished(ssl, raw.data(), raw.size())
                                        : SSL_get_finished(ssl, raw.data(), raw.size());
            prop = GSASL_CB_TLS_UNIQUE;
        }
        // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
        // NUL. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44 and the resize drops the
        // NUL.
        std::string b64(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), raw.data(),
                                  static_cast<int>(n));
        b64.resize(static_cast<size_t>(len));
        return std::pair{prop, std::move(b64)};
    }

    Status authenticate(const std::vector<std::string>& offered) {
        if (offered.empty()) return failure(ErrNoMechanism, "server announces no AUTH");
        const std::string* chosen = nullptr;
        // The configured order decides, not the server's: the first of our mechanisms that the
        // server also lists is taken.
        for (const auto& m : config_.mechanisms) {
            if (std::find(offered.begin(), offered.end(), m) != offered.end()) {
                chosen = &m;
                break;
            }
        }
        if (!chosen) {
            std::string list;
            for (const auto& m : offered) list += (list.empty() ? "" : " ") + m;
            return failure(ErrNoMechanism, "none of ours among \"" + printable(list) + "\"");
        }
        const std::string& mech = *chosen;
        if (config_.username.empty()) return failure(ErrAuthFailed, "no user name configured");

        Gsasl* raw_ctx = nullptr;
        if (int rc = gsasl_init(&raw_ctx); rc != GSASL_OK) {
            return failure(ErrAuthFailed, std::string("SASL setup: ") + gsasl_strerror(rc));
        }
        std::unique_ptr<Gsasl, GsaslDone> ctx(raw_ctx);
        Gsasl_session* raw_session = nullptr;
        if (int rc = gsasl_client_start(ctx.get(), mech.c_str(), &raw_session); rc != GSASL_OK) {
            return failure(ErrAuthFailed, mech + ": " + gsasl_strerror(rc));
        }
        // Declared after ctx so that it is destroyed first; a session must be finished before its
        // context is released.
        std::unique_ptr<Gsasl_session, GsaslFinish> session(raw_session);
        gsasl_property_set(session.get(), GSASL_AUTHID, config_.username.c_str());
        gsasl_property_set(session.get(), GSASL_PASSWORD, config_.password.c_str());
        gsasl_property_set(session.get(), GSASL_SERVICE, "smtp");
        gsasl_property_set(session.get(), GSASL_HOSTNAME, config_.host.c_str());
        // The -PLUS mechanisms tie the login to this very TLS connection, so the binding has to be
        // set before the first step, and tls_ must already be in place.
        if (mech.ends_with("-PLUS")) {
            auto cb = channelBinding();
            if (!cb) return cb.error();
            gsasl_property_set(session.get(), cb->first, cb->second.c_str());
        }

        // One SASL step: the decoded challenge in, our base64 answer out.
        int rc = GSASL_NEEDS_MORE;
        auto step = [&](const std::string& challenge) -> Result<std::string> {
            char* out = nullptr;
            rc = gsasl_step64(session.get(), challenge.c_str(), &out);
            std::string answer = out ? out : "";
            gsasl_free(out);
            if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
                return failure(ErrAuthFailed, mech + ": " + gsasl_strerror(rc));
            }
            return answer;
        };

        std::string line = "AUTH " + mech;
        // LOGIN and CRAM-MD5 wait for the server's first challenge.
        if (mech != "LOGIN" && mech != "CRAM-MD5") {
            Result<std::string> first = step("");
            if (!first) return first.error();
            // "=" stands for an initial response that is present but empty; leaving it out would
            // tell the server that none was sent.
            line += " " + (first->empty() ? std::string("=") : *first);
        }
        Result<Reply> reply = command(line, "AUTH");
        while (reply && reply->code == 334) {
            // Once the library reports GSASL_OK it has nothing left to answer, so a further 334 is
            // treated as a failure instead of being stepped again.
            Result<std::string> answer =
                rc == GSASL_OK
                    ? Result<std::string>(failure(ErrAuthFailed, mech + ": server wants more"))
                    : step(reply->lines.front());
            if (!answer) {
                (void)command("*", "AUTH cancel");  // the server's verdict adds nothing
                return answer.error();
            }
            reply = command(*answer, "AUTH");
        }
        if (!reply) return reply.error();
        // Temporary refusals get ErrAuthFailed too; the reply code in the detail tells them from
        // permanent ones.
        if (reply->code != 235) return rejected("AUTH " + mech, *reply, ErrAuthFailed);
        // SCRAM's server proves it knows the password too; a server that skips the proof is not it.
        if (rc != GSASL_OK)
            return failure(ErrAuthFailed, mech + ": server did not complete the exchange");
        return {};
    }

    const Shared& impl_;
    const Config& config_;
    // Members are destroyed in reverse order, which this order needs: the TLS stream refers to
    // socket_, and socket_ to io_. Because the stream only borrows the socket, closing socket_ in
    // run also ends pending TLS operations.
    asio::io_context io_{1};
    tcp::socket socket_{io_};
    std::optional<ssl::stream<tcp::socket&>> tls_;
    std::string in_;  // received, not yet parsed
};

Status checkConfig(const Config& c) {
    if (c.host.empty()) return failure(ErrConfig, "no SMTP host");
    // Refuses spaces, control characters and non-ASCII bytes; local_name goes straight into the
    // EHLO line.
    auto bad = [](unsigned char ch) { return ch <= 0x20 || ch >= 0x7F; };
    if (std::any_of(c.host.begin(), c.host.end(), bad)) return failure(ErrConfig, "bad SMTP host");
    if (c.local_name.empty() || std::any_of(c.local_name.begin(), c.local_name.end(), bad)) {
        return failure(ErrConfig, "bad local name for EHLO");
    }
    if (c.port == 0) return failure(ErrConfig, "no SMTP port");
    if (c.connect_timeout.count() <= 0 || c.command_timeout.count() <= 0) {
        return failure(ErrConfig, "time limits must be positive");
    }
    if (c.mechanisms.empty()) return failure(ErrConfig, "no authentication mechanism allowed");
    for (const auto& m : c.mechanisms) {
        // The comparison is exact, so a name in a different case is refused as unknown.
        if (std::find(kDefaultMechanisms.begin(), kDefaultMechanisms.end(), m) ==
            kDefaultMechanisms.end()) {
            return failure(ErrConfig, "unknown authentication mechanism \"" + printable(m) + "\"");
        }
    }
    return {};
}

Shared makeShared(Config config) {
    Shared shared;
    shared.setup = checkConfig(config);
    if (shared.setup) {
        error_code ec;
        (void)asio::ip::make_address(config.host, ec);
        // A host that parses as an address selects the IP branch in startTls; a parse error just
        // means it is a name.
        shared.host_is_ip = !ec;
        try {
            shared.tls.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(shared.tls->native_handle(), TLS1_2_VERSION);
            shared.tls->set_default_verify_paths();
            shared.tls->set_verify_mode(ssl::verify_peer);
        } catch (const boost::system::system_error& e) {
            shared.setup = failure(ErrConfig, std::string("TLS setup: ") + e.what());
        }
    }
    // Moved last because the checks and the address parse above still read config.
    shared.config = std::move(config);
    return shared;
}

}  // namespace

struct Client::Impl : Shared {
    explicit Impl(Shared s) : Shared(std::move(s)) {}
};

// Does not report a bad configuration itself: the failure stays in setup, where Setup shows it and
// both Send overloads return it. New turns it into an error right away.
Client::Client(Config config)
    : impl_(std::make_shared<const Impl>(makeShared(std::move(config)))) {}

Result<Client> Client::New(Config config) {
    Client client(std::move(config));
    if (!client.Setup()) return client.Setup().error();
    return client;
}

const Status& Client::Setup() const { return impl_->setup; }

Status Client::Send(const Message& message) const {
    if (!impl_->setup) return impl_->setup;
    Result<Address> from = ParseAddress(message.from);
    if (!from) return from.error().Wrap("sender");
    std::vector<std::string> recipients;
    recipients.reserve(message.to.size());
    for (const auto& to : message.to) {
        Result<Address> a = ParseAddress(to);
        if (!a) return a.error().Wrap("recipient");
        // The envelope takes the bare address only; BuildMessage works from the original message.
        recipients.push_back(std::move(a->address));
    }
    Result<std::string> data = BuildMessage(message);
    if (!data) return data.error();
    return Send(from->address, recipients, *data);
}

// Everything is validated before a connection is opened, so a bad address costs no network
// traffic. The data may use any line endings, as stuff normalises them.
Status Client::Send(std::string_view from, std::span<const std::string> recipients,
                    std::string_view data) const {
    if (!impl_->setup) return impl_->setup;
    if (!validEnvelopeAddress(from)) return Error::Of(ErrInvalidMessage, "bad sender address");
    if (recipients.empty()) return Error::Of(ErrInvalidMessage, "no recipient");
    for (const auto& r : recipients) {
        if (!validEnvelopeAddress(r)) return Error::Of(ErrInvalidMessage, "bad recipient address");
    }
    // Each call has its own session and connection, so sends on one client share nothing but the
    // read-only Impl.
    Session session(*impl_);
    return session.Deliver(from, recipients, data);
}

}  // namespace platform::smtp
