#pragma once
// The mail that the SMTP test server stored: one JSON record a message in
// MOLVAN_TEST_SMTP_MAILDIR/new, as its tests read them back.
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tests/support/service.hpp"

namespace testsupport {

// Where the messages are stored.
inline std::filesystem::path MailDir() {
    return std::filesystem::path(Env("MOLVAN_TEST_SMTP_MAILDIR")) / "new";
}

// Every message stored so far; one still being written is passed over.
inline std::vector<boost::json::object> StoredMails() {
    std::vector<boost::json::object> out;
    const std::filesystem::path dir = MailDir();
    std::error_code ec;  // no folder yet: no mail
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        boost::json::error_code bad;
        boost::json::value v = boost::json::parse(text.str(), bad);
        if (!bad && v.is_object()) out.push_back(std::move(v.as_object()));
    }
    return out;
}

}  // namespace testsupport
