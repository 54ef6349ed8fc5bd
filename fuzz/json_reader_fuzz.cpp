// fuzz-libs: platform_json platform_base
// Decodes arbitrary bytes into a record and checks that whatever decodes
// survives a write and a second read unchanged, and that nothing deeper than
// the nesting limit is read (the parser recurses per level).
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/view.hpp"

namespace {

namespace json = platform::json;

// Rank is written in every record, while label and weight carry kOmitEmpty, so the round trip must
// also work on text where those two keys are absent.
struct Part {
    std::string Label;
    int32_t Rank = 0;
    std::optional<double> Weight;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("label", &Part::Label, json::kOmitEmpty),
                               json::Field("rank", &Part::Rank),
                               json::Field("weight", &Part::Weight, json::kOmitEmpty));
    }
};

struct Doc {
    int64_t ID = 0;
    uint16_t Small = 0;
    bool Flag = false;
    std::string Title;
    std::optional<std::string> Alt;
    std::vector<Part> Parts;
    std::optional<std::vector<int64_t>> Numbers;
    json::Bytes Nonce;
    platform::Time Created;
    Part Main;
    std::map<std::string, std::string> Tags;
    boost::json::value Extra;
    static constexpr auto JsonFields() {
        return std::make_tuple(
            json::Field("id", &Doc::ID), json::Field("small", &Doc::Small),
            json::Field("flag", &Doc::Flag), json::Field("title", &Doc::Title),
            json::Field("alt", &Doc::Alt), json::Field("parts", &Doc::Parts),
            json::Field("numbers", &Doc::Numbers), json::Field("nonce", &Doc::Nonce),
            json::Field("created", &Doc::Created), json::Field("main", &Doc::Main),
            json::Field("tags", &Doc::Tags, json::kOmitEmpty), json::Field("extra", &Doc::Extra));
    }
};

// A trap kills the process even in builds where assert is compiled out, which is how the fuzzer
// learns that an input broke a rule.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The deepest nesting of arrays and objects in valid JSON text.
size_t depthOf(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            in_string = c != '"';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    json::DecodeOptions options;
    options.ignore_unknown_fields = size % 2 == 1;
    Doc doc;
    auto used = json::Decode(input, doc, options);
    if (!used) {
        check(used.error().Message().size() > 0);
        return 0;
    }
    check(*used <= size);
    check(depthOf(input.substr(0, *used)) <= json::kMaxDepth);
    check(json::Document::Parse(std::string(input)).ok());
    const json::Indent indent = size % 3 == 0 ? json::Indent::kTabs : json::Indent::kCompact;
    auto first = json::Encode(doc, indent);
    check(first.ok());
    Doc again;
    auto reread = json::Decode(*first, again);
    check(reread.ok() && *reread == first->size());
    auto second = json::Encode(again, indent);
    check(second.ok());
    // A DOM number may settle on its form after one round ("-0" reads back as
    // the integer 0); from the second write on the text must be a fixed point.
    Doc third;
    check(json::Decode(*second, third).ok());
    auto third_text = json::Encode(third, indent);
    check(third_text.ok() && *third_text == *second);
    return 0;
}
