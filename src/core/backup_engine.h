// The four operations on one source of one backup set: baseline, comparison,
// incremental backup and ZIP snapshot. The engine reports only through its
// three callbacks and the record each operation returns; it never touches the
// interface and keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/record.h"
#include "database/manager.h"

namespace qm {

// Transfer totals of a writing run, updated in place per chunk and per file.
struct TransferTotals {
    std::int64_t files_total = 0;
    std::int64_t files_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t bytes_done = 0;
};

class BackupEngine {
public:
    using LogFn = std::function<void(const std::string &line)>;
    using ProgressFn = std::function<void(const std::string &event, Record payload)>;
    using CancelFn = std::function<bool()>;

    static constexpr std::size_t CHUNK_SIZE = 4194304;

    // The callbacks are optional: without them lines and events are dropped
    // and the operation is never cancelled.
    explicit BackupEngine(DatabaseManager &db, LogFn log = {}, ProgressFn progress = {},
                          CancelFn cancel_requested = {});

    // Baseline summary: scanned, sources, cancelled.
    Record generate_baseline(std::int64_t set_id, std::optional<std::int64_t> source_id);
    // Comparison result: new, modified, unchanged, missing, errors, cancelled.
    Record compare(std::int64_t set_id, std::optional<std::int64_t> source_id);
    // Run report of an incremental backup (full or short layout).
    Record run_incremental(std::int64_t set_id, const std::string &destination_base, bool verify_hash,
                           std::optional<std::int64_t> source_id);
    // Run report of a ZIP snapshot (full or short layout).
    Record run_zip(std::int64_t set_id, const std::string &destination_base,
                   std::optional<std::int64_t> source_id);

    DatabaseManager &db;
    LogFn log;
    ProgressFn progress;
    CancelFn cancel_requested;

private:
    // Internal helpers live in backup_engine*.cpp; see there.
    void _emit(const std::string &event, Record payload);
    void _check_cancel();
    std::vector<std::string> _patterns(std::int64_t set_id);
    Record _source(std::int64_t set_id, std::optional<std::int64_t> source_id);
};

}  // namespace qm
