/*
 * Turns a Message into mail text ready to send, and parses and formats single addresses.
 * BuildMessage checks the sender, subject, bodies, message id and extra headers before it writes
 * anything, while recipients are parsed one by one as the To line grows. Header helpers are passed
 * the column already used on the current line, so that names and subjects fold at the right place.
 * Bad input comes back as ErrInvalidMessage, but a failing random source throws.
 */
#include "platform/smtp/mime.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace platform::smtp {

const ErrorKind ErrInvalidMessage("invalid message");

namespace {

// Counted without the CRLF. It decides where lines fold; a single address longer than this is not
// split.
constexpr size_t kMaxHeaderLine = 78;
constexpr std::string_view kHex = "0123456789ABCDEF";

Error invalid(std::string message) { return Error::Of(ErrInvalidMessage, std::move(message)); }

bool isAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAtext(unsigned char c) {
    // '.' and '@' are left out on purpose: validDotAtom handles the dots itself, and a second '@'
    // in an address must fail.
    return isAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                             std::string_view::npos;
}

// Bytes in the UTF-8 sequence that starts with `lead`; 0 for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong two-byte forms; leaving them out here is why validUtf8
    // has no overlong check for n == 2.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = sequenceLength(static_cast<unsigned char>(s[i]));
        // Catches a stray continuation byte and a sequence cut off by the end of the text, so the
        // loop below stays in range.
        if (n == 0 || i + n > s.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes. For E2 82 AC that gives 2, then 2 << 6 | 2 = 130, then 130 << 6 | 0x2C = 0x20AC.
        uint32_t cp = n == 1 ? static_cast<unsigned char>(s[i])
                             : static_cast<unsigned char>(s[i]) & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// Refuses what could end a header line or is no text at all.
Status checkHeaderText(std::string_view what, std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // before the NUL.
    if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return invalid(std::string(what) + " holds a line break or NUL");
    }
    if (!validUtf8(s)) return invalid(std::string(what) + " is not valid UTF-8");
    return {};
}

// A field the caller adds: a name of printable ASCII without ':' and a value
// of printable ASCII, so that neither can start a header or a line of its own.
Status checkExtraHeader(std::string_view name, std::string_view value) {
    // Space is excluded here because a field name may not hold one; the value check below lets it
    // in again. An empty value passes.
    auto printable = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [&](unsigned char c) { return printable(c) && c != ':'; })) {
        return invalid("header name \"" + std::string(name) + "\" is not a field name");
    }
    if (!std::all_of(value.begin(), value.end(),
                     [&](unsigned char c) { return printable(c) || c == ' '; })) {
        return invalid("header " + std::string(name) +
                       " holds a character other than printable ASCII");
    }
    return {};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool validDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // Reading s[i - 1] is in range, since a leading dot was refused above.
            if (s[i - 1] == '.') return false;
        } else if (!isAtext(c)) {
            return false;
        }
    }
    return true;
}

