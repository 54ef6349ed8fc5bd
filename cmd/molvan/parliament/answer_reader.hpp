#pragma once
// The filter answers read off the loop with simdjson. An answer of the usual
// shape is read from simdjson's tape; anything else (not JSON to simdjson, an
// unexpected shape, a number whose text would be shown) goes to the platform
// reader, so that both give the same records and the same errors.
#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvan/parliament/parliament.hpp"
#include "platform/base/error.hpp"

namespace parliament {

// One answer at a time: its body as it arrives, then its records. The body
// and the parser keep their memory for the next answer (an 11.6 MB person
// list costs as much again in fresh pages as in parsing).
class AnswerReader {
  public:
    // Where the body goes; Reserve leaves room for the parser's padding.
    void Reserve(size_t bytes);
    void Append(std::string_view piece) { body_.append(piece); }
    [[nodiscard]] std::string_view Body() const { return body_; }

    // What MembersOf and DocumentsOf give over ReadFilterResponse(Body()).
    platform::Result<std::vector<Member>> Members(std::string_view period);
    platform::Result<Documents> Docs();

    // A reader from the few kept between answers, or a new one; Give keeps
    // it (cleared) when fewer than kKept wait.
    static std::unique_ptr<AnswerReader> Take();
    static void Give(std::unique_ptr<AnswerReader> reader);
    static constexpr size_t kKept = 2;

  private:
    // The root object's parts; false for any other shape.
    struct Parts;
    bool parse(Parts& parts);

    std::string body_;
    simdjson::dom::parser parser_;
};

}  // namespace parliament
