#pragma once
// The filter answers read with simdjson, the rows while the answer still
// arrives. An answer of the usual shape is read from simdjson's tape; anything
// else (not JSON to simdjson, an unexpected shape, a number whose text would
// be shown) goes to the platform reader, so that both give the same records
// and the same errors.
#include <simdjson.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvan/parliament/parliament.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fdwait.hpp"

namespace parliament {

// One answer: its body as it arrives, then its records. Once the rows' list
// has opened, every part of about `part_bytes` of whole rows is read on the
// blocking pool while later bytes arrive (inline where there is no pool), so
// that little is left to read after the last byte. The body keeps its memory
// for the next answer (an 11.6 MB person list costs as much again in fresh
// pages as in parsing).
class AnswerReader {
  public:
    enum class Kind { kMembers, kDocuments };
    static constexpr size_t kPartBytes = 128 << 10;

    // A reader of `kind` (members of `period`), from the few kept between
    // answers or a new one; Give keeps it when fewer than kKept wait.
    static std::unique_ptr<AnswerReader> Take(Kind kind, std::string_view period = {},
                                              size_t part_bytes = kPartBytes);
    static void Give(std::unique_ptr<AnswerReader> reader);
    static constexpr size_t kKept = 2;

    AnswerReader() = default;
    ~AnswerReader();  // waits for the parts still being read
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Where the body goes; Reserve leaves room for the parser's padding.
    void Reserve(size_t bytes);
    void Append(std::string_view piece);
    [[nodiscard]] std::string_view Body() const { return body_; }

    // Returns once the parts started while the answer arrived are read: a
    // coroutine is parked meanwhile, not its thread.
    void AwaitParts();

    // After AwaitParts: what MembersOf and DocumentsOf give over
    // ReadFilterResponse(Body()), by the reader's kind.
    platform::Result<std::vector<Member>> Members();
    platform::Result<Documents> Docs();

  private:
    // Some rows of the list, read apart: [begin, end) of the body.
    struct Part {
        AnswerReader* owner;
        std::string_view text;
        size_t begin;
        bool ok = false;
        std::vector<Member> members;
        std::vector<Document> docs;
    };

    void reset(Kind kind, std::string_view period, size_t part_bytes);
    void findRows();
    void cutPart();
    void readPart(Part& part) const;
    static void runPart(void* part);
    // Reads rows from the rows' list into the part's records.
    bool readRows(simdjson::dom::array rows, Part& into) const;
    // The records with the platform reader's, or nothing when it must tell.
    bool finish(Part& out);

    Kind kind_ = Kind::kMembers;
    std::string period_;
    size_t part_bytes_ = kPartBytes;
    std::string body_;
    std::vector<std::string> retired_;  // earlier buffers of the body, read by parts
    size_t searched_ = 0;               // bytes searched for the rows' list
    size_t list_ = 0;                   // where the rows' list opens, 0 until found
    size_t next_ = 0;                   // where the next part begins
    size_t scanned_ = 0;                // bytes searched for a row's end after next_
    bool streaming_ = true;
    std::vector<size_t> cols_;  // the kind's columns, by the header before the rows
    int64_t count_ = 0;         // the answer's count of rows
    std::deque<Part> parts_;

    std::mutex mu_;  // guards running_ and waiter_
    size_t running_ = 0;
    platform::Parking* waiter_ = nullptr;
};

}  // namespace parliament