bool validDomain(std::string_view s) {
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
        return s.substr(1, s.size() - 2).find_first_not_of("0123456789abcdefABCDEF.:IPv") ==
               std::string_view::npos;
    }
    if (s.empty() || s.size() > 253) return false;
    size_t label = 0;
    // Runs one step past the end so that the last label is closed by the same test as the others.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            // label == 0 is tested first: it refuses empty labels and keeps s[i - 1] in range at i
            // = 0. s[i - label] is the first character of the label, so "a-.b" fails at i = 2 on
            // s[1], and "-a.b" on s[0].
            if (label == 0 || label > 63 || s[i - 1] == '-' || s[i - label] == '-') return false;
            label = 0;
        } else if (isAlnum(static_cast<unsigned char>(s[i])) || s[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

Status checkAddrSpec(std::string_view addr) {
    // Splitting at the last '@' leaves an earlier one in the local part, where validDotAtom
    // refuses it: "a@b@c" fails. Quoted local parts fail the same way.
    size_t at = addr.rfind('@');
    if (at == std::string_view::npos || addr.size() > 254) {
        return invalid("not a mail address: \"" + std::string(addr) + "\"");
    }
    std::string_view local = addr.substr(0, at);
    std::string_view domain = addr.substr(at + 1);
    if (local.size() > 64 || !validDotAtom(local) || !validDomain(domain)) {
        return invalid("not a mail address: \"" + std::string(addr) + "\"");
    }
    return {};
}

// The column reached so far: characters after the last line feed, or the whole text when it has no
// line break.
size_t lastLineLength(const std::string& s) {
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s.size() : s.size() - nl - 1;
}

// The display name as an RFC 5322 phrase: atoms as they are, other ASCII as a
// quoted string, anything else (or text that looks encoded) as encoded-words.
std::string formatName(std::string_view name, size_t used) {
    bool ascii = true;
    bool atoms = true;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F) ascii = false;
        if (!isAtext(c) && c != ' ') atoms = false;
    }
    // A plain name holding "=?" is encoded too, since a reader could otherwise decode it as an
    // encoded-word.
    if (!ascii || name.find("=?") != std::string_view::npos) return EncodeHeaderText(name, used);
    if (atoms) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        // ParseAddress removes these backslashes again, so a quoted name survives being formatted
        // and parsed.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string formatAddress(const Address& a, size_t used) {
    if (a.name.empty()) return a.address;
    std::string out = formatName(a.name, used);
    // If the encoded name folded, only its last line counts, and `used` belongs to an earlier
    // line.
    size_t line = out.find('\n') == std::string::npos ? used + out.size() : lastLineLength(out);
    // Room for " <address>" and a comma after it, else the address goes on a line of its own.
    out += line + a.address.size() + 4 > kMaxHeaderLine ? "\r\n <" : " <";
    out += a.address;
    out += '>';
    return out;
}

// Two digits per byte, at most 32 bytes. It throws instead of returning short or predictable
// output, and the exception passes through BuildMessage.
std::string randomHex(size_t bytes) {
    std::array<unsigned char, 32> raw{};
    if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("random source failed");
    }
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += kHex[raw[i] >> 4];
        out += kHex[raw[i] & 0xF];
    }
    return out;
}

void appendPart(std::string& out, std::string_view boundary, std::string_view type,
                std::string_view body) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Type: ";
    out += type;
    out += "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += EncodeQuotedPrintable(body);
    // This CRLF belongs to the boundary line that follows, not to the body, so it is added even
    // when the body already ends in one.
    out += "\r\n";
}

}  // namespace

// Takes "local@domain", "Name <local@domain>" or a quoted name before the brackets. The checks
// come last, on the unquoted name and the bare address, so what they accept is exactly what is
// returned.
Result<Address> ParseAddress(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return invalid("address holds a line break or NUL");
    }
    text = trim(text);
    Address out;
    if (!text.empty() && text.back() == '>') {
        size_t open = text.rfind('<');
        if (open == std::string_view::npos) return invalid("unbalanced \"<\" in address");
        out.address = std::string(text.substr(open + 1, text.size() - open - 2));
        std::string_view name = trim(text.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
            for (size_t i = 0; i < name.size(); ++i) {
                // Drops the backslash and takes the next character as it is; a backslash at the
                // very end has nothing to escape and stays.
                if (name[i] == '\\' && i + 1 < name.size()) ++i;
                out.name += name[i];
            }
        } else {
            out.name = std::string(name);
        }
    } else {
        out.address = std::string(text);
    }
    if (Status s = checkAddrSpec(out.address); !s) return s.error();
    if (Status s = checkHeaderText("display name", out.name); !s) return s.error();
    // checkHeaderText refuses only CR, LF and NUL; this also refuses a tab or any other ASCII
    // control character inside the name.
    for (unsigned char c : out.name) {
        if (c < 0x20 || c == 0x7F) return invalid("display name holds a control character");
    }
    return out;
}

