/*
 * Picks a MIME type from the first kSniffLen bytes of a body by trying signatures in a fixed
 * order, where the first match wins. HTML and XML are looked for after leading white space, all
 * other signatures at the very first byte. If none fits, a scan for control bytes decides between
 * generic binary and plain text, so the result is never empty. No state is kept, and the returned
 * views refer to string literals.
 */
#include "platform/http/sniff.hpp"

#include <cstdint>

namespace platform::http {

namespace {

using namespace std::string_view_literals;

bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are all bytes
    // from 0x80 up, so UTF-8 text does not count as binary.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Exact {
    std::string_view prefix;
    std::string_view type;
};

// Data masked with `mask` must equal `pattern` (both of one length).
struct Masked {
    std::string_view mask;
    std::string_view pattern;
    std::string_view type;
};

// A mask byte of 0xFF demands an exact match and 0x00 accepts any byte. The pattern must hold 0
// wherever the mask does, or the entry could never match.
bool masked(std::string_view data, const Masked& m) {
    if (data.size() < m.pattern.size()) return false;
    for (size_t i = 0; i < m.pattern.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
            static_cast<unsigned char>(m.pattern[i])) {
            return false;
        }
    }
    return true;
}

// Tags that mark HTML when they open the document (after white space), in
// any letter case, followed by a space or '>'.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// The extra byte is the one that ends the tag name. It keeps "<body>" from matching "<B": the byte
// after "<b" is 'o', neither a space nor '>'.
bool htmlTag(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        auto d = static_cast<unsigned char>(data[i]);
        auto t = static_cast<unsigned char>(tag[i]);
        // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
        // letter, since it would also change '<', '!' or the '1' of "<H1".
        if (t >= 'A' && t <= 'Z') d &= 0xDF;
        if (d != t) return false;
    }
    char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// Kept in the order of the rules: earlier entries win.
constexpr Exact kExactBefore[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

// Only two bytes are compared, but the pattern length still requires at least four bytes of data.
constexpr Masked kBOMs[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
};

// The sv suffix keeps embedded zero bytes. Without it "\x00\x00\x01\x00" would become an empty
// prefix, which matches every input.
constexpr Exact kExactAfterBOM[] = {
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

// Bytes 4 to 7 of a RIFF file hold its size and are masked out; the format name behind them tells
// WebP from the AVI and WAVE entries further down.
constexpr Masked kMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
};

constexpr Exact kImages[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// Some literals are split because a hex escape takes in every hex digit that follows: in
// "\x00AIFF" the 'A' would become part of the escape.
constexpr Masked kAudioVideo[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
};

constexpr Exact kAfterMP4[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
};

// Ignores the first 34 bytes and compares only the "LP" behind them, so at least 36 bytes are
// needed.
constexpr Masked kFontObject = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "application/vnd.ms-fontobject"};

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "application/wasm"},
};

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMP4(std::string_view data) {
    if (data.size() < 12) return false;
    uint32_t box = 0;
    for (int i = 0; i < 4; ++i) box = (box << 8) | static_cast<unsigned char>(data[i]);
    // The box length is the big-endian number in the first four bytes. The whole box must lie
    // within the data, which also keeps the brand loop in range.
    if (data.size() < box || box % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each: a box of 24 bytes is checked at offsets 8, 16 and 20. Comparing
    // three characters accepts "mp41" as well as "mp42".
    for (size_t at = 8; at < box; at += 4) {
        if (at == 12) continue;  // the major brand's version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// An empty result means no match, so no table entry may have an empty type. Data shorter than a
// prefix fails the comparison, because substr stops at the end.
template <size_t N>
std::string_view firstExact(std::string_view data, const Exact (&sigs)[N]) {
    for (const Exact& s : sigs) {
        if (data.substr(0, s.prefix.size()) == s.prefix) return s.type;
    }
    return {};
}

template <size_t N>
std::string_view firstMasked(std::string_view data, const Masked (&sigs)[N]) {
    for (const Masked& s : sigs) {
        if (masked(data, s)) return s.type;
    }
    return {};
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
    data = data.substr(0, kSniffLen);
    size_t ws = 0;
    while (ws < data.size() && isWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
    std::string_view text = data.substr(ws);

    for (std::string_view tag : kHTMLTags) {
        if (htmlTag(text, tag)) return "text/html; charset=utf-8";
    }
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    // From here on `data` is used instead of `text`, so white space counts: " GIF89a" with a
    // leading space ends up as plain text.
    if (auto t = firstExact(data, kExactBefore); !t.empty()) return t;
    if (auto t = firstMasked(data, kBOMs); !t.empty()) return t;
    if (auto t = firstExact(data, kExactAfterBOM); !t.empty()) return t;
    if (auto t = firstMasked(data, kMedia); !t.empty()) return t;
    if (auto t = firstExact(data, kImages); !t.empty()) return t;
    if (auto t = firstMasked(data, kAudioVideo); !t.empty()) return t;
    if (isMP4(data)) return "video/mp4";
    if (auto t = firstExact(data, kAfterMP4); !t.empty()) return t;
    if (masked(data, kFontObject)) return kFontObject.type;
    if (auto t = firstExact(data, kFontsAndArchives); !t.empty()) return t;
    // Must come last, since many of the signatures above contain such bytes themselves. Empty
    // input passes the loop and is reported as plain text.
    for (char c : data) {
        if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace platform::http
