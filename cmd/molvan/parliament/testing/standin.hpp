#pragma once
// Test support: the saved answers and the stand-in service that scripts/test
// starts (MOLVAN_TEST_PARLIAMENT_URL). A test works under a key of its own: a
// client at StandInURL() + "/k/" + key meets the answers set for that key.
#include <string>
#include <string_view>
#include <vector>

namespace parliament::testing {

// The stand-in's address, empty when it was not started.
std::string StandInURL();
// A key no other test process or test uses.
std::string FreshKey(std::string_view what);

struct Answer {
    int status = 200;
    std::string body;
    std::string file;  // a saved answer instead of `body`
    std::string content_type = "application/json; charset=utf-8";
    double delay_seconds = 0;
};
// Route: "filter-101", "filter-409", "detail" (every detail page) or "*".
void SetAnswer(const std::string& key, const std::string& route, const Answer& answer);

struct Received {
    std::string method, path, query, peer, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of the header (names without regard to case), "" when absent.
    [[nodiscard]] std::string Header(std::string_view name) const;
};
std::vector<Received> Requests(const std::string& key);

// A file of tests/data/parliament.
std::string ReadFile(const std::string& name);
// The saved document list with its rows repeated (numbers made unique) until
// the answer holds at least `bytes` bytes.
std::string ScaledDocumentList(size_t bytes);
// A loopback port where nothing listens.
int ClosedPort();

}  // namespace parliament::testing