Result<std::string> FormatAddress(const Address& address) {
    if (Status s = checkAddrSpec(address.address); !s) return s.error();
    if (Status s = checkHeaderText("display name", address.name); !s) return s.error();
    return formatAddress(address, 0);
}

std::string EncodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 8);
    size_t line = 0;
    // Whether a line ends at i. The end of the text counts as well, so a blank in final position
    // is encoded like one before a line break.
    auto breaksAt = [&](size_t i) {
        return i >= text.size() || text[i] == '\n' ||
               (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    };
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // LF and CRLF both become CRLF, with the LF of a pair skipped. A CR on its own is no line
        // break and is written as =0D below.
        if (c == '\n' || (c == '\r' && breaksAt(i))) {
            if (c == '\r') ++i;
            out += "\r\n";
            line = 0;
            continue;
        }
        bool last = breaksAt(i + 1);
        // A blank at the end of a line is written as =20 or =09, because mail systems may strip
        // trailing white space.
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        size_t width = literal ? 1 : 3;
        // A line that goes on needs room for its soft-break "=".
        if (line + width > (last ? 76 : 75)) {
            out += "=\r\n";
            line = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        line += width;
    }
    return out;
}

// `used` is the column where the text will start. Short printable ASCII comes back unchanged;
// anything else becomes one or more encoded-words, so long ASCII text is encoded too in order to
// be foldable.
std::string EncodeHeaderText(std::string_view text, size_t used) {
    bool plain = used + text.size() <= kMaxHeaderLine && text.find("=?") == std::string_view::npos;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F) plain = false;
    }
    if (plain) return std::string(text);

    constexpr std::string_view kOpen = "=?UTF-8?Q?";
    std::string out;
    size_t line = used;
    bool open = false;
    std::string piece;
    for (size_t i = 0; i < text.size();) {
        // A byte that cannot start a sequence counts as one character, so the loop moves on even
        // when the text is not UTF-8.
        size_t n = std::max<size_t>(1, sequenceLength(static_cast<unsigned char>(text[i])));
        n = std::min(n, text.size() - i);
        // One whole character per piece, so no word ends inside a UTF-8 sequence.
        piece.clear();
        for (size_t k = i; k < i + n; ++k) {
            auto c = static_cast<unsigned char>(text[k]);
            if (isAlnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
                piece += static_cast<char>(c);
            } else if (c == ' ') {
                // '_' stands for a space inside a Q-encoded word, so a real underscore takes the
                // branch below and becomes =5F.
                piece += '_';
            } else {
                piece += '=';
                piece += kHex[c >> 4];
                piece += kHex[c & 0xF];
            }
        }
        // The 2 is room for the closing "?=". Decoders drop the white space between adjacent
        // encoded-words, so the fold adds nothing to the text; real spaces are already inside the
        // words.
        if (open && line + piece.size() + 2 > kMaxHeaderLine) {
            out += "?=\r\n ";
            // The new line begins with the space that makes it a continuation, which takes one
            // column.
            line = 1;
            open = false;
        }
        if (!open) {
            out += kOpen;
            line += kOpen.size();
            open = true;
        }
        out += piece;
        line += piece.size();
        i += n;
    }
    if (open) out += "?=";
    return out;
}

