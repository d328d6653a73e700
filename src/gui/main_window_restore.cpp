// SPDX-License-Identifier: GPL-3.0-or-later
// Verify Backup on the Run Backup tab, and Restore To… in the Live Browser:
// the checks before the worker starts, the restore preview, and the results.
#include <algorithm>
#include <cctype>

#include <sys/stat.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QThread>

#include "common/errors.h"
#include "common/paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/versions.h"
#include "common/record_fields.h"
#include "database/manager.h"
#include "gui/main_window.h"
#include "gui/workers.h"

namespace {

// Turns Verify Backup clicks and Restore To… picks into worker operations and reports what they
// return. run_verify checks that a set, destination and source are chosen before calling
// start_operation. on_verify_result logs a count summary and, when damage is found, offers a
// repair of the same set, folder and source; the repair is queued in after_worker while the
// verify's worker is still held. restore_from finds which source's copies hold the picked path, or
// takes a ZIP archive, then asks for a target and an optional time and shows a preview to confirm.
// Its choices sit in pending_restore only for the length of the start_operation call, and
// on_restore_result reports errors and kept files.
const QString BULLET = QStringLiteral(" \u2022 ");

// The engine takes paths as raw bytes; these two convert through Qt's file name encoding for
// display and back.
QString text_of(const std::string &bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }
std::string bytes_of(const QString &text) { return QFile::encodeName(text).toStdString(); }

// True only for an existing regular file whose last component ends in ".zip" in any letter case,
// with at least one character before it. For example, "Week.ZIP" passes, a file named ".zip" fails
// on size, and a directory named "a.zip" fails on S_ISREG.
bool is_zip_file(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string name = qm::last_component(path);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

}  // namespace

void MainWindow::run_verify() {
    const auto set = current_set_id();
    const QString destination = destination_edit ? destination_edit->text().trimmed() : QString();
    // An id of 0 counts as no set, the same as an empty combo.
    if (!set || *set == 0 || destination.isEmpty()) {
        dialogs->information("Verify Backup", "Select a backup set and destination.");
        return;
    }
    const auto source = current_source_id();
    if (!source || *source == 0) {
        dialogs->information("Verify Backup", "Select the source backup you want to verify from the source list.");
        return;
    }
    start_operation("verify", *set, destination, source);
}

// Handles both verify and repair results; the repair branch returns early, so a repair never
// offers another repair.
void MainWindow::on_verify_result(qm::OperationKind kind, const qm::Record &result) {
    const bool cancelled = result.value("cancelled", false);
    const auto missing = qm::count_field(result, "files_missing");
    const auto damaged = qm::count_field(result, "files_damaged");
    // For example: "VERIFIED • 120 ok • 0 missing • 2 damaged • 3 not checkable".
    const QString summary = (cancelled ? QStringLiteral("VERIFY CANCELLED") : QStringLiteral("VERIFIED")) + BULLET +
                            QString::number(qm::count_field(result, "files_ok")) + " ok" + BULLET + QString::number(missing) +
                            " missing" + BULLET + QString::number(damaged) + " damaged" + BULLET +
                            QString::number(qm::count_field(result, "files_unchecked")) + " not checkable";
    log(summary);
    if (monitor_stats) monitor_stats->setText(summary);
    if (kind == qm::OperationKind::repair) {
        const auto repaired = qm::count_field(result, "files_repaired");
        log(QStringLiteral("REPAIR: %1 files copied again, %2 not repairable")
                .arg(repaired)
                .arg(qm::list_size(result, "not_repairable")));
        // The end phase is marked only for a repair that ran to its end, but the dialog below
        // appears even after a cancel if some copies could not be repaired.
        if (!cancelled && qm::list_size(result, "not_repairable") > 0) end_phase_ = QStringLiteral("COMPLETED WITH ERRORS");
        if (qm::list_size(result, "not_repairable") > 0)
            dialogs->critical("Verify Backup", QString::number(qm::list_size(result, "not_repairable")) +
                                                   " copies could not be repaired. See the live event console for "
                                                   "details.");
        return;
    }
    // A cancelled verify, or one with nothing missing or damaged, leaves end_phase_ as it is and
    // asks nothing.
    if (cancelled || missing + damaged == 0) return;
    // A verify that found damage has not ended well, whatever comes next.
    end_phase_ = QStringLiteral("PROBLEMS FOUND");
    // The problems are in the console already, one line each, from the engine.
    const QString text = QStringLiteral("%1 missing and %2 damaged copies; see the live event console for the list.\n\n"
                                        "Repair them now from the source?")
                             .arg(missing)
                             .arg(damaged);
    auto destination = result.find("destination");
    // Without a string destination in the result, or without a worker, no repair is offered,
    // though end_phase_ already says problems were found.
    if (destination == result.end() || !destination->is_string() || !worker) return;
    // The repair is for the source that was verified, which the selection
    // may have left while the verify ran; taken before asking, because the
    // question's own event loop can handle the verify's end meanwhile.
    const QString folder = text_of(destination->get<std::string>());
    const std::int64_t set_id = worker->set_id;
    const std::optional<std::int64_t> source = worker->source_id;
    // The QPointer turns null if the worker object is destroyed while the question is open.
    const QPointer<OperationWorker> verifying = worker;
    if (!dialogs->confirm("Verify Backup", text)) return;
    // The lambda captures copies, so the repair uses the values taken before the question,
    // whatever the selection is now.
    auto repair = [this, set_id, folder, source] { start_operation("repair", set_id, folder, source); };
    // Still held: the repair starts right after the verify's end is handled.
    if (verifying && worker == verifying) after_worker = repair;
    else repair();
}

void MainWindow::restore_from(const std::string &path) {
    // Refused while an operation runs or a worker object still exists.
    if (operation_running() || worker) {
        dialogs->information("QuillMere", "An operation is already running.");
        return;
    }
    const bool archive = is_zip_file(path);
    std::optional<std::int64_t> set = current_set_id();
    std::optional<std::int64_t> source_id;
    std::string backup_root;
    qm::RestoreOptions options;
    if (!archive) {
        // Which source's copies hold the path: root / source folder name / ...
        backup_root = qm::normal_path(bytes_of(browser_root ? browser_root->text().trimmed() : QString()));
        if (set && *set != 0) {
            for (const qm::Record &source : db.sources(*set)) {
                // The folder loses its final character before the comparisons. These then accept
                // the folder itself, or anything under folder + "/". For example, with folder
                // "/mnt/b/src", "/mnt/b/src/docs/a.txt" matches and adds "docs/a.txt" to
                // options.paths, while "/mnt/b/src2" does not match.
                std::string folder = qm::BackupEngine::_destination_for(backup_root, source, "");
                folder.pop_back();
                if (path != folder && path.rfind(folder + "/", 0) != 0) continue;
                source_id = source["id"].get<std::int64_t>();
                // A path equal to the folder adds no entry to options.paths, so the whole source
                // is restored.
                if (path != folder) options.paths.push_back(path.substr(folder.size() + 1));
                // The first source whose folder matches wins.
                break;
            }
        }
        if (!source_id) {
            dialogs->information("Restore",
                                 "Select a file or folder inside the backup copies of a source of the selected "
                                 "set, or a ZIP archive.");
            return;
        }
    }
    const QString target = dialogs->choose_directory(QStringLiteral("Restore To\u2026"));
    if (target.isEmpty()) return;
    const std::string target_bytes = bytes_of(target);
    // A set that keeps versions can bring files back as they were at a time.
    QString as_of;
    // *set is safe here: a non-archive path only gets this far with a source_id, which is found
    // only when a set is selected. Archives never ask for a time.
    if (!archive && qm::versions_days(db, *set)) {
        const std::optional<QString> answer = dialogs->ask_text(
            QStringLiteral("Restore To\u2026"), "As of (YYYY-mm-dd HH:MM), or empty for the latest backup");
        // Cancelling the question aborts the restore; an empty answer means the latest backup.
        if (!answer) return;
        as_of = answer->trimmed();
        if (!as_of.isEmpty()) {
            options.as_of = qm::local_minute(as_of.toStdString());
            if (!options.as_of) {
                dialogs->information("Restore", "\"" + as_of + "\" is no date and time of the form YYYY-mm-dd HH:MM.");
                return;
            }
        }
    }
    qm::Record preview;
    try {
        qm::BackupEngine engine(db);
        preview = archive ? qm::BackupEngine::restore_zip_preview(path, target_bytes, options)
                          : engine.restore_preview(*set, backup_root, source_id, target_bytes, options);
    } catch (const std::exception &e) {
        dialogs->critical("Restore", text_of(e.what()));
        return;
    }
    const auto files = qm::count_field(preview, "files");
    const auto existing = qm::count_field(preview, "existing");
    QString counts = QStringLiteral("%1 files, %2").arg(files).arg(human_size(qm::count_field(preview, "bytes")));
    if (!as_of.isEmpty()) counts += " as of " + as_of;
    // When files would be overwritten, a No does not cancel. The restore runs with overwrite
    // false, and on_restore_result then reports the files kept.
    if (existing > 0) {
        options.overwrite = dialogs->question(
            QStringLiteral("Restore To\u2026"),
            counts + QStringLiteral("; %1 would overwrite files that exist \u2014 overwrite them?").arg(existing));
    } else if (!dialogs->question(QStringLiteral("Restore To\u2026"), counts + " to " + target + " \u2014 restore them?")) {
        return;
    }
    // Holds the archive path, or the backup root for a folder restore. A ZIP restore runs with set
    // 0 when no set is selected, and with no source.
    pending_restore = PendingRestore{archive ? path : backup_root, target_bytes, options};
    if (archive) start_operation("restore-zip", set.value_or(0), text_of(path), std::nullopt);
    else start_operation("restore", *set, text_of(backup_root), source_id);
    // A refused start leaves nothing for the next one.
    pending_restore.reset();
}

// A cancel only logs. Otherwise errors take precedence over the note about kept files, so only one
// dialog is shown.
void MainWindow::on_restore_result(const qm::Record &result) {
    const auto errors = qm::list_size(result, "errors");
    if (result.value("cancelled", false)) {
        log("RESTORE cancelled: restored files preserved");
        return;
    }
    if (errors > 0) end_phase_ = QStringLiteral("COMPLETED WITH ERRORS");
    if (errors > 0)
        dialogs->critical("Restore", QString::number(errors) +
                                         " files could not be restored. See the live event console for details.");
    else if (qm::count_field(result, "files_kept") > 0)
        dialogs->information("Restore", QString::number(qm::count_field(result, "files_kept")) +
                                            " files were kept because a different file exists at the target.");
}
