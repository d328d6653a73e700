// SPDX-License-Identifier: GPL-3.0-or-later
// Verify: every backed-up file's copy is found below the destination without
// following a link, has its recorded size, and holds the content of its
// record's digest or of the unchanged source. Reads only; "repair" then
// copies the missing and damaged ones again, as an incremental run would.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"
#include "core/scan/hashing.h"
#include "core/engine/copy_io.h"
#include "core/engine/write_target.h"
#include "database/file_records.h"

namespace qm {

using engine::UniqueFd;

namespace engine {

struct VerifyRow {
    std::string relative_path;
    std::int64_t size = 0;
    double mtime = 0.0;
    std::string sha256;  // empty when the record holds none
};

enum class Outcome { Ok, Missing, Damaged, Unchecked };

// What one copy was found to be: expected and found, for the report.
struct VerifyProblem {
    Outcome outcome = Outcome::Ok;
    std::string expected;
    std::string found;
};

// One verify and its repair: what the steps of run_verify hand on to one another.
struct VerifyRun {
    std::int64_t set_id = 0, source_id = 0;
    std::string root, dest_folder;
    std::string name;    // the copies' folder below the destination
    std::string copies;  // its path, ending in "/"
    std::vector<VerifyRow> rows;
    TransferTotals totals;
    Clock::time_point stage_start;
    char *buffer = nullptr;
    std::unique_ptr<char[]> source_buffer;
    std::optional<FolderWalker> walker;
    std::int64_t ok = 0, missing = 0, damaged = 0, unchecked = 0, bytes_read = 0, checked = 0;
    Record problems = Record::array();
    std::vector<std::size_t> to_repair;
    // Copies found equal to their unchanged source under an out-of-date
    // digest: a repair puts the copy's digest in the record.
    std::vector<std::pair<std::size_t, std::string>> new_digests;
    std::size_t current = 0;  // index of the row being checked

    std::string source_path(const VerifyRow &row) const {
        return (root == "/" ? std::string() : root) + "/" + row.relative_path;
    }
};

}  // namespace engine

using engine::Outcome;
using engine::VerifyProblem;
using engine::VerifyRow;

namespace {

// Files at least this large hash the copy and the source side by side; for
// smaller ones a thread costs more than it saves.
constexpr std::int64_t PARALLEL_FROM = 8 << 20;

// Reads a file to its end through the digest. `before` runs before every
// read (cancellation), `after` after every chunk with its size. Throws
// SystemError naming `shown` when a read fails.
template <class Before, class After>
std::string hash_fd(int fd, char *buffer, std::size_t size, const std::string &shown, Before &&before, After &&after) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    for (;;) {
        before();
        const std::size_t n = engine::read_chunk(fd, buffer, size, shown);
        if (n == 0) break;
        digest.update(buffer, n);
        after(static_cast<std::int64_t>(n));
    }
    return digest.hex();
}

std::string bytes_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool same_state(const struct stat &st, const VerifyRow &row) {
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return S_ISREG(st.st_mode) && st.st_size == row.size && engine::same_time(mtime, row.mtime);
}

}  // namespace

static std::vector<VerifyRow> backed_up_rows(DatabaseManager &db, std::int64_t source_id) {
    std::vector<VerifyRow> rows;
    each_backed_up_to_verify(db, source_id, [&](BackedUpRecord &&r) {
        rows.push_back({std::move(r.relative_path), r.size, r.mtime, std::move(*r.sha256)});
    });
    return rows;
}

