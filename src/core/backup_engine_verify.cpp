// Verify: every backed-up file's copy is found below the destination without
// following a link, has its recorded size, and holds the content of its
// record's digest or of the unchanged source. Reads only; "repair" then
// copies the missing and damaged ones again, as an incremental run would.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "core/backup_engine.h"
#include "core/engine_internal.h"
#include "core/restore_io.h"
#include "core/write_target.h"
#include "database/sqlite.h"

namespace qm {

using engine::UniqueFd;

namespace {

// Files at least this large hash the copy and the source side by side; for
// smaller ones a thread costs more than it saves.
constexpr std::int64_t PARALLEL_FROM = 8 << 20;

// One catalogue row of a backed-up file: size and mtime (seconds with a fraction) are matched
// against the source by same_state, and sha256 is the lowercase hex text compared with the copy's
// digest.
struct VerifyRow {
    std::string relative_path;
    std::int64_t size = 0;
    double mtime = 0.0;
    std::string sha256;  // empty when the record holds none
};

// SHA-256 through an OpenSSL EVP context, freed by the deleter below; construction throws AppError
// when the context cannot be made or set up. hex() finishes the digest, so each object hashes one
// stream.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw AppError("SHA-256 is not available");
    }
    void update(const char *data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    // Two lowercase hex digits per byte, high half first: a byte 0xAB becomes "ab", and SHA-256's
    // 32 bytes give 64 characters.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 0x0F];
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Reads a file to its end through the digest. `before` runs before every
// read (cancellation), `after` after every chunk with its size. Throws
// SystemError naming `shown` when a read fails.
template <class Before, class After>
std::string hash_fd(int fd, char *buffer, std::size_t size, const std::string &shown, Before &&before, After &&after) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    // before() runs ahead of every read, including the last one that returns 0; a read interrupted
    // by EINTR is retried, and after() sees only bytes actually read.
    for (;;) {
        before();
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(shown);
        }
        if (n == 0) break;
        digest.update(buffer, static_cast<std::size_t>(n));
        after(static_cast<std::int64_t>(n));
    }
    return digest.hex();
}

// Unchecked means no reference content could be relied on: it is counted on its own, never listed
// as a problem and never repaired.
enum class Outcome { Ok, Missing, Damaged, Unchecked };

struct Problem {
    Outcome outcome = Outcome::Ok;
    std::string expected;
    std::string found;
};

// Singular only for exactly 1: "1 byte", but "0 bytes".
std::string bytes_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The file must be regular, have exactly the recorded size, and have an mtime built from seconds
// plus nanoseconds (tv_sec 100 with tv_nsec 500000000 gives 100.5) that engine::same_time accepts.
bool same_state(const struct stat &st, const VerifyRow &row) {
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return S_ISREG(st.st_mode) && st.st_size == row.size && engine::same_time(mtime, row.mtime);
}

}  // namespace

