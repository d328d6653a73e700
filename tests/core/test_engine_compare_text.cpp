// SPDX-License-Identifier: GPL-3.0-or-later
// The comparison written as text while it is formed must be, byte for byte,
// the JSON text of the comparison result, in every shape the result takes.
#include <functional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "support/engine_fixture.h"

using qm::Record;

namespace {

// One shape of comparison result: a label for the trace and a step that builds the source state,
// optionally setting the poll count at which the run is cancelled.
struct Case {
    const char *name;
    std::function<void(int &cancel_at)> setup;
};

}  // namespace

class CompareText : public qm::testing::EngineFixture {
protected:
    // What one streamed comparison produced: the text joined from every piece, how many pieces
    // arrived, and the record compare_text returned.
    struct Written {
        std::string text;
        int pieces = 0;
        Record returned;
    };
    Written streamed() {
        Written w;
        auto e = engine();
        // Each piece is appended in arrival order, so the joined text is only correct if pieces
        // come in sequence.
        w.returned = e.compare_text(set_id, source_id, [&](std::string_view piece) {
            w.text.append(piece);
            ++w.pieces;
        });
        return w;
    }
    void baseline() {
        auto e = engine();
        e.generate_baseline(set_id, source_id);
    }
};

TEST_F(CompareText, SameTextAsTheResultInEveryShape) {
    const std::vector<Case> cases = {
        {"all four buckets, odd names, several pieces",
         [this](int &) {
             // Enough files that the text leaves in more than one piece.
             for (int i = 0; i < 300; ++i) write_file("many/f" + std::to_string(i) + ".txt", "data");
             write_file("keep.txt", "same");
             write_file("grow.txt", "a");
             write_file("gone.txt", "bye");
             // Bytes that are not valid UTF-8, plus a quote and a backslash, so the JSON escaping
             // of names is checked.
             write_file("sub/\xff\xfe name \"q\"\\.bin", "bytes");
             baseline();
             write_file("grow.txt", "abc");
             std::filesystem::remove(source_root + "/gone.txt");
             write_file("new \xc3\xa9\ttab.txt", "new");
         }},
        {"empty source folder", [](int &) {}},
        {"every record missing",
         [this](int &) {
             write_file("a.txt");
             write_file("b/c.txt");
             baseline();
             std::filesystem::remove_all(source_root + "/b");
             std::filesystem::remove(source_root + "/a.txt");
         }},
        {"source folder gone",
         [this](int &) { std::filesystem::remove_all(source_root); }},
        {"cancelled during the scan",
         [this](int &cancel_at) {
             for (int i = 0; i < 20; ++i) write_file("f" + std::to_string(i), "x");
             baseline();
             write_file("f3", "changed");
             // The eighth cancellation poll stops the comparison, giving a result marked
             // cancelled.
             cancel_at = 8;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the fixture gives each case a fresh source and catalogue; clearing
        // cancel_when keeps the setup's baseline runs from being cancelled.
        TearDown();
        SetUp();
        cancel_when = nullptr;
        int cancel_at = 0;
        c.setup(cancel_at);

        clear_recorder();
        // A zero cancel_at never cancels. The condition stays set for the streamed run as well, so
        // both runs stop at the same poll.
        cancel_when = [&] { return cancel_at > 0 && cancel_polls >= cancel_at; };
        const Record result = engine().compare(set_id, source_id);
        const std::vector<std::string> plain_events = [&] {
            std::vector<std::string> names = event_names();
            clear_recorder();
            return names;
        }();

        const Written w = streamed();
        EXPECT_EQ(w.text, qm::to_json_text(result));
        // The streamed call returns only the result's errors and cancelled flag, not the full
        // record.
        EXPECT_EQ(w.returned, (Record{{"errors", result["errors"]}, {"cancelled", result["cancelled"]}}));
        // Streaming must record the same event names, in the same order, as the plain comparison.
        EXPECT_EQ(event_names(), plain_events);
        if (std::string(c.name).starts_with("all four")) {
            EXPECT_GT(w.pieces, 1);
        }
    }
}

TEST_F(CompareText, RequestErrorWritesNothing) {
    auto e = engine();
    std::string written;
    EXPECT_THROW(e.compare_text(set_id, source_id + 99, [&](std::string_view piece) { written.append(piece); }),
                 qm::RequestError);
    // An unknown source is refused before any piece is written.
    EXPECT_EQ(written, "");
}
