#include "cmd/molvan/parliament/parliament.hpp"
#include "cmd/molvan/parliament/transport.hpp"
#include "platform/prom/prom.hpp"

namespace parliament {

using platform::Result;

namespace {

// Keeps a caller's path a path: bytes that would start a query or fragment,
// or that a URL may not hold, are percent-encoded.
std::string escapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// Tokenises the answer while it arrives.
class JsonBody final : public Transport::BodySink {
  public:
    void Reserve(size_t bytes) override { reader_.Reserve(bytes); }
    void Append(std::string_view piece) override { reader_.Append(piece); }
    void Status(long code) override { status_ = code; }
    [[nodiscard]] long status() const { return status_; }
    // The start of the answer, enough for error texts; then the document.
    [[nodiscard]] std::string Head() const { return std::string(reader_.Text().substr(0, 201)); }
    platform::Result<platform::json::Document> Finish() { return reader_.Finish(); }

  private:
    platform::json::DocumentReader reader_;
    long status_ = 0;
};

}  // namespace

Client::Client(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), http_(std::make_shared<Transport>(base_ + "/", timeout)) {}

Client NewClient(std::string base) {
    while (base.ends_with('/')) base.pop_back();
    return Client(std::move(base));
}

static const platform::Error kNoService("parliament: client has no service address");

Result<FilterResponse> Client::post(const std::string& address, std::string body) const {
    if (!http_) return kNoService;
    static auto& fetches = platform::prom::Default().CounterFamily(
        "molvan_parlament_fetches_total", "Requests to the Parliament's service, by result",
        {"result"});
    static auto& ok = fetches.With({"ok"});
    static auto& failed = fetches.With({"error"});
    JsonBody answer;
    if (auto sent = http_->Post(address, body, answer); !sent) {
        failed.Add();
        return sent.error();
    }
    std::string head = answer.Head();
    auto read = FilterResponseOf(answer.Finish(), head);
    (read ? ok : failed).Add();
    return read;
}

Result<FilterResponse> Client::postDataset(int64_t id, std::string body) const {
    return post(base_ + "/Filter/api/filter/data/" + std::to_string(id) + "?js=eval&showAll=true",
                std::move(body));
}

Result<Documents> Client::ListDocuments(const DocumentFilter& filter) const {
    auto answer = postDataset(101, FilterBody(filter));
    if (!answer) return answer.error();
    return DocumentsOf(*answer);
}

Result<std::vector<Member>> Client::ListNRMembers(std::string_view period) const {
    auto answer = postDataset(409, "{}");
    if (!answer) return answer.error();
    return MembersOf(*answer, period);
}

Result<Detail> Client::GetDetail(std::string_view path) const {
    if (!http_) return kNoService;
    JsonBody answer;
    if (auto sent = http_->Get(base_ + escapePath(path) + "?json=TRUE", answer); !sent) {
        return sent.error();
    }
    // The service's page for an unknown item: an item without a vote, not a fault.
    if (answer.status() == 404) return DetailOf(platform::json::Document::Parse("null"));
    return DetailOf(answer.Finish());
}

Result<std::optional<DocumentVoteDetail>> Client::GetDocumentVote(std::string_view path) const {
    auto page = GetDetail(path);
    if (!page) return page.error();
    return DocumentVoteOf(*page);
}

}  // namespace parliament
