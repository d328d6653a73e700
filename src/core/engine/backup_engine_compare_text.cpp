// SPDX-License-Identifier: GPL-3.0-or-later
// The comparison result written out as JSON text while it is formed: the
// text compare() would give, without the whole result as one Record (about
// 4 KiB per file as a Record, against a few hundred bytes compact).
#include <string>

#include "common/json_text.h"
#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"

namespace qm {

namespace {

// Pieces of about this size go to the writer.
constexpr std::size_t PIECE = 64 * 1024;

// JSON text holds no raw line break inside a string, so indenting every line
// nests a record's text one level deeper exactly as the writer would.
void append_indented(std::string &out, const std::string &text) {
    out.append("    ");
    for (char c : text) {
        out += c;
        if (c == '\n') out.append("    ");
    }
}

class BucketText {
public:
    BucketText(std::string &out, const std::function<void(std::string_view)> &write, const char *name)
        : out_(out), write_(write) {
        out_ += "  ";
        append_json_string(out_, name);
        out_ += ": [";
    }
    void add(const Record &item) {
        out_ += empty_ ? "\n" : ",\n";
        empty_ = false;
        append_indented(out_, to_json_text(item));
        if (out_.size() >= PIECE) {
            write_(out_);
            out_.clear();
        }
    }
    void close() { out_ += empty_ ? "],\n" : "\n  ],\n"; }

private:
    std::string &out_;
    const std::function<void(std::string_view)> &write_;
    bool empty_ = true;
};

}  // namespace

Record BackupEngine::compare_text(std::int64_t set_id, std::optional<std::int64_t> source_id,
                                  const std::function<void(std::string_view)> &write) {
    const std::string started_at = now_iso();
    engine::Comparison c;
    _compare_into(c, set_id, source_id);
    _recorded(set_id, OperationKind::compare, started_at, c.summary());

    std::string out = "{\n";
    static const char *const names[] = {"new", "modified", "unchanged"};
    for (int b = 0; b < 3; ++b) {
        BucketText bucket(out, write, names[b]);
        for (const engine::Entry &e : c.entries)
            if (static_cast<int>(e.bucket) == b) bucket.add(c.entry_record(e));
        bucket.close();
    }
    {
        BucketText missing(out, write, "missing");
        // As in compare(): a cancelled comparison reports nothing missing.
        if (!c.cancelled)
            for (std::uint32_t i = 0; i < c.records.size(); ++i)
                if (!c.records[i].seen) missing.add(c.missing_record(i));
        missing.close();
    }
    Record tail = Record::object();
    tail["errors"] = c.errors;
    tail["cancelled"] = c.cancelled;
    const std::string text = to_json_text(tail);  // "{\n  ...\n}"
    out.append(text, 2, std::string::npos);
    write(out);
    return tail;
}

}  // namespace qm
