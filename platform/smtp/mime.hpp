#pragma once
// Builds RFC 5322 / MIME messages: UTF-8 text and HTML alternatives in
// quoted-printable, non-ASCII header text as RFC 2047 encoded-words. Header
// values holding CR, LF or NUL are refused, so no value can start a header.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace platform::smtp {

// A value that cannot go into a message as given (bad address, line break in
// a header, invalid UTF-8).
extern const ErrorKind ErrInvalidMessage;

struct Address {
    std::string name;     // display name, UTF-8, may be empty
    std::string address;  // "local@domain", ASCII
};

// Reads "addr@host", "<addr@host>", "Display Name <addr@host>" or
// "\"Quoted, Name\" <addr@host>".
Result<Address> ParseAddress(std::string_view text);

// The header form: the bare address, or the name (quoted or encoded as needed)
// followed by the address in angle brackets.
Result<std::string> FormatAddress(const Address& address);

struct Message {
    std::string from;             // as read by ParseAddress
    std::vector<std::string> to;  // as read by ParseAddress, at least one
    std::string subject;
    std::string text_body;     // text/plain
    std::string html_body;     // text/html alternative; none when empty
    std::optional<Time> date;  // now when unset
    std::string message_id;    // "<id@domain>"; made up when empty
    // Further header fields, written after Message-ID in this order: a name
    // of printable ASCII without ':' and a value of printable ASCII (values
    // are not folded, so keep them short).
    std::vector<std::pair<std::string, std::string>> headers;
};

// The complete message text with CRLF line ends, ready for DATA.
Result<std::string> BuildMessage(const Message& message);

// Quoted-printable (RFC 2045): LF or CRLF become CRLF line breaks, lines of at
// most 76 characters with soft breaks, trailing blanks encoded.
std::string EncodeQuotedPrintable(std::string_view text);

// The text as it may stand in an unstructured header value after a field name
// of `used` characters: unchanged when it is short printable ASCII, else
// UTF-8 "Q" encoded-words folded to lines of at most 78 characters.
// The caller must have refused CR, LF and NUL.
std::string EncodeHeaderText(std::string_view text, size_t used);

// RFC 5322 date-time in the time's own offset: "Sun, 20 Dec 2026 06:33:55 +0000".
std::string FormatDate(const Time& time);

}  // namespace platform::smtp