VerifyProblem BackupEngine::_check_copy(engine::VerifyRun &run, const VerifyRow &row, const std::string &copy_path,
                                        Clock::time_point file_start) {
    const std::string rel_below = run.name.empty() ? row.relative_path : run.name + "/" + row.relative_path;
    const auto [folder_rel, file_name] = engine::split_relative(rel_below);
    int folder = -1;
    try {
        folder = run.walker->folder(folder_rel, false);
    } catch (const SystemError &e) {
        return {e.err == ENOENT ? Outcome::Missing : Outcome::Damaged, "a file of " + bytes_text(row.size),
                e.err == ENOENT ? "nothing" : e.what()};
    } catch (const AppError &e) {
        return {Outcome::Missing, "a file of " + bytes_text(row.size), e.what()};
    }
    const std::string leaf(file_name);
    UniqueFd copy(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!copy) {
        const int err = errno;
        if (err == ENOENT) return {Outcome::Missing, "a file of " + bytes_text(row.size), "nothing"};
        if (err == ELOOP) return {Outcome::Damaged, "a file of " + bytes_text(row.size), "a symbolic link"};
        return {Outcome::Damaged, "a readable file", std::strerror(err)};
    }
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return {Outcome::Damaged, "a readable file", std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return {Outcome::Damaged, "a file of " + bytes_text(row.size),
                S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"};
    std::int64_t copied = 0;
    const std::function<void(std::int64_t)> after = [&](std::int64_t n) {
        copied += n;
        run.bytes_read += n;
        run.totals.bytes_done += n;
        _emit_file_progress(copy_path, copied, row.size, file_start, run.totals);
    };
    if (st.st_size != row.size) {
        // A run stopped after its copy was renamed into place, before its
        // records were committed, leaves a copy newer than its record.
        std::string digest;
        try {
            digest = hash_fd(copy.get(), run.buffer, CHUNK_SIZE, copy_path, [this] { _check_cancel(); }, after);
        } catch (const SystemError &e) {
            return {Outcome::Damaged, "a readable file", e.what()};
        }
        if (_equals_source(run, row, st.st_size, digest, copy_path)) return {};
        return {Outcome::Damaged, bytes_text(row.size), bytes_text(st.st_size)};
    }
    if (row.sha256.empty()) return _check_against_source(run, row, copy.get(), copy_path, after);
    std::string digest;
    try {
        digest = hash_fd(copy.get(), run.buffer, CHUNK_SIZE, copy_path, [this] { _check_cancel(); }, after);
    } catch (const SystemError &e) {
        return {Outcome::Damaged, "a readable file", e.what()};
    }
    // A digest that differs may be older than the copy (a stopped run, or a
    // digest taken of earlier content): a copy equal to its source is good.
    if (digest != row.sha256 && !_equals_source(run, row, st.st_size, digest, copy_path))
        return {Outcome::Damaged, "sha256 " + row.sha256, "sha256 " + digest};
    return {};
}

bool BackupEngine::_equals_source(engine::VerifyRun &run, const VerifyRow &row, std::int64_t copy_size,
                                  const std::string &copy_digest, const std::string &copy_path) {
    const std::string source_path = run.source_path(row);
    UniqueFd src(::open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat before {};
    if (!src || ::fstat(src.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size != copy_size)
        return false;
    if (!run.source_buffer) run.source_buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    std::string source_digest;
    try {
        source_digest = hash_fd(src.get(), run.source_buffer.get(), CHUNK_SIZE, source_path,
                                [this] { _check_cancel(); }, [&](std::int64_t n) { run.bytes_read += n; });
    } catch (const SystemError &) {
        return false;  // no reference: the copy stays as found
    }
    // Content that changed while it was read is no reference either.
    struct stat after {};
    if (::fstat(src.get(), &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        source_digest != copy_digest)
        return false;
    if (same_state(after, row)) {
        run.new_digests.emplace_back(run.current, copy_digest);
        if (log) log("VERIFY " + copy_path + ": equals its unchanged source; the stored digest is out of date");
    } else if (log) {
        log("VERIFY " + copy_path + ": newer than its record, equal to the source as it is now (the next backup "
            "records it)");
    }
    return true;
}

VerifyProblem BackupEngine::_check_against_source(engine::VerifyRun &run, const VerifyRow &row, int copy,
                                                  const std::string &copy_path,
                                                  const std::function<void(std::int64_t)> &after) {
    // No digest on record: the source is the reference while it still
    // matches its record.
    const std::string source_path = run.source_path(row);
    UniqueFd src(::open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat sst {};
    if (!src || ::fstat(src.get(), &sst) != 0 || !same_state(sst, row)) return {Outcome::Unchecked, {}, {}};
    std::string source_digest, copy_digest;
    std::string source_error;
    std::atomic_bool stop{false};
    std::atomic<std::int64_t> source_bytes{0};
    auto hash_source = [&] {
        try {
            if (!run.source_buffer) run.source_buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
            source_digest = hash_fd(
                src.get(), run.source_buffer.get(), CHUNK_SIZE, source_path,
                [&] {
                    if (stop.load()) throw BackupCancelled();
                },
                [&](std::int64_t n) { source_bytes += n; });
        } catch (const BackupCancelled &) {
        } catch (const std::exception &e) {
            source_error = e.what();
        }
    };
    std::thread helper;
    const bool parallel = row.size >= PARALLEL_FROM;
    if (parallel) helper = std::thread(hash_source);
    // The helper stops and is joined on every way out, cancellation included.
    struct Join {
        std::thread &t;
        std::atomic_bool &stop;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{helper, stop};
    try {
        copy_digest = hash_fd(copy, run.buffer, CHUNK_SIZE, copy_path, [this] { _check_cancel(); }, after);
    } catch (const SystemError &e) {
        return {Outcome::Damaged, "a readable file", e.what()};
    }
    if (parallel) helper.join();
    else hash_source();
    run.bytes_read += source_bytes.load();
    // A source that could not be read, or changed while read, is no reference.
    if (!source_error.empty() || ::fstat(src.get(), &sst) != 0 || !same_state(sst, row)) {
        if (!source_error.empty() && log) log("VERIFY source unreadable " + source_error);
        return {Outcome::Unchecked, {}, {}};
    }
    if (copy_digest != source_digest)
        return {Outcome::Damaged, "the source's content (sha256 " + source_digest + ")", "sha256 " + copy_digest};
    return {};
}

// Counts one checked copy; a missing or damaged one is reported and queued
// for the repair.
static void tally(engine::VerifyRun &run, std::size_t index, const VerifyProblem &p, const std::string &copy_path,
                  const BackupEngine::LogFn &log) {
    switch (p.outcome) {
    case Outcome::Ok: ++run.ok; break;
    case Outcome::Unchecked: ++run.unchecked; break;
    case Outcome::Missing:
    case Outcome::Damaged: {
        const bool is_missing = p.outcome == Outcome::Missing;
        ++(is_missing ? run.missing : run.damaged);
        run.problems.push_back(Record{{"path", copy_path},
                                      {"relative_path", run.rows[index].relative_path},
                                      {"problem", is_missing ? "missing" : "damaged"},
                                      {"expected", p.expected},
                                      {"found", p.found}});
        if (log)
            log(std::string(is_missing ? "MISSING " : "DAMAGED ") + copy_path + ": expected " + p.expected +
                ", found " + p.found);
        run.to_repair.push_back(index);
        break;
    }
    }
}

void BackupEngine::_repair_copies(engine::VerifyRun &run, Record &result) {
    // The repair is an incremental backup of exactly these files, from a
    // source that still matches its record.
    _emit("phase", Record{{"phase", "REPAIRING"}});
    TransferTotals rt;
    for (std::size_t i : run.to_repair) {
        ++rt.files_total;
        rt.bytes_total += run.rows[i].size;
    }
    _emit_plan(rt, "repair");
    Record not_repairable = Record::array();
    std::int64_t repaired = 0;
    bool repair_cancelled = false;
    const auto repair_start = Clock::now();
    // Written as the backup writes: under its folder lock, below the
    // destination without following a link, folders flushed at the end.
    engine::WriteTarget target(run.dest_folder, run.name, run.root);
    if (!run.to_repair.empty()) {
        const std::string note = target.lock();
        if (!note.empty() && log) log(note);
    }
    CatalogueTransaction tx(db);
    // The digest of the bytes copied replaces the stored one: the record
    // then verifies against what the copy holds, even where its old digest
    // was of other content.
    FileRecordWriter records(db);
    for (std::size_t i : run.to_repair) {
        const VerifyRow &row = run.rows[i];
        const std::string source_path = run.source_path(row);
        const std::string copy_path = run.copies + row.relative_path;
        try {
            _check_cancel();
            struct stat sst {};
            if (::stat(source_path.c_str(), &sst) != 0) {
                throw AppError(std::string("source not available (") + std::strerror(errno) + ")");
            }
            if (!same_state(sst, row)) throw AppError("source changed since its backup");
            std::string digest;
            _copy_file_atomic(source_path, target, row.relative_path, copy_path, rt, nullptr, false, nullptr, &digest);
            const std::string now = now_iso();
            records.repaired(run.source_id, row.relative_path, digest, now);
            ++repaired;
            ++rt.files_done;
            _emit_overall(rt, repair_start);
            if (log) log("REPAIR " + source_path + " -> " + copy_path);
        } catch (const BackupCancelled &) {
            repair_cancelled = true;
            break;
        } catch (const std::exception &e) {
            not_repairable.push_back(engine::per_file_error(copy_path, e));
            if (log) log("NOT REPAIRABLE " + copy_path + ": " + e.what());
        }
    }
    if (!repair_cancelled) {
        for (const auto &[index, value] : run.new_digests) {
            records.digest(run.source_id, run.rows[index].relative_path, value);
            if (log) log("REPAIR digest of " + run.copies + run.rows[index].relative_path + " brought up to date");
        }
    }
    if (repaired > 0) target.sync_changed();
    tx.commit();
    if (repair_cancelled) {
        result["cancelled"] = true;
        if (log) log("REPAIR cancelled: completed copies preserved.");
        _emit_cancelled(OperationKind::verify);
    }
    result["files_repaired"] = repaired;
    result["not_repairable"] = std::move(not_repairable);
}

static Record verify_result(engine::VerifyRun &run, const std::string &set_name, const std::string &started_at,
                            bool cancelled) {
    return Record{{"schema", "quillmere.verify/1"},
                  {"backup_set", set_name},
                  {"source", run.root},
                  {"destination", run.dest_folder},
                  {"started_at", started_at},
                  {"ended_at", ""},
                  {"cancelled", cancelled},
                  {"files_checked", run.checked},
                  {"files_ok", run.ok},
                  {"files_missing", run.missing},
                  {"files_damaged", run.damaged},
                  {"files_unchecked", run.unchecked},
                  {"bytes_read", run.bytes_read},
                  {"problems", std::move(run.problems)}};
}

Record BackupEngine::run_verify(std::int64_t set_id, const std::string &destination_base,
                                std::optional<std::int64_t> source_id, bool repair) {
    // Request checks first: the source, then the destination folder.
    const Record source = _source(set_id, source_id);
    engine::VerifyRun run;
    run.set_id = set_id;
    const std::string set_name = engine::set_name_of(db, set_id);
    run.dest_folder = normal_path(destination_base);
    run.root = normal_path(source["source_path"].get_ref<const std::string &>());
    run.source_id = source["id"].get<std::int64_t>();
    const UniqueFd base = engine::open_destination(run.dest_folder);
    const std::string started_at = now_iso();
    run.rows = backed_up_rows(db, run.source_id);

    _emit("phase", Record{{"phase", "VERIFYING"}});
    run.totals.files_total = static_cast<std::int64_t>(run.rows.size());
    for (const auto &r : run.rows) run.totals.bytes_total += r.size;
    _emit_plan(run.totals, "verify");

    // The copies folder of this source: destination / source folder name.
    run.name = last_component(run.root);
    run.copies = _destination_for(run.dest_folder, source, "");
    bool cancelled = false;
    run.stage_start = Clock::now();
    run.buffer = _chunk_buffer();
    ChunkBufferRelease release_buffer(*this);
    run.walker.emplace(run.dest_folder);
    try {
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
            const VerifyRow &row = run.rows[i];
            _check_cancel();
            const std::string copy_path = run.copies + row.relative_path;
            const std::string source_path = run.source_path(row);
            const auto file_start = Clock::now();
            _emit_file_started(copy_path, source_path, row.size);
            run.current = i;
            const VerifyProblem p = _check_copy(run, row, copy_path, file_start);
            ++run.checked;
            ++run.totals.files_done;
            tally(run, i, p, copy_path, log);
            _emit_file_finished(copy_path, source_path, row.size);
            _emit_overall(run.totals, run.stage_start);
        }
    } catch (const BackupCancelled &) {
        cancelled = true;
        if (log) log("VERIFY cancelled: " + std::to_string(run.checked) + " files checked");
        _emit_cancelled(OperationKind::verify);
    }

    Record result = verify_result(run, set_name, started_at, cancelled);
    if (!cancelled && log)
        log("VERIFY complete: " + std::to_string(run.ok) + " ok, " + std::to_string(run.missing) + " missing, " +
            std::to_string(run.damaged) + " damaged, " + std::to_string(run.unchecked) + " not checkable");
    if (repair && !cancelled) _repair_copies(run, result);
    result["ended_at"] = now_iso();
    // After the repair's commit: the row never claims an uncommitted record.
    return _recorded(set_id, OperationKind::verify, started_at, std::move(result));
}

}  // namespace qm
