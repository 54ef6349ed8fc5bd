#include "internal/validator/validator.hpp"

#include <boost/regex.hpp>

#include "internal/validator/text.hpp"

namespace validator {

struct Regex::Impl {
    boost::regex rx;
};

Regex::Regex(std::string_view pattern)
    : pattern_(pattern),
      impl_(std::make_shared<const Impl>(Impl{boost::regex(pattern_.begin(), pattern_.end())})) {}

const Regex EmailRX(
    R"(^[a-zA-Z0-9.!#$%&'*+\/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");

void Validator::AddError(std::string_view key, std::string_view message) {
    // The first message recorded for a key wins.
    if (Errors.find(key) == Errors.end()) Errors.emplace(key, message);
}

void Validator::CheckText(std::string_view key, std::string_view value) {
    if (std::string_view fault = TextFault(value); !fault.empty()) AddError(key, fault);
}

bool Matches(std::string_view value, const Regex& rx) {
    try {
        // match_single_line: "^" and "$" mean the ends of the text, not of a line.
        return boost::regex_search(value.begin(), value.end(), rx.impl_->rx,
                                   boost::match_single_line);
    } catch (const std::runtime_error&) {
        // Boost gives up on inputs whose backtracking exceeds its limits (for
        // example hundreds of thousands of labels); such a value is no match.
        return false;
    }
}

}  // namespace validator
