// Field checks, paging arithmetic, tokens and passwords: everything of the
// data store that needs no database.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/crypto/crypto.hpp"
#include "internal/data/models.hpp"
#include "platform/json/encode.hpp"

namespace {

using validator::Validator;

// The messages recorded for one input, as "key: message" lines.
std::string messages(const Validator& v) {
    // The expected texts in the tables below list keys alphabetically, such as description before
    // title, so comparisons rely on Errors being walked in key order, not in the order the checks
    // ran.
    std::string out;
    for (const auto& [key, message] : v.Errors) out += key + ": " + message + "\n";
    return out;
}

TEST(Filters, Validate) {
    const std::vector<std::string> safelist = {"id", "title", "-id", "-title"};
    struct Case {
        int64_t page, page_size;
        std::string sort;
        std::string want;
    };
    // The rows sit on both sides of each limit: page runs from 1 to 10,000,000 and page_size from
    // 1 to 100, both ends included. Sort must equal a safelist entry exactly, so "ID" fails where
    // "id" passes. The last row breaks all three rules and expects three messages, so one failed
    // check must not stop the others.
    const std::vector<Case> cases = {
        {1, 20, "id", ""},
        {10'000'000, 100, "-title", ""},
        {0, 20, "id", "page: must be greater than zero\n"},
        {-5, 20, "id", "page: must be greater than zero\n"},
        {10'000'001, 20, "id", "page: must be a maximum of 10 million\n"},
        {1, 0, "id", "page_size: must be greater than zero\n"},
        {1, 101, "id", "page_size: must be a maximum of 100\n"},
        {1, 20, "name", "sort: invalid sort value\n"},
        {1, 20, "ID", "sort: invalid sort value\n"},
        {0, 0, "",
         "page: must be greater than zero\npage_size: must be greater than zero\n"
         "sort: invalid sort value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.page_size) + "/" + c.sort);
        Validator v;
        // The braces fill Filters by position: page, page size, sort value, safelist. Reordering
        // those members would swap the two numbers without a compile error.
        data::ValidateFilters(v, {c.page, c.page_size, c.sort, safelist});
        EXPECT_EQ(messages(v), c.want);
    }
}

TEST(Filters, SortColumnDirectionLimitOffset) {
    // A leading minus in the sort value selects descending order and is stripped from the column
    // name. The offset counts the rows of the pages before this one: (3 - 1) * 20 = 40.
    data::Filters f{3, 20, "-title", {"id", "title", "-id", "-title"}};
    EXPECT_EQ(f.sortColumn(), "title");
    EXPECT_EQ(f.sortDirection(), "DESC");
    EXPECT_EQ(f.limit(), 20);
    EXPECT_EQ(f.offset(), 40);
    f.Sort = "id";
    EXPECT_EQ(f.sortColumn(), "id");
    EXPECT_EQ(f.sortDirection(), "ASC");

    // A sort value outside the safelist makes sortColumn throw instead of returning the text as a
    // column name. This holds even though ValidateFilters was not run first, so the two checks are
    // independent.
    f.Sort = "title; DROP TABLE users";
    try {
        (void)f.sortColumn();
        // Reached only if sortColumn returns normally; without it a lost exception would let the
        // test pass unnoticed.
        ADD_FAILURE() << "no fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "unsafe sort parameter: title; DROP TABLE users");
    }
}

TEST(Filters, CalculateMetadata) {
    // With no records the result is a default Metadata, and the requested page 3 and size 20 are
    // dropped.
    EXPECT_EQ(data::calculateMetadata(0, 3, 20), data::Metadata{});
    // The arguments are total, page and page size; the result holds current page, page size, first
    // page, last page and total. The last page is rounded up: 21 records at 20 a page need 2
    // pages, while exactly 20 need 1. The extra parentheses keep the macro from splitting the
    // braced list at its commas.
    EXPECT_EQ(data::calculateMetadata(21, 1, 20), (data::Metadata{1, 20, 1, 2, 21}));
    EXPECT_EQ(data::calculateMetadata(20, 1, 20), (data::Metadata{1, 20, 1, 1, 20}));
    // A page past the end is reported as asked: current page 7 stays 7 although the last page is
    // 1.
    EXPECT_EQ(data::calculateMetadata(1, 7, 100), (data::Metadata{7, 100, 1, 1, 1}));
}

TEST(FieldChecks, UsersPasswordsTokens) {
    struct Case {
        std::string name;
        std::function<void(Validator&)> check;
        std::string want;
    };
    // Builds an identity that passes unless the caller picks a bad provider or password. The
    // one-byte hash is there because ValidateUserIdentity throws when the hash is empty, which
    // would hide the messages under test.
    auto identity = [](int64_t provider, std::optional<std::string> plain) {
        data::UserIdentity id;
        id.ProviderID = provider;
        id.Password.plaintext = std::move(plain);
        id.Password.hash = {'x'};
        return id;
    };
    // Passwords may have 8 to 72 bytes and tokens exactly 26, so each limit is tried on both
    // sides. Empty input expects only "must be provided", not a length message as well. An
    // identity with no plaintext passes, since the password rules apply only when a plaintext is
    // present.
    const std::vector<Case> cases = {
        {"email ok", [](Validator& v) { data::ValidateEmail(v, "a@b.at"); }, ""},
        {"email empty", [](Validator& v) { data::ValidateEmail(v, ""); },
         "email: must be provided\n"},
        {"email bad", [](Validator& v) { data::ValidateEmail(v, "a@-b.at"); },
         "email: must be a valid email address\n"},
        {"user checks only email",
         [](Validator& v) {
             data::User u;
             // All other fields stay at their defaults, yet only the email message is expected, so
             // ValidateUser must not report them.
             u.Email = "nope";
             data::ValidateUser(v, u);
         },
         "email: must be a valid email address\n"},
        {"password 8", [](Validator& v) { data::ValidatePasswordPlaintext(v, "12345678"); }, ""},
        {"password 72",
         [](Validator& v) { data::ValidatePasswordPlaintext(v, std::string(72, 'p')); }, ""},
        {"password 7", [](Validator& v) { data::ValidatePasswordPlaintext(v, "1234567"); },
         "password: must be at least 8 bytes long\n"},
        {"password 73",
         [](Validator& v) { data::ValidatePasswordPlaintext(v, std::string(73, 'p')); },
         "password: must not be more than 72 bytes long\n"},
        {"password bytes not characters",  // four characters, eight bytes
         [](Validator& v) {
             // Each letter takes two bytes in UTF-8. Counting characters would give 4 and fail the
             // minimum of 8; counting bytes gives 8 and passes.
             data::ValidatePasswordPlaintext(v, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f");
         },
         ""},
        {"password empty", [](Validator& v) { data::ValidatePasswordPlaintext(v, ""); },
         "password: must be provided\n"},
        {"identity ok",
         [&](Validator& v) { data::ValidateUserIdentity(v, identity(1, "pa55word")); }, ""},
        {"identity provider 2 and short password",
         [&](Validator& v) { data::ValidateUserIdentity(v, identity(2, "short")); },
         "password: must be at least 8 bytes long\nprovider_id: must be 1\n"},
        {"identity without plaintext",
         [&](Validator& v) { data::ValidateUserIdentity(v, identity(1, std::nullopt)); }, ""},
        {"token 26", [](Validator& v) { data::ValidateTokenPlaintext(v, std::string(26, 'A')); },
         ""},
        {"token 25", [](Validator& v) { data::ValidateTokenPlaintext(v, std::string(25, 'A')); },
         "token: must be 26 bytes long\n"},
        {"token 27", [](Validator& v) { data::ValidateTokenPlaintext(v, std::string(27, 'A')); },
         "token: must be 26 bytes long\n"},
        {"token empty", [](Validator& v) { data::ValidateTokenPlaintext(v, ""); },
         "token: must be provided\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Validator v;
        c.check(v);
        EXPECT_EQ(messages(v), c.want);
    }

    // An empty hash is treated as a programming error, not as bad input: it raises logic_error
    // instead of adding a message. Provider and plaintext are valid here, so the hash alone causes
    // the throw.
    Validator v;
    auto no_hash = identity(1, "pa55word");
    no_hash.Password.hash.clear();
    EXPECT_THROW(data::ValidateUserIdentity(v, no_hash), std::logic_error);
}

TEST(FieldChecks, IssuesAndOptions) {
    struct Case {
        size_t title, description;
        std::string want;
    };
    // Title and description each allow 500 bytes and must not be empty. The two "too long"
    // messages are worded differently, and the comparison is exact, so both wordings must be kept.
    const std::vector<Case> cases = {
        {500, 500, ""},
        {501, 500, "title: must not be more than 500 bytes long\n"},
        {500, 501, "description: must not be greater than 500 bytes long\n"},
        {0, 0, "description: must be provided\ntitle: must be provided\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.title) + "/" + std::to_string(c.description));
        data::Issue issue;
        // Only the two texts are filled in; the other issue fields keep their defaults and must
        // not produce messages.
        issue.Title = std::string(c.title, 't');
        issue.Description = std::string(c.description, 'd');
        Validator v;
        data::ValidateIssue(v, issue);
        EXPECT_EQ(messages(v), c.want);
    }
    Validator v;
    // The key already holds a message when the empty label is checked. The first message for a key
    // stays and the later one is dropped, so the label error does not replace it.
    v.AddError("options", "must provide at least two options");
    data::ValidateOption(v, data::Option{});
    EXPECT_EQ(messages(v), "options: must provide at least two options\n");
    Validator w;
    data::Option yes;
    yes.Label = "Ja";
    // A filled label adds nothing, so the single message expected below comes from the empty
    // option that follows.
    data::ValidateOption(w, yes);
    data::ValidateOption(w, data::Option{});
    EXPECT_EQ(messages(w), "options: option labels must not be empty\n");
}

TEST(Tokens, Generate) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // The clock is read before and after the call, so the expiry can be checked against a
        // window without knowing the exact moment used inside generateToken.
        const auto before = platform::Time::Now();
        auto t = data::generateToken(7, 9, std::chrono::hours(24), data::ScopeAuthentication);
        ASSERT_TRUE(t) << t.error().Message();
        // 128 bits at 5 bits a character give 25.6, rounded up to 26 characters. That is the
        // length ValidateTokenPlaintext demands, so the two must change together.
        EXPECT_EQ(t->Plaintext.size(), 26u);
        EXPECT_EQ(t->Plaintext.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
                  std::string::npos);
        // 128 bits: the last character carries 3 data bits and two zero bits.
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        // 26 characters hold 130 bits, 2 more than needed, so the last index must be a multiple of
        // 4, such as A (0) or E (4). A character outside the alphabet fails too, because npos has
        // its low bits set.
        EXPECT_EQ(alphabet.find(t->Plaintext.back()) & 3, 0u) << t->Plaintext;
        // The stored hash covers the 26 characters of the text, not the 16 bytes they encode.
        const auto digest = crypto::SHA256(t->Plaintext);
        EXPECT_EQ(t->Hash, std::vector<uint8_t>(digest.begin(), digest.end()));
        EXPECT_EQ(t->UserID, 7);
        EXPECT_EQ(t->UserIdentityID, 9);
        EXPECT_EQ(t->Scope, "authentication");
        const auto after = platform::Time::Now();
        // Whole microseconds, as the database keeps them.
        EXPECT_EQ(t->Expiry.UnixNanos() % 1000, 0);
        // Cutting to whole microseconds can lose up to 999 nanoseconds, so the expiry may lie
        // slightly before the first clock reading plus 24 hours. The lower bound allows for that.
        EXPECT_GT(t->Expiry.utc,
                  before.utc + std::chrono::hours(24) - std::chrono::microseconds(1));
        // No slack is given upwards: cutting only moves a time back, so an expiry rounded up could
        // fail here.
        EXPECT_LE(t->Expiry.utc, after.utc + std::chrono::hours(24));
        seen.insert(t->Plaintext);
    }
    // A set drops duplicates, so 50 entries mean that no two tokens were equal.
    EXPECT_EQ(seen.size(), 50u);
}

// Each Set costs one bcrypt at cost 12: keep them few.
TEST(Password, SetAndMatches) {
    data::PasswordHash p;
    // Set fills both hash and plaintext, and the rest of the test builds on this one hash to save
    // further bcrypt runs.
    ASSERT_TRUE(p.Set("correct horse"));
    const std::string hash(p.hash.begin(), p.hash.end());
    EXPECT_EQ(hash.size(), 60u);
    // The prefix names the bcrypt variant and the cost of 12, which is part of the stored text.
    EXPECT_EQ(hash.substr(0, 7), "$2a$12$");
    EXPECT_EQ(p.plaintext, "correct horse");

    struct Case {
        std::string text;
        bool match;
    };
    // The last text is the right password followed by a zero byte and an x. The explicit length 15
    // (13 + 1 + 1) keeps those bytes in the string; a comparison that stopped at the zero byte
    // would wrongly match.
    for (const auto& c : std::vector<Case>{{"correct horse", true},
                                           {"correct hors", false},
                                           {"Correct horse", false},
                                           {std::string("correct horse\0x", 15), false}}) {
        SCOPED_TRACE(c.text);
        auto m = p.Matches(c.text);
        // A wrong password is a successful result holding false, not an error, so the result is
        // checked before its value is read.
        ASSERT_TRUE(m) << m.error().Message();
        EXPECT_EQ(*m, c.match);
    }

    // bcrypt reads 72 bytes at most: refuse more rather than hash a prefix.
    data::PasswordHash q = p;
    EXPECT_FALSE(q.Set(std::string(73, 'x')));
    // A refused Set must leave the earlier hash and plaintext untouched.
    EXPECT_EQ(q.hash, p.hash);
    EXPECT_EQ(q.plaintext, p.plaintext);
    // The text is long enough at 13 bytes, so the refusal comes from the embedded zero byte, which
    // would end a C string after the first 8.
    EXPECT_FALSE(q.Set(std::string("12345678\0tail", 13)));

    data::PasswordHash broken;
    broken.hash = {'n', 'o', 't', ' ', 'a', ' ', 'h', 'a', 's', 'h'};
    auto m = broken.Matches("correct horse");
    // This tests the result itself, not the match value: a hash that cannot be read gives an
    // error, so callers can tell it from a wrong password.
    EXPECT_FALSE(m);
    const std::string md5 = "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/";  // another crypt scheme
    broken.hash.assign(md5.begin(), md5.end());
    EXPECT_FALSE(broken.Matches("anything"));
}

TEST(Records, AnonymousUserAndPermissions) {
    EXPECT_TRUE(data::AnonymousUser.IsAnonymous());
    // Being anonymous belongs to the one AnonymousUser object, not to its field values, so a copy
    // loses it. Code that passes this user on must use a reference or pointer.
    const data::User copy = data::AnonymousUser;
    EXPECT_FALSE(copy.IsAnonymous());
    EXPECT_FALSE(data::User{}.IsAnonymous());

    data::Permissions p;
    // A repeated entry does no harm, and lookups need the exact text including case.
    p.assign({"issues:read", "issues:read", "users:read"});
    EXPECT_TRUE(p.Include("issues:read"));
    EXPECT_FALSE(p.Include("Issues:read"));
    EXPECT_FALSE(p.Include("issues:write"));
}

// The JSON forms: keys in declared order, never-serialised fields absent,
// times in RFC 3339 with nanoseconds, bytes in padded base64.
TEST(Records, JSONForms) {
    // The second argument is the offset from UTC in seconds: 7200 turns 12:40:14 UTC into
    // 14:40:14+02:00. The other time has no offset and no fraction, so it is written with Z and
    // without decimals.
    const platform::Time t = platform::Time::FromUnixNanos(1778330414123456789, 7200);
    const platform::Time z = platform::Time::FromUnixNanos(1778330414000000000);
    const std::string ts = "\"2026-05-09T14:40:14.123456789+02:00\"";

    // Version is set to 9 on purpose: the user form leaves it out, while the identity, issue and
    // option forms include theirs.
    data::User u{.ID = 5,
                 .Email = "a@b.at",
                 .PhoneNumber = "+43",
                 .Country = "AT",
                 .Name = "A",
                 .AltName = std::nullopt,
                 .DateOfBirth = z,
                 .Address = "Ring <1>",
                 .Created = t,
                 .LastLogin = z,
                 .Activated = true,
                 .Version = 9};
    // The password gets real values so that the test would show either the plaintext or the hash
    // leaking into the JSON.
    data::UserIdentity id{.ID = 2,
                          .ProviderID = 1,
                          .UserID = 5,
                          .ProviderUserID = "a",
                          .Password = {.plaintext = "secret12", .hash = {'h'}},
                          .Version = 3};
    data::Token token{.Plaintext = "ABC",
                      .Hash = {1},
                      .UserID = 5,
                      .UserIdentityID = 2,
                      .Expiry = t,
                      .Scope = "authentication"};
    // N, E and PrivatePem are filled but must not appear in the expected text.
    data::Issue issue{.ID = 1,
                      .Title = "T",
                      .Description = "D",
                      .StartTime = z,
                      .EndTime = t,
                      .N = {1, 2},
                      .E = 65537,
                      .PrivatePem = {'p'},
                      .Created = z,
                      .Version = 4};
    data::Option option{.ID = 3, .IssueID = 1, .Label = "Ja", .Created = t, .Version = 1};
    data::BlindSign bs{.UserID = 5, .IssueID = 1, .Created = t};
    // The nonce bytes fb ff split into the 6-bit values 62, 63 and 60, giving "+/8=". This pins
    // the standard base64 alphabet, since the URL form would use - and _ instead.
    data::Vote vote{
        .ID = 8, .OptionID = 3, .Nonce = {0xfb, 0xff}, .Signature = {1, 2, 3, 4}, .Created = z};

    struct Case {
        std::string name;
        platform::Result<std::string> got;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"user", platform::json::Encode(u),
         R"({"id":5,"email":"a@b.at","phone_number":"+43","country":"AT","name":"A",)"
         R"("alt_name":null,"date_of_birth":"2026-05-09T12:40:14Z","address":"Ring \u003c1\u003e",)"
         R"("created":)" +
             ts + R"(,"last_login":"2026-05-09T12:40:14Z","activated":true})"},
        {"identity", platform::json::Encode(id),
         R"({"id":2,"provider_id":1,"user_id":5,"provider_user_id":"a","version":3})"},
        {"token", platform::json::Encode(token), R"({"token":"ABC","expiry":)" + ts + "}"},
        {"issue", platform::json::Encode(issue),
         R"({"id":1,"title":"T","description":"D","start_time":"2026-05-09T12:40:14Z",)"
         R"("end_time":)" +
             ts + R"(,"created":"2026-05-09T12:40:14Z","version":4})"},
        {"option", platform::json::Encode(option),
         R"({"id":3,"issue_id":1,"label":"Ja","created":)" + ts + R"(,"version":1})"},
        {"blind sign", platform::json::Encode(bs),
         R"({"user_id":5,"issue_id":1,"created":)" + ts + "}"},
        {"vote", platform::json::Encode(vote),
         R"({"id":8,"option_id":3,"nonce":"+/8=","signature":"AQIDBA==",)"
         R"("created":"2026-05-09T12:40:14Z"})"},
        {"empty metadata", platform::json::Encode(data::Metadata{}), "{}"},
        {"metadata", platform::json::Encode(data::calculateMetadata(21, 2, 20)),
         R"({"current_page":2,"page_size":20,"first_page":1,"last_page":2,"total_records":21})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.got) << c.got.error().Message();
        EXPECT_EQ(*c.got, c.want);
    }
}

}  // namespace
