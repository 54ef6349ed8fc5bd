/*
 * Builds one small document twice, as an Object given to Encode and by hand through StreamWriter,
 * and compares the texts in tabbed and compact form.
 */
#include "platform/json/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

struct Row {
    int64_t ID = 0;
    Bytes Data;
    static constexpr auto JsonFields() {
        return std::make_tuple(Field("id", &Row::ID), Field("data", &Row::Data));
    }
};

// Drained at every step, the pieces still make what Encode makes at once.
TEST(StreamWriter, PiecesMakeTheEncodedDocument) {
    const std::vector<Row> rows{{1, {0xff}}, {2, {}}, {3, {1, 2, 3}}};
    for (Indent indent : {Indent::kTabs, Indent::kCompact}) {
        // Zero, one and three rows cover an empty array, a lone member without a separator, and
        // members with separators between them.
        for (size_t count : {size_t{0}, size_t{1}, rows.size()}) {
            const std::vector<Row> some(rows.begin(), rows.begin() + static_cast<long>(count));
            Object whole{{"head", Object{{"n", 7}}},
                         {"rows", Any::Ref(some)},
                         {"tail", nullptr},
                         {"empty", Object{}}};

            StreamWriter out(indent);
            std::string got;
            // Take returns a view of a buffer that the next Take reuses, so the text is copied at
            // once.
            auto drain = [&] { got.append(out.Take()); };
            out.Open('{');
            // Keys are streamed in alphabetical order, unlike the list above; the texts match only
            // if Encode orders them so.
            out.Key("empty");
            out.Open('{');
            out.Close();
            out.Key("head");
            out.Open('{');
            out.Key("n");
            out.Value(7);
            out.Close();
            drain();
            out.Key("rows");
            out.Open('[');
            for (const Row& r : some) {
                out.Value(r);
                drain();
            }
            out.Close();
            out.Key("tail");
            out.Value(nullptr);
            out.Close();
            drain();
            EXPECT_TRUE(out.Pending().empty());
            EXPECT_EQ(got, *Encode(whole, indent)) << count;
        }
    }
}

}  // namespace
}  // namespace platform::json