std::string FormatDate(const Time& time) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Shifts the instant by the offset and then splits it as if it were UTC, so weekday and date
    // are those of the local day. floor keeps the time of day non-negative for instants before
    // 1970 as well.
    auto local = std::chrono::floor<std::chrono::seconds>(time.utc) +
                 std::chrono::seconds(time.offset_seconds);
    auto day = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd{day};
    std::chrono::weekday wd{day};
    long long secs = (local - day).count();
    int off = time.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is kept apart because division would lose it: an offset of -1800 has 0 hours and
    // must print as -0030, and -12600 prints as -0330.
    if (off < 0) off = -off;
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%s, %u %s %04d %02lld:%02lld:%02lld %c%02d%02d",
                      kDays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                      secs / 3600, secs / 60 % 60, secs % 60, sign, off / 3600, off / 60 % 60);
    return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> BuildMessage(const Message& message) {
    Result<Address> from = ParseAddress(message.from);
    if (!from) return from.error().Wrap("sender");
    if (message.to.empty()) return invalid("no recipient");
    if (Status s = checkHeaderText("subject", message.subject); !s) return s.error();
    if (!validUtf8(message.text_body) || !validUtf8(message.html_body)) {
        return invalid("body is not valid UTF-8");
    }
    std::string message_id = message.message_id;
    if (message_id.empty()) {
        // Without an id from the caller, 16 random bytes give 32 hex digits, followed by the
        // sender's domain.
        message_id =
            "<" + randomHex(16) + "@" + from->address.substr(from->address.rfind('@') + 1) + ">";
    } else if (Status s = checkHeaderText("message id", message_id);
               !s || message_id.front() != '<' || message_id.back() != '>') {
        return invalid("message id must be one \"<id@domain>\" on one line");
    }

    // These lines are later written out as given, without folding or encoding, so their names and
    // values must pass here first.
    for (const auto& [name, value] : message.headers) {
        if (Status s = checkExtraHeader(name, value); !s) return s.error();
    }

    std::string out = "From: " + formatAddress(*from, 6) + "\r\nTo: ";
    for (size_t i = 0; i < message.to.size(); ++i) {
        Result<Address> to = ParseAddress(message.to[i]);
        if (!to) return to.error().Wrap("recipient");
        if (i > 0) out += ',';
        // Laid out first as if it followed the comma and a space on the current line; the fold is
        // decided afterwards.
        std::string text = formatAddress(*to, lastLineLength(out) + 1);
        if (i > 0) {
            // A fresh line when the address does not fit, or when it would keep a name in fewer
            // encoded-words (some readers show a blank between the words of a name).
            std::string alone = formatAddress(*to, 1);
            // Only the part before the first fold has to fit on the current line. For example, at
            // column 64 a 15-character address would reach 64 + 1 + 15 = 80, so it moves to a new
            // line.
            size_t first_line = std::min(text.find('\r'), text.size());
            // Each encoded-word adds four '?' and a '?' in its text is written as =3F, so the
            // counts differ only when the number of words does.
            if (lastLineLength(out) + 1 + first_line > kMaxHeaderLine ||
                std::count(alone.begin(), alone.end(), '?') <
                    std::count(text.begin(), text.end(), '?')) {
                out += "\r\n";
                text = std::move(alone);
            }
            // Separates the address from the comma, or marks the new line as a continuation;
            // without it that line would read as a new header.
            out += ' ';
        }
        out += text;
    }
    out += "\r\nSubject: ";
    // 9 is the length of "Subject: ".
    out += EncodeHeaderText(message.subject, 9);
    out += "\r\nDate: ";
    out += FormatDate(message.date ? *message.date : Time::Now());
    out += "\r\nMessage-ID: ";
    out += message_id;
    for (const auto& [name, value] : message.headers) out += "\r\n" + name + ": " + value;
    out += "\r\nMIME-Version: 1.0\r\n";
    if (message.html_body.empty()) {
        out += "Content-Type: text/plain; charset=UTF-8\r\n";
        out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        out += EncodeQuotedPrintable(message.text_body);
        // An empty body already ends in the CRLF of the blank line after the headers, so nothing
        // is added for it.
        if (!out.ends_with("\r\n")) out += "\r\n";
        return out;
    }
    // "=_" never occurs in quoted-printable text, so the parts cannot hold the boundary.
    std::string boundary = "=_" + randomHex(16);
    // The quotes are needed because '=' may not stand in an unquoted parameter value.
    out += "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
    // Plain text goes first because a multipart/alternative lists its parts from least to most
    // preferred; a reader that can show HTML picks the last. The text part is written even when
    // its body is empty.
    appendPart(out, boundary, "text/plain", message.text_body);
    appendPart(out, boundary, "text/html", message.html_body);
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace platform::smtp
