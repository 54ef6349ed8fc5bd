#pragma once
// An SMTP submission client: one connection per send, STARTTLS always (no
// plain-text fallback), the server certificate verified against the system
// trust store (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the
// host name, then SASL authentication through GNU SASL.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/smtp/mime.hpp"

namespace platform::smtp {

extern const ErrorKind ErrConfig;       // the client cannot be set up
extern const ErrorKind ErrTimeout;      // connect or a command took too long
extern const ErrorKind ErrConnection;   // resolving, connecting, reading or writing failed
extern const ErrorKind ErrProtocol;     // the server's answer is no SMTP reply
extern const ErrorKind ErrTLS;          // handshake or certificate check failed
extern const ErrorKind ErrNoStartTLS;   // the server does not offer STARTTLS
extern const ErrorKind ErrNoMechanism;  // no AUTH, or none of our mechanisms
extern const ErrorKind ErrAuthFailed;   // the SASL exchange failed
extern const ErrorKind ErrRejected;     // a command was refused

// The server's reply to a refused command (also on ErrAuthFailed when the
// server ended the exchange).
struct ReplyError : ErrorDetail {
    int code = 0;      // e.g. 550
    std::string text;  // the reply's lines without their codes, joined by '\n'
};

// Mechanisms tried, in this order, among those the server announces.
inline const std::vector<std::string> kDefaultMechanisms = {"SCRAM-SHA-256-PLUS",
                                                            "SCRAM-SHA-256",
                                                            "SCRAM-SHA-1-PLUS",
                                                            "SCRAM-SHA-1",
                                                            "CRAM-MD5",
                                                            "PLAIN",
                                                            "LOGIN"};

struct Config {
    std::string host;  // name or IP address; also the name the certificate must carry
    uint16_t port = 587;
    std::string username;
    std::string password;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);  // resolve + connect
    // Limit for each step after connecting: the greeting, each command and its
    // reply, the TLS handshake, the message upload with its final reply.
    std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
    std::string local_name = "localhost";  // sent with EHLO
    // Preference order; a subset of the default list (to forbid, say, PLAIN).
    std::vector<std::string> mechanisms = kDefaultMechanisms;
};

class Client {
  public:
    // Never fails; a setup problem (see Setup) is returned by every Send.
    explicit Client(Config config);
    // The client, or why it cannot work (empty host, unknown mechanism, TLS setup).
    static Result<Client> New(Config config);

    [[nodiscard]] const Status& Setup() const;

    // Builds the message, takes the envelope from its From and To addresses,
    // and delivers it.
    [[nodiscard]] Status Send(const Message& message) const;
    // Delivers ready message text (lines end in LF or CRLF) from `from` to each
    // recipient; dot-stuffing is done here. Addresses are bare "local@domain".
    [[nodiscard]] Status Send(std::string_view from, std::span<const std::string> recipients,
                              std::string_view data) const;

  private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;  // shared read-only: copies and threads send at once
};

}  // namespace platform::smtp
