/*
 * Checks the message builder from the outside: table tests for the quoted-printable, header text,
 * address and date helpers, then tests of whole messages from BuildMessage. Small decoders written
 * here turn encoder output back into text, so long inputs are judged by round trip and line limits
 * instead of by a fixed string. The BuildMessage tests start from one valid sample message and
 * change a few fields of it. Success is tested with ASSERT before a result is read, since a failed
 * ASSERT leaves the test function.
 */
#include "platform/smtp/mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::smtp {
namespace {

// The piece after the last CRLF is always added, so "a\r\n" gives "a" and "", and empty input
// gives one empty line. A bare LF is no separator and stays inside its line.
std::vector<std::string> splitCrlf(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = s.find("\r\n", start)) != std::string_view::npos; start = at + 2) {
        out.emplace_back(s.substr(start, at - start));
    }
    out.emplace_back(s.substr(start));
    return out;
}

// Takes 0-9 and upper-case A-F, the form the encoders are expected to write: 'C' gives 67 - 65 +
// 10 = 12. A lower-case digit yields a wrong value, so the round trip would show it.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Undoes quoted-printable, but writes each CRLF as LF, so a round trip restores the input exactly
// when its line breaks were plain LF. Expects each '=' to be followed by CRLF or two hex digits.
std::string decodeQuotedPrintable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A soft break leaves nothing in the output. It must be tested before the escape branch,
        // which would otherwise take CR and LF for hex digits.
        if (s[i] == '=' && s.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (s[i] == '=') {
            // "=C3" becomes 12 * 16 + 3 = 195, the byte 0xC3. The loop's own step adds one to the
            // two skipped here, passing the three characters of the escape.
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (s.substr(i, 2) == "\r\n") {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decodes the output of EncodeHeaderText; each word must stand alone as UTF-8.
std::string decodeWords(const std::string& s, bool* whole_characters) {
    *whole_characters = true;
    std::string out;
    for (const std::string& line : splitCrlf(s)) {
        std::string_view w = line;
        // Continuation lines start with one folding blank. White space between neighbouring
        // encoded-words is not part of the text, so it is dropped; a real blank arrives as '_'.
        if (w.starts_with(' ')) w.remove_prefix(1);
        EXPECT_TRUE(w.starts_with("=?UTF-8?Q?") && w.ends_with("?=")) << w;
        // RFC 2047 limits an encoded-word to 75 characters, delimiters included.
        EXPECT_LE(w.size(), 75u) << w;
        // Drops the 10 characters of "=?UTF-8?Q?" and the 2 of "?=", which leaves at most 63 for
        // the payload.
        w = w.substr(10, w.size() - 12);
        std::string word;
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == '_') {
                word += ' ';
            } else if (w[i] == '=') {
                word += static_cast<char>(hexValue(w[i + 1]) * 16 + hexValue(w[i + 2]));
                i += 2;
            } else {
                word += w[i];
            }
        }
        // A word may not end inside a multi-byte character.
        size_t tail = word.size();
        while (tail > 0 && (static_cast<unsigned char>(word[tail - 1]) & 0xC0) == 0x80) --tail;
        // Here tail has stepped back over the continuation bytes, so the byte before it is ASCII
        // or a lead byte. ASCII needs no length check.
        if (tail > 0 && static_cast<unsigned char>(word[tail - 1]) >= 0xC0) {
            auto lead = static_cast<unsigned char>(word[tail - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            // Compares the bytes present from the lead byte on with the length it announces. For a
            // word ending in C3 A4, tail is 1 and 2 - 1 + 1 = 2 matches; cut after C3, it gives 1
            // and the flag drops. The flag is never raised again, so one split character in any
            // word is reported.
            if (word.size() - tail + 1 != need) *whole_characters = false;
        }
        out += word;
    }
    return out;
}

TEST(QuotedPrintable, EncodesTable) {
    struct Case {
        std::string in, out;
    };
    // The long rows pin the 76-character limit, in which a soft break's '=' counts too. After 74
    // letters "=C3" would reach 77, so the break comes first; after 72 it reaches 75 and '=' fills
    // the line. With 73 letters a final "=20" ends at exactly 76 and needs no break. A CR without
    // LF is data and becomes "=0D".
    std::vector<Case> cases = {
        {"", ""},
        {"plain text.", "plain text."},
        {"a=b", "a=3Db"},
        {"Grüße", "Gr=C3=BC=C3=9Fe"},
        {"trailing \nblank\t", "trailing=20\r\nblank=09"},
        {"x \r\ny", "x=20\r\ny"},
        {"one\ntwo\r\nthree\n", "one\r\ntwo\r\nthree\r\n"},
        {"lone\rreturn", "lone=0Dreturn"},
        {"\n\n", "\r\n\r\n"},
        {".starts with a dot", ".starts with a dot"},
        {std::string(76, 'a'), std::string(76, 'a')},
        {std::string(77, 'a'), std::string(75, 'a') + "=\r\naa"},
        // An escape is never cut by a soft break.
        {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
        {std::string(72, 'a') + "é", std::string(72, 'a') + "=C3=\r\n=A9"},
        // A blank may end a line that goes on; only a real line end needs it encoded.
        {std::string(75, 'a') + " b", std::string(75, 'a') + "=\r\n b"},
        {std::string(75, 'a') + " ", std::string(75, 'a') + "=\r\n=20"},
        {std::string(73, 'a') + " ", std::string(73, 'a') + "=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out);
    }
}

TEST(QuotedPrintable, LongMixedTextKeepsLineLimitsAndRoundTrips) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        // Run lengths go from 0 to 86, so line limits fall at shifting places in the text. Even
        // rounds add blanks, and a run such as the 84 of round 12 is longer than a line and has to
        // be broken inside.
        text += std::string(static_cast<size_t>(i * 7 % 90), i % 2 ? 'x' : ' ');
        text += "Ämter = 100% 🎉 \t";
        text += i % 5 == 0 ? "\n" : "";
    }
    text += "\n";
    std::string encoded = EncodeQuotedPrintable(text);
    for (const std::string& line : splitCrlf(encoded)) {
        EXPECT_LE(line.size(), 76u) << line;
        // Soft-broken lines end in '=', so a blank at the end of any line here would be one left
        // unencoded.
        EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
        for (unsigned char c : line) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\t') << line;
    }
    EXPECT_EQ(decodeQuotedPrintable(encoded), text);
}

TEST(HeaderText, EncodesOnlyWhatNeedsIt) {
    struct Case {
        std::string in, out;
    };
    // Printable ASCII stays as it is unless it holds "=?", which a reader could take for the start
    // of an encoded-word. Once one character needs encoding, the whole value is encoded: blanks
    // turn into '_', so a real '_' must become "=5F", and quotes, commas and brackets are escaped
    // as well.
    std::vector<Case> cases = {
        {"Welcome to Zelkora!", "Welcome to Zelkora!"},
        {"", ""},
        {"Grüße aus Wien", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_Wien?="},
        {"looks =?encoded?=", "=?UTF-8?Q?looks_=3D=3Fencoded=3F=3D?="},
        {"tab\there", "=?UTF-8?Q?tab=09here?="},
        {"_?=\"(), plain ASCII is fine", "_?=\"(), plain ASCII is fine"},
        {"ü_?=\"(),.", "=?UTF-8?Q?=C3=BC=5F=3F=3D=22=28=29=2C=2E?="},
        {"ü a+b-c/d*e!", "=?UTF-8?Q?=C3=BC_a+b-c/d*e!?="},
        {"2 neue Abstimmungen", "2 neue Abstimmungen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeHeaderText(c.in, 9), c.out);
    }
}

TEST(HeaderText, LongTextFoldsIntoWholeCharacterWords) {
    std::vector<std::string> cases = {
        std::string(30 * 2, '\0'),  // filled below with "ä"
        "🎉 Neue parlamentarische Abstimmungen im Nationalrat: Übersicht für März 🎉🎉🎉",
        std::string(120, 'x'),  // long ASCII is encoded too, to keep lines short
    };
    cases[0].clear();
    // Each "ä" is two bytes and takes six characters as "=C3=A4". A full word of 63 payload
    // characters thus holds 10 of them, so 30 cannot fit on one line.
    for (int i = 0; i < 30; ++i) cases[0] += "ä";
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::string encoded = EncodeHeaderText(text, 9);
        std::vector<std::string> lines = splitCrlf(encoded);
        EXPECT_GT(lines.size(), 1u);
        // The first line shares its 78 characters with the 9 already used, leaving 69. Later lines
        // start afresh with the folding blank.
        EXPECT_LE(9 + lines.front().size(), 78u);
        for (const auto& line : lines) EXPECT_LE(line.size(), 78u);
        bool whole = false;
        EXPECT_EQ(decodeWords(encoded, &whole), text);
        EXPECT_TRUE(whole);
    }
}

TEST(Address, ParsesTable) {
    struct Case {
        std::string in, name, address;
    };
    // Blanks around the name and the address are dropped, quotes and their backslashes are removed
    // from the name, and a domain literal in square brackets is accepted.
    std::vector<Case> cases = {
        {"user@example.org", "", "user@example.org"},
        {"<user@example.org>", "", "user@example.org"},
        {"Zelkora Team <noreply@zelkora.example>", "Zelkora Team", "noreply@zelkora.example"},
        {"  Jürgen Müller   <j.mueller+news@mail.example.at> ", "Jürgen Müller",
         "j.mueller+news@mail.example.at"},
        {"\"Doe, Jane\" <jane@example.org>", "Doe, Jane", "jane@example.org"},
        {R"("Say \"hi\"" <a@b.org>)", "Say \"hi\"", "a@b.org"},
        {"x@[127.0.0.1]", "", "x@[127.0.0.1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Result<Address> a = ParseAddress(c.in);
        ASSERT_TRUE(a) << a.error().Message();
        EXPECT_EQ(a->name, c.name);
        EXPECT_EQ(a->address, c.address);
    }
}

TEST(Address, RefusesTable) {
    // The NUL row passes its length, 13 characters plus the NUL, because a plain literal would end
    // before it and leave a valid address. The last row has a local part of 65 characters, one
    // over the SMTP limit of 64. UTF-8 is accepted in a display name but not in the address, hence
    // the "Jörg" row.
    std::vector<std::string> cases = {
        "",
        "no-at-sign",
        "a@@example.org",
        "two words@example.org",
        "a@exa mple.org",
        "a@-bad.example.org",
        "a..b@example.org",
        ".a@example.org",
        "a@example..org",
        "Name <a@example.org",
        "Name a@example.org>",
        "Name\r\nBcc: x@example.org <a@example.org>",
        "a@example.org\nBcc: x@example.org",
        std::string("a@example.org\0", 14),
        "\xff\xfe <a@example.org>",
        "Bell\x07 <a@example.org>",
        "Jörg@example.org",
        std::string(65, 'l') + "@example.org",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        Result<Address> a = ParseAddress(c);
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().Is(ErrInvalidMessage));
    }
}

TEST(Address, FormatsNamesSafely) {
    struct Case {
        Address in;
        std::string out;
    };
    std::vector<Case> cases = {
        {{"", "a@example.org"}, "a@example.org"},
        {{"Zelkora Team", "a@example.org"}, "Zelkora Team <a@example.org>"},
        {{"Doe, Jane", "a@example.org"}, "\"Doe, Jane\" <a@example.org>"},
        {{"Say \"hi\" \\o/", "a@example.org"}, R"("Say \"hi\" \\o/" <a@example.org>)"},
        {{"Jürgen", "a@example.org"}, "=?UTF-8?Q?J=C3=BCrgen?= <a@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        Result<std::string> s = FormatAddress(c.in);
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(*s, c.out);
        // Rows with a plain ASCII name are read back, so quoting by FormatAddress and unquoting by
        // ParseAddress must agree: "Doe, Jane" gains its quotes and loses them again.
        if (!c.in.name.empty() && c.in.name.find("ü") == std::string::npos) {
            Result<Address> back = ParseAddress(*s);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->name, c.in.name);
        }
    }
    // An Address can be filled in by hand without passing through ParseAddress, so FormatAddress
    // has to refuse line breaks in both fields itself.
    EXPECT_FALSE(FormatAddress({"Evil\r\nBcc: x@y.org", "a@example.org"}));
    EXPECT_FALSE(FormatAddress({"", "a@example.org>\r\nBcc: x@y.org"}));
}

TEST(Date, FormatsRfc5322) {
    struct Case {
        std::string rfc3339, out;
    };
    // The day has no leading zero, and fractions are cut, not rounded: 55.999 stays 55. Weekday
    // and date follow the time's own offset; the last row is already 1 March in UTC but must print
    // as Thursday, 29 February.
    std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"2026-12-20T07:33:55.999+01:00", "Sun, 20 Dec 2026 07:33:55 +0100"},
        {"2024-02-29T23:59:59-05:30", "Thu, 29 Feb 2024 23:59:59 -0530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        Result<Time> t = Time::ParseRFC3339(c.rfc3339);
        ASSERT_TRUE(t);
        EXPECT_EQ(FormatDate(*t), c.out);
    }
}

// A valid message with date and message_id left unset, so BuildMessage supplies them. The "ö" in
// both bodies makes the quoted-printable encoding visible.
Message sample() {
    Message m;
    m.from = "Zelkora <noreply@zelkora.example>";
    m.to = {"Anna Berger <anna@example.org>"};
    m.subject = "Willkommen bei Zelkora!";
    m.text_body = "Hallo,\nschön, dass du da bist.\n";
    m.html_body = "<p>Hallo,</p>\n<p>schön, dass du da bist.</p>\n";
    return m;
}

TEST(BuildMessage, WritesHeadersAndTwoQuotedPrintableParts) {
    Message m = sample();
    m.to.push_back("second@example.org");
    // Long enough that To and its encoded name must fold.
    m.to.push_back("Maximilian Österreicher-Großglockner <maximilian.oesterreicher@example.org>");
    m.date = Time::ParseRFC3339("2026-12-20T06:30:00Z").value();
    Result<std::string> built = BuildMessage(m);
    ASSERT_TRUE(built) << built.error().Message();
    const std::string& text = *built;

    // Without any line break the right side wraps from npos to 0 and the check fails, so the loop
    // below cannot pass for lack of input.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
        ASSERT_EQ(text[at - 1], '\r') << "bare LF at " << at;
    }
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Line lengths are measured before unfolding, which joins the folded lines again.
    for (const std::string& line : splitCrlf(text.substr(0, end))) EXPECT_LE(line.size(), 78u);
    std::string unfolded = text.substr(0, end);
    // Erases the CRLF and keeps the blank after it, so a folded recipient list reads "a, b" again.
    for (size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(at, 2);
    std::vector<std::string> headers = splitCrlf(unfolded);
    std::vector<std::string> want_starts = {
        "From: Zelkora <noreply@zelkora.example>",
        "To: Anna Berger <anna@example.org>, second@example.org",
        "Subject: Willkommen bei Zelkora!",
        "Date: Sun, 20 Dec 2026 06:30:00 +0000",
        "Message-ID: <",
        "MIME-Version: 1.0",
        "Content-Type: multipart/alternative; boundary=\"=_",
    };
    // The counts must match before the loop and the fixed indexes 4 and 6 below may be used.
    ASSERT_EQ(headers.size(), want_starts.size());
    // Prefixes are compared because the recipient list goes on, and the message id and boundary
    // are made up during the build.
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_TRUE(headers[i].starts_with(want_starts[i])) << headers[i];
    }
    // The made-up id takes the sender's domain; the recipients here use another one.
    EXPECT_TRUE(headers[4].ends_with("@zelkora.example>")) << headers[4];

    // Takes what follows the opening quote, then drops the closing one. The value starts with
    // "=_", which quoted-printable text cannot contain, as '=' there is followed by hex digits or
    // a line break.
    std::string boundary = headers[6].substr(headers[6].find('"') + 1);
    boundary.pop_back();
    std::string part_head = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // Plain text comes before HTML, since multipart/alternative lists the preferred form last. The
    // CRLF before a boundary belongs to the delimiter, so it follows the body's own final CRLF and
    // an empty line appears.
    std::string want_body =
        "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\n" + part_head +
        "Hallo,\r\nsch=C3=B6n, dass du da bist.\r\n\r\n--" + boundary +
        "\r\nContent-Type: text/html; charset=UTF-8\r\n" + part_head +
        "<p>Hallo,</p>\r\n<p>sch=C3=B6n, dass du da bist.</p>\r\n\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(text.substr(end + 4), want_body);
}

TEST(BuildMessage, WithoutHtmlIsOnePlainPart) {
    Message m = sample();
    m.html_body.clear();
    m.message_id = "<fixed@zelkora.example>";
    Result<std::string> built = BuildMessage(m);
    ASSERT_TRUE(built);
    EXPECT_NE(built->find("\r\nMessage-ID: <fixed@zelkora.example>\r\n"), std::string::npos);
    // The match at the very end shows that no closing boundary follows the single part.
    EXPECT_TRUE(
        built->ends_with("Content-Type: text/plain; charset=UTF-8\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                         "Hallo,\r\nsch=C3=B6n, dass du da bist.\r\n"));
}

TEST(BuildMessage, AddedHeadersFollowTheMessageID) {
    Message m = sample();
    m.message_id = "<fixed@zelkora.example>";
    m.headers = {{"List-Unsubscribe", "<https://zelkora.example/unsubscribe?token=ABC>"},
                 {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}};
    Result<std::string> built = BuildMessage(m);
    ASSERT_TRUE(built) << built.error().Message();
    // One unbroken string is searched for, which proves that the added fields keep their given
    // order and stand directly between Message-ID and MIME-Version.
    EXPECT_NE(built->find("\r\nMessage-ID: <fixed@zelkora.example>\r\n"
                          "List-Unsubscribe: <https://zelkora.example/unsubscribe?token=ABC>\r\n"
                          "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                          "MIME-Version: 1.0\r\n"),
              std::string::npos)
        << *built;
}

TEST(BuildMessage, NoValueCanInjectAHeader) {
    struct Case {
        const char* name;
        void (*change)(Message&);
    };
    // "\xc3" is a lead byte with nothing after it, and "\xed\xa0\x80" would be the surrogate
    // U+D800, which UTF-8 does not allow. The NUL row gives its length of 8 so that the text after
    // the NUL is kept.
    std::vector<Case> cases = {
        {"CRLF in subject", [](Message& m) { m.subject = "Hi\r\nBcc: victim@example.org"; }},
        {"LF in subject", [](Message& m) { m.subject = "Hi\nBcc: victim@example.org"; }},
        {"CR in subject", [](Message& m) { m.subject = "Hi\rBcc: victim@example.org"; }},
        {"NUL in subject", [](Message& m) { m.subject = std::string("Hi\0there", 8); }},
        {"line break in sender",
         [](Message& m) { m.from = "Team\r\nBcc: victim@example.org <noreply@zelkora.example>"; }},
        {"line break in recipient",
         [](Message& m) { m.to = {"anna@example.org\r\nBcc: victim@example.org"}; }},
        {"line break in a later recipient",
         [](Message& m) { m.to.push_back("Eve\n <eve@example.org>"); }},
        {"line break in message id", [](Message& m) { m.message_id = "<a@b>\r\nBcc: v@x.org"; }},
        {"message id without brackets", [](Message& m) { m.message_id = "a@b"; }},
        {"no recipient", [](Message& m) { m.to.clear(); }},
        {"subject not UTF-8", [](Message& m) { m.subject = "\xc3"; }},
        {"body not UTF-8", [](Message& m) { m.text_body = "\xed\xa0\x80"; }},
        {"line break in an added header",
         [](Message& m) {
             m.headers = {{"List-Unsubscribe", "<https://a.b/>\r\nBcc: v@x.org"}};
         }},
        {"colon in an added header's name",
         [](Message& m) {
             // A name is written in front of its colon, so a colon or line break inside it could
             // form a header of its own.
             m.headers = {{"Bcc: v@x.org\r\nX", "1"}};
         }},
        {"empty added header name",
         [](Message& m) {
             m.headers = {{"", "1"}};
         }},
        {"non-ASCII added header",
         [](Message& m) {
             // The value is valid UTF-8, yet added headers are not encoded for the caller and must
             // be ASCII already.
             m.headers = {{"X-Tag", "sch\xc3\xb6n"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample for each row keeps changes from piling up, so a refusal comes from that
        // row's change alone.
        Message m = sample();
        c.change(m);
        Result<std::string> built = BuildMessage(m);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().Is(ErrInvalidMessage)) << built.error().Message();
    }
}

}  // namespace
}  // namespace platform::smtp
