/*
 * Exercises the field checks on their own, without a request or a database: how errors are
 * recorded, list membership, the e-mail pattern, unanchored search and text faults. The tests
 * share no state. Those with many inputs run through a table and name the current input in a
 * trace, so a failure shows which row it came from.
 */
#include "internal/validator/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/validator/text.hpp"

namespace {

TEST(Validator, FirstMessagePerKeyWins) {
    auto v = validator::New();
    EXPECT_TRUE(v.Valid());
    // A check that holds leaves no entry behind, so Valid stays true.
    v.Check(true, "page", "never recorded");
    EXPECT_TRUE(v.Valid());
    v.AddError("page", "first");
    v.Check(false, "page", "second");
    v.Check(false, "sort", "other key");
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.Errors.size(), 2u);
    EXPECT_EQ(v.Errors.at("page"), "first");
    EXPECT_EQ(v.Errors.at("sort"), "other key");
}

TEST(Validator, InIsExactAndCaseSensitive) {
    // Holds both "id" and "-id", so the leading minus has to count in the comparison.
    const std::vector<std::string> list = {"id", "-id", "title"};
    EXPECT_TRUE(validator::In("-id", list));
    EXPECT_TRUE(validator::In("title", list));
    EXPECT_FALSE(validator::In("Title", list));
    EXPECT_FALSE(validator::In("titl", list));
    EXPECT_FALSE(validator::In("", list));
    EXPECT_FALSE(validator::In("id", std::vector<std::string>{}));
}

TEST(Validator, EmailPattern) {
    struct Case {
        std::string email;
        bool valid;
    };
    // The longest label the pattern takes: one character, up to 61 inner ones and a last one make
    // 63.
    const std::string label63(63, 'a');
    std::string many_labels = "x@";
    // Makes about 600,000 characters in 200,001 labels, enough to strain the matcher's
    // backtracking.
    for (int i = 0; i < 200000; ++i) many_labels += "ab.";
    many_labels += "at";
    const std::vector<Case> cases = {
        {"alice@example.com", true},
        {"alice@localhost", true},  // one label without a dot
        {"a.b+tag!#$%&'*/=?^_`{|}~-@ex-ample.co.at", true},
        {"x@" + label63 + ".com", true},
        {"x@" + label63 + "a.com", false},  // a label of 64 characters
        {"x@-example.com", false},
        {"x@example-.com", false},
        {"x@example.com.", false},
        {"x@example..com", false},
        {"@example.com", false},
        {"x@", false},
        {"x", false},
        {"", false},
        {"x y@example.com", false},
        {"j\xc3\xb6rg@example.com", false},
        {"x@exa_mple.com", false},
        // Anchors hold for the whole text, not for a line.
        {"bad\nx@example.com", false},
        {"x@example.com\n", false},
        {"x@example.com\nbad", false},
        {std::string(1 << 20, 'a') + "@example.com", true},
        {std::string(1 << 20, 'a'), false},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because two of the inputs are over a million long and would flood
        // the output.
        SCOPED_TRACE(c.email.substr(0, 80));
        EXPECT_EQ(validator::Matches(c.email, validator::EmailRX), c.valid);
    }
    // Far beyond any real address the matcher may give up, but it must return.
    (void)validator::Matches(many_labels, validator::EmailRX);
}

TEST(Validator, MatchesSearchesAnywhereWithoutAnchors) {
    const validator::Regex digits("[0-9]+");
    EXPECT_TRUE(validator::Matches("abc123def", digits));
    EXPECT_FALSE(validator::Matches("abcdef", digits));
}

TEST(Validator, TextFaultNamesWhatTheDatabaseCannotStore) {
    using namespace std::string_literals;
    // The s suffix keeps the length of a literal: "a\0b"s has three bytes, while a plain literal
    // would end at the NUL and the case would test "a".
    const struct {
        std::string value;
        std::string_view fault;
    } cases[] = {
        {"", {}},
        {"Grüße, 🗳️", {}},
        {"a\0b"s, validator::kMsgNul},
        {"\xff"s, validator::kMsgUTF8},
        {"\xc0\xaf"s, validator::kMsgUTF8},      // overlong "/"
        {"\xed\xa0\x80"s, validator::kMsgUTF8},  // surrogate
        {"\xe2\x82"s, validator::kMsgUTF8},      // cut short
        {"\xff\0"s, validator::kMsgNul},         // NUL is named first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(validator::TextFault(c.value), c.fault);
    }
}

}  // namespace
