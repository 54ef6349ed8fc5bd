/*
 * Runs DetectContentType over a table of small byte strings, among them signatures, plain texts
 * and near misses, and compares the returned MIME type exactly. The table also probes edges: empty
 * input, mixed letter case, white space before markup, a tag that is cut short, and a control byte
 * just inside and just outside the kSniffLen window. Rows share no state, so a new case is one
 * more row.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Signatures) {
    struct Case {
        std::string name;
        std::string data;
        std::string_view want;
    };
    // Declared ahead of the table because the rows keep views into these two strings, which
    // therefore have to outlive it.
    const std::string html = "text/html; charset=utf-8";
    const std::string text = "text/plain; charset=utf-8";
    // Rows with zero bytes need the s suffix, because a plain literal turned into a std::string
    // ends at its first NUL. Some literals are split in two since a hex escape takes in every hex
    // digit behind it: "\x00AIFF" would read the A and both following hex digits as part of the
    // escape. The last two rows put the byte 0x01 at index 512, which is not read, and at index
    // 511, the last one that is.
    const Case cases[] = {
        {"empty", "", text},
        {"binary", "\x01\x02\x03"s, "application/octet-stream"},
        {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>", html},
        {"doctype after white space", " \t\r\n\x0c<!DOCTYPE HTML>...", html},
        {"comment", "<!-- note -->", html},
        {"short tags", "<a href=x>", html},
        {"b", "<b>bold", html},
        {"p", "<P>para", html},
        {"script", "<script>x()</script>", html},
        {"tag without end", "<HTML", text},
        {"tag prefix of a longer name", "<pa>", text},
        {"vertical tab is not white space", "\x0b<html>", "application/octet-stream"},
        {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", text},
        {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00", "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01\x00", "image/gif"},
        {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"aiff",
         "FORM\x00\x00\x00\x00"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"mp3", "ID3\x03\x00", "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi",
         "RIFF\x00\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4",
         "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
         "video/mp4"},
        {"mp4 box longer than data",
         "\x00\x00\x00\x40"
         "ftypmp42\x00\x00\x00\x00"s,
         "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        {"eot", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
        {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"otf", "OTTO\x00\x0A"s, "font/otf"},
        {"ttc", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"plain text", "Hallo Welt,\tzweite Zeile\r\n", text},
        {"utf-8 text",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         text},
        {"binary only past the window", std::string(kSniffLen, 'a') + "\x01", text},
        {"binary inside the window", std::string(kSniffLen - 1, 'a') + "\x01",
         "application/octet-stream"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, as all rows report from the same line below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectContentType(c.data), c.want);
    }
}

}  // namespace
}  // namespace platform::http
