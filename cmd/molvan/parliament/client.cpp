#include "cmd/molvan/parliament/answer_reader.hpp"
#include "cmd/molvan/parliament/parliament.hpp"
#include "cmd/molvan/parliament/transport.hpp"
#include "platform/base/blocking.hpp"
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

// The answer into a reader, as it arrives.
class ReaderBody final : public Transport::BodySink {
  public:
    explicit ReaderBody(AnswerReader& reader) : reader_(reader) {}
    void Reserve(size_t bytes) override { reader_.Reserve(bytes); }
    void Append(std::string_view piece) override { reader_.Append(piece); }

  private:
    AnswerReader& reader_;
};

}  // namespace

Client::Client(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), http_(std::make_shared<Transport>(base_ + "/", timeout)) {}

Client NewClient(std::string base) {
    while (base.ends_with('/')) base.pop_back();
    return Client(std::move(base));
}

static const platform::Error kNoService("parliament: client has no service address");

namespace {

// Counts requests to the service by their outcome.
void counted(bool ok) {
    static auto& fetches = platform::prom::Default().CounterFamily(
        "molvan_parlament_fetches_total", "Requests to the Parliament's service, by result",
        {"result"});
    static auto& good = fetches.With({"ok"});
    static auto& failed = fetches.With({"error"});
    (ok ? good : failed).Add();
}

// Waits for the parts read while the answer arrived, then reads the records
// off the loop and keeps the reader for the next answer.
template <class Records>
Result<Records> readRecords(std::unique_ptr<AnswerReader> reader,
                            Result<Records> (AnswerReader::*read)()) {
    reader->AwaitParts();
    auto records = platform::RunBlocking([&] {
        auto out = ((*reader).*read)();
        AnswerReader::Give(std::move(reader));  // a reader not kept is freed there too
        return out;
    });
    counted(records.ok());
    return records;
}

}  // namespace

platform::Status Client::postDataset(int64_t id, std::string_view body,
                                     AnswerReader& reader) const {
    if (!http_) return kNoService;
    ReaderBody sink(reader);
    auto sent = http_->Post(
        base_ + "/Filter/api/filter/data/" + std::to_string(id) + "?js=eval&showAll=true", body,
        sink);
    if (!sent) counted(false);
    return sent;
}

// The answers are read off the loop, the rows while the answer arrives: the
// person list is 11.6 MB, and every other connection of the loop would wait.
Result<Documents> Client::ListDocuments(const DocumentFilter& filter) const {
    auto reader = AnswerReader::Take(AnswerReader::Kind::kDocuments);
    if (auto sent = postDataset(101, FilterBody(filter), *reader); !sent) return sent.error();
    return readRecords(std::move(reader), &AnswerReader::Docs);
}

Result<std::vector<Member>> Client::ListNRMembers(std::string_view period) const {
    auto reader = AnswerReader::Take(AnswerReader::Kind::kMembers, period);
    if (auto sent = postDataset(409, "{}", *reader); !sent) return sent.error();
    return readRecords(std::move(reader), &AnswerReader::Members);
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