// Reads the backed-up rows and checks each copy in id order, counting outcomes and collecting
// problems. Then, when repair is asked and the check was not cancelled, it copies the missing and
// damaged ones again. The result is recorded through _recorded only after the repair's transaction
// has committed.
Record BackupEngine::run_verify(std::int64_t set_id, const std::string &destination_base,
                                std::optional<std::int64_t> source_id, bool repair) {
    // Request checks first: the source, then the destination folder.
    const Record source = _source(set_id, source_id);
    const auto set_row = db.backup_set(set_id);
    const std::string set_name =
        set_row && (*set_row)["name"].is_string() ? (*set_row)["name"].get<std::string>() : std::string();
    const std::string dest_folder = normal_path(destination_base);
    const std::string root = normal_path(source["source_path"].get_ref<const std::string &>());
    const std::int64_t sid = source["id"].get<std::int64_t>();
    UniqueFd base;
    // A destination that cannot be opened becomes a RequestError carrying the system message,
    // raised before any row is read.
    try {
        base = engine::open_base_folder(dest_folder);
    } catch (const SystemError &e) {
        throw RequestError("Backup destination cannot be opened: " + std::string(e.what()));
    }
    const std::string started_at = now_iso();

    // Takes only rows with a last_backup, in id order, so the checks and the problem list keep a
    // stable order. Texts are taken with their byte length so names are not cut at a zero byte; a
    // NULL sha256 becomes empty.
    std::vector<VerifyRow> rows;
    {
        sql::Statement q(db.conn,
                         "SELECT relative_path, size, mtime, sha256 FROM files WHERE source_id = ? "
                         "AND last_backup IS NOT NULL ORDER BY id");
        q.bind(1, sid);
        sqlite3_stmt *st = q.get();
        while (q.step()) {
            VerifyRow r;
            auto text = [&](int col) {
                const char *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col));
                return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
            };
            r.relative_path = text(0);
            r.size = sqlite3_column_int64(st, 1);
            r.mtime = sqlite3_column_double(st, 2);
            r.sha256 = text(3);
            rows.push_back(std::move(r));
        }
    }

    _emit("phase", Record{{"phase", "VERIFYING"}});
    TransferTotals totals;
    totals.files_total = static_cast<std::int64_t>(rows.size());
    // Planned bytes are the recorded sizes, including copies that will turn out missing, so
    // bytes_done can end below bytes_total.
    for (const auto &r : rows) totals.bytes_total += r.size;
    _emit_plan(totals, "verify");

    // The copies folder of this source: destination / source folder name.
    const std::string name = last_component(root);
    // Each relative path is appended to this text directly, with no separator added here.
    const std::string copies = _destination_for(dest_folder, source, "");
    std::int64_t ok = 0, missing = 0, damaged = 0, unchecked = 0, bytes_read = 0, checked = 0;
    Record problems = Record::array();
    std::vector<std::size_t> to_repair;
    bool cancelled = false;
    const auto stage_start = Clock::now();
    // The shared chunk buffer is released by BufferRelease on every exit, exceptions included; the
    // source buffer is allocated only when a source is first hashed.
    char *buffer = _chunk_buffer();
    std::unique_ptr<char[]> source_buffer;
    struct BufferRelease {
        BackupEngine *engine;
        ~BufferRelease() { engine->_release_chunk_buffer(); }
    } release_buffer{this};
    // Folders below the destination are opened through this walker as each copy is looked up.
    engine::FolderWalker walker(dest_folder);

    try {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const VerifyRow &row = rows[i];
            _check_cancel();
            // Below the destination, the copy sits under the source folder's name: root
            // "/data/docs" and "a/b.txt" give "docs/a/b.txt". For root "/" the name is empty and
            // the relative path stands alone, and source_path avoids a doubled slash.
            const std::string rel_below = name.empty() ? row.relative_path : name + "/" + row.relative_path;
            const std::string copy_path = copies + row.relative_path;
            const std::string source_path = (root == "/" ? std::string() : root) + "/" + row.relative_path;
            const auto file_start = Clock::now();
            _emit_file_started(copy_path, source_path, row.size);
            Problem p;
            std::int64_t copied = 0;
            // Runs once per row: each return leaves p as set, and p is Ok by default. A
            // BackupCancelled from before() is not caught here and ends the whole loop.
            [&] {
                const auto [folder_rel, file_name] = engine::split_relative(rel_below);
                int folder = -1;
                try {
                    folder = walker.folder(folder_rel, false);
                } catch (const SystemError &e) {
                    // A missing folder on the way means a missing copy; any other system error
                    // counts as damage and carries its message.
                    p = {e.err == ENOENT ? Outcome::Missing : Outcome::Damaged, "a file of " + bytes_text(row.size),
                         e.err == ENOENT ? "nothing" : e.what()};
                    return;
                } catch (const AppError &e) {
                    p = {Outcome::Missing, "a file of " + bytes_text(row.size), e.what()};
                    return;
                }
                const std::string leaf(file_name);
                // O_NOFOLLOW turns a link at the name into ELOOP, which is reported as damage.
                // O_NONBLOCK keeps a pipe at the name from blocking the open, and the type check
                // below then rejects it.
                UniqueFd copy(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
                if (!copy) {
                    const int err = errno;
                    if (err == ENOENT) p = {Outcome::Missing, "a file of " + bytes_text(row.size), "nothing"};
                    else if (err == ELOOP) p = {Outcome::Damaged, "a file of " + bytes_text(row.size), "a symbolic link"};
                    else p = {Outcome::Damaged, "a readable file", std::strerror(err)};
                    return;
                }
                struct stat st {};
                if (::fstat(copy.get(), &st) != 0) {
                    p = {Outcome::Damaged, "a readable file", std::strerror(errno)};
                    return;
                }
                if (!S_ISREG(st.st_mode)) {
                    p = {Outcome::Damaged, "a file of " + bytes_text(row.size),
                         S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"};
                    return;
                }
                // A wrong size is reported without reading any content.
                if (st.st_size != row.size) {
                    p = {Outcome::Damaged, bytes_text(row.size), bytes_text(st.st_size)};
                    return;
                }
                auto before = [&] { _check_cancel(); };
                auto after = [&](std::int64_t n) {
                    copied += n;
                    bytes_read += n;
                    totals.bytes_done += n;
                    _emit_file_progress(copy_path, copied, row.size, file_start, totals);
                };
                // With a recorded digest, only the copy is read and the source is not consulted.
                if (!row.sha256.empty()) {
                    std::string digest;
                    try {
                        digest = hash_fd(copy.get(), buffer, CHUNK_SIZE, copy_path, before, after);
                    } catch (const SystemError &e) {
                        p = {Outcome::Damaged, "a readable file", e.what()};
                        return;
                    }
                    if (digest != row.sha256) p = {Outcome::Damaged, "sha256 " + row.sha256, "sha256 " + digest};
                    return;
                }
                // No digest on record: the source is the reference while it
                // still matches its record.
                UniqueFd src(::open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
                // The source was opened by path, so links on its way are followed. A source that
                // is missing, fails fstat or no longer matches its record leaves the file
                // Unchecked.
                struct stat sst {};
                if (!src || ::fstat(src.get(), &sst) != 0 || !same_state(sst, row)) {
                    p.outcome = Outcome::Unchecked;
                    return;
                }
                std::string source_digest, copy_digest;
                std::string source_error;
                // Join's destructor sets stop on every way out, so the helper thread gives up at
                // its next read through a BackupCancelled that it swallows. The destructor then
                // joins the thread, so it never outlives the locals it uses.
                std::atomic_bool stop{false};
                std::atomic<std::int64_t> source_bytes{0};
                auto hash_source = [&] {
                    try {
                        if (!source_buffer) source_buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
                        source_digest = hash_fd(
                            src.get(), source_buffer.get(), CHUNK_SIZE, source_path,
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
                // Only files of at least 8 MiB hash the source on the helper thread; smaller
                // sources are hashed on this thread after the copy.
                const bool parallel = row.size >= PARALLEL_FROM;
                if (parallel) helper = std::thread(hash_source);
                struct Join {
                    std::thread &t;
                    std::atomic_bool &stop;
                    ~Join() {
                        stop = true;
                        if (t.joinable()) t.join();
                    }
                } join{helper, stop};
                try {
                    copy_digest = hash_fd(copy.get(), buffer, CHUNK_SIZE, copy_path, before, after);
                } catch (const SystemError &e) {
                    p = {Outcome::Damaged, "a readable file", e.what()};
                    return;
                }
                if (parallel) helper.join();
                else hash_source();
                // Source bytes count into bytes_read but not into totals.bytes_done, so progress
                // follows the copy's bytes alone.
                bytes_read += source_bytes.load();
                // A source that could not be read, or changed while read, is no reference.
                if (!source_error.empty() || ::fstat(src.get(), &sst) != 0 || !same_state(sst, row)) {
                    if (!source_error.empty() && log) log("VERIFY source unreadable " + source_error);
                    p.outcome = Outcome::Unchecked;
                    return;
                }
                if (copy_digest != source_digest)
                    p = {Outcome::Damaged, "the source's content (sha256 " + source_digest + ")",
                         "sha256 " + copy_digest};
            }();
            // Every outcome, Unchecked included, counts as checked and advances the file progress.
            ++checked;
            ++totals.files_done;
            switch (p.outcome) {
            case Outcome::Ok: ++ok; break;
            case Outcome::Unchecked: ++unchecked; break;
            case Outcome::Missing:
            case Outcome::Damaged: {
                const bool is_missing = p.outcome == Outcome::Missing;
                ++(is_missing ? missing : damaged);
                problems.push_back(Record{{"path", copy_path},
                                          {"relative_path", row.relative_path},
                                          {"problem", is_missing ? "missing" : "damaged"},
                                          {"expected", p.expected},
                                          {"found", p.found}});
                if (log)
                    log(std::string(is_missing ? "MISSING " : "DAMAGED ") + copy_path + ": expected " + p.expected +
                        ", found " + p.found);
                // Stores indices into rows, so the repair reuses the recorded size and mtime.
                to_repair.push_back(i);
                break;
            }
            }
            _emit_file_finished(copy_path, source_path, row.size);
            _emit_overall(totals, stage_start);
        }
    } catch (const BackupCancelled &) {
        // The counts cover only files finished before the cancel; problems found so far stay in
        // the result, and the repair is skipped.
        cancelled = true;
        if (log) log("VERIFY cancelled: " + std::to_string(checked) + " files checked");
        _emit("cancelled", Record{{"operation", "verify"}});
    }

    // ended_at is filled at the end, after any repair.
    Record result{{"schema", "quillmere.verify/1"},
                  {"backup_set", set_name},
                  {"source", root},
                  {"destination", dest_folder},
                  {"started_at", started_at},
                  {"ended_at", ""},
                  {"cancelled", cancelled},
                  {"files_checked", checked},
                  {"files_ok", ok},
                  {"files_missing", missing},
                  {"files_damaged", damaged},
                  {"files_unchecked", unchecked},
                  {"bytes_read", bytes_read},
                  {"problems", std::move(problems)}};
    // The summary line is logged only for a check that ran to its end.
    if (!cancelled && log)
        log("VERIFY complete: " + std::to_string(ok) + " ok, " + std::to_string(missing) + " missing, " +
            std::to_string(damaged) + " damaged, " + std::to_string(unchecked) + " not checkable");

    if (repair && !cancelled) {
        // The repair is an incremental backup of exactly these files, from a
        // source that still matches its record.
        _emit("phase", Record{{"phase", "REPAIRING"}});
        // Repair totals are kept apart from the check's and cover only the listed files.
        TransferTotals rt;
        for (std::size_t i : to_repair) {
            ++rt.files_total;
            rt.bytes_total += rows[i].size;
        }
        _emit_plan(rt, "repair");
        Record not_repairable = Record::array();
        std::int64_t repaired = 0;
        bool repair_cancelled = false;
        const auto repair_start = Clock::now();
        // Written as the backup writes: under its folder lock, below the
        // destination without following a link, folders flushed at the end.
        engine::WriteTarget target(dest_folder, name, root);
        // The folder lock is taken only when something is to be copied; any note it returns is
        // logged.
        if (!to_repair.empty()) {
            const std::string note = target.lock();
            if (!note.empty() && log) log(note);
        }
        // One transaction holds every record update. It commits after the loop, even after a
        // cancel, so repairs already copied keep their updated rows.
        sql::Transaction tx(db.conn);
        sql::Statement update(db.conn,
                              "UPDATE files SET status = 'BACKED_UP', last_seen = ?, last_backup = ? "
                              "WHERE source_id = ? AND relative_path = ?");
        for (std::size_t i : to_repair) {
            const VerifyRow &row = rows[i];
            const std::string source_path = (root == "/" ? std::string() : root) + "/" + row.relative_path;
            const std::string copy_path = copies + row.relative_path;
            try {
                _check_cancel();
                struct stat sst {};
                // The source must exist and still match its record; otherwise the file goes to
                // not_repairable and the loop moves on to the next one.
                if (::stat(source_path.c_str(), &sst) != 0) {
                    throw AppError(std::string("source not available (") + std::strerror(errno) + ")");
                }
                if (!same_state(sst, row)) throw AppError("source changed since its backup");
                // Written through the same target as the backup and counted into the repair totals
                // rt.
                _copy_file_atomic(source_path, target, row.relative_path, copy_path, rt);
                const std::string now = now_iso();
                // One statement is reused for every file, so it is reset before rebinding.
                update.reset();
                // last_seen and last_backup both take the time of this repair.
                update.bind(1, now).bind(2, now).bind(3, sid).bind(4, row.relative_path);
                update.run();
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
        // Folders are flushed only when at least one copy was written.
        if (repaired > 0) target.sync_changed();
        tx.commit();
        // A cancelled repair marks the whole result cancelled, while the copies it finished and
        // their rows stay.
        if (repair_cancelled) {
            result["cancelled"] = true;
            if (log) log("REPAIR cancelled: completed copies preserved.");
            _emit("cancelled", Record{{"operation", "verify"}});
        }
        result["files_repaired"] = repaired;
        result["not_repairable"] = std::move(not_repairable);
    }
    result["ended_at"] = now_iso();
    // After the repair's commit: the row never claims an uncommitted record.
    return _recorded(set_id, "verify", started_at, std::move(result));
}

}  // namespace qm
