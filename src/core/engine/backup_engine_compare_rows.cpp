// SPDX-License-Identifier: GPL-3.0-or-later
// The comparison reshaped for the Compare page straight from its compact
// form: no record per file, and the comparison's own storage released as
// soon as the rows that need it are written.
#include <utility>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"

namespace qm {

CompareRows BackupEngine::compare_rows(std::int64_t set_id, std::optional<std::int64_t> source_id) {
    const std::string started_at = now_iso();
    CompareRows out;
    {
        engine::Comparison c;
        _compare_into(c, set_id, source_id);
        _recorded(set_id, OperationKind::compare, started_at, c.summary());

        out.source_path = c.source["source_path"].get<std::string>();
        out.errors = std::move(c.errors);
        out.cancelled = c.cancelled;
        // As in compare(): a cancelled comparison lists nothing missing.
        const bool list_missing = !c.cancelled;

        // Sized exactly first, so that the rows never reallocate while the
        // comparison is still held.
        std::size_t rows = c.entries.size();
        std::size_t bytes = 0;
        for (const engine::Entry &e : c.entries) bytes += e.relative_path.size();
        if (list_missing)
            for (const engine::FileRow &r : c.records)
                if (!r.seen) {
                    ++rows;
                    bytes += r.relative_path.size();
                }
        out.reserve(rows, bytes);

        const auto add_bucket = [&](engine::Bucket bucket, CompareStatus status) {
            std::int64_t n = 0;
            for (const engine::Entry &e : c.entries)
                if (e.bucket == bucket) {
                    out.add(status, e.relative_path);
                    ++n;
                }
            return n;
        };
        out.count_new = add_bucket(engine::Bucket::New, CompareStatus::New);
        out.count_modified = add_bucket(engine::Bucket::Modified, CompareStatus::Modified);
        if (list_missing)
            for (const engine::FileRow &r : c.records)
                if (!r.seen) {
                    out.add(CompareStatus::Missing, r.relative_path);
                    ++out.count_missing;
                }
        // The records are done with (their texts stay in the arena, which the
        // unchanged rows still read).
        std::vector<engine::FileRow>().swap(c.records);
        out.count_unchanged = add_bucket(engine::Bucket::Unchanged, CompareStatus::Unchanged);
    }
    return out;
}

}  // namespace qm
