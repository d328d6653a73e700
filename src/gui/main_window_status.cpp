// SPDX-License-Identifier: GPL-3.0-or-later
// Dashboard status lines (last success, last outcome, drive and free space
// per set and source) and the desktop notification when a run ends.
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "core/operations/run_status.h"
#include "database/manager.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "notify/desktop_notification.h"

namespace {

// The spaced bullet that separates the parts of one status line.
const QString BULLET = QStringLiteral(" \u2022 ");

QString text_of(const std::string &bytes) { return QString::fromStdString(bytes); }

QString drive_text(const qm::StatusLine &line) {
    // "none" is the drive value of a set that has no saved destination.
    if (line.drive == "none") return "no destination saved";
    QString text = "drive " + text_of(line.drive);
    // Free space is appended only when free_bytes holds a value.
    if (line.free_bytes) text += ", " + MainWindow::human_size(*line.free_bytes) + " free";
    return text;
}

// Builds one line such as "Docs • /home/me • last success never • last run none • no destination
// saved". An empty or unparsable last_success gives "never". Ages are measured from the same `now`
// the catalogue read used.
QString status_text(const qm::StatusLine &line, std::time_t now) {
    QString text = text_of(line.set_name);
    if (!line.source_path.empty()) text += BULLET + text_of(line.source_path);
    QString success = "never";
    if (auto when = qm::parse_iso_time(line.last_success)) success = text_of(qm::age_text(now - *when));
    text += BULLET + "last success " + success;
    text += BULLET + "last run " + (line.last_outcome.empty() ? QString("none") : text_of(line.last_outcome));
    text += BULLET + drive_text(line);
    return text;
}

}  // namespace

QFrame *MainWindow::build_status_card() {
    auto *frame = new QFrame;
    frame->setObjectName("Card");
    auto *layout = new QVBoxLayout(frame);
    auto *heading = new QLabel("BACKUP STATUS");
    heading->setObjectName("CardTitle");
    layout->addWidget(heading);
    // Stays empty until refresh_dashboard_status fills it.
    status_box = new QVBoxLayout;
    status_box->setSpacing(4);
    layout->addLayout(status_box);
    return frame;
}

void MainWindow::refresh_dashboard_status() {
    if (!status_box) return;
    // status_thread is non-null exactly while a drive lookup is running.
    if (status_thread) {
        // One lookup at a time; the newest request runs when it ends.
        status_refresh_again = true;
        return;
    }
    const std::time_t now = std::time(nullptr);
    // Shared so the lookup thread fills the same vector that the finished handler reads on the
    // window's thread.
    auto lines = std::make_shared<std::vector<qm::StatusLine>>();
    try {
        // Reads only: a running backup's write lock does not hold them up.
        *lines = qm::catalogue_status(db, now);
    } catch (const std::exception &e) {
        log(QString("Dashboard status not read: ") + QString::fromUtf8(e.what()));
        return;
    }
    // lsblk and statvfs can take their time on a slow or sleeping drive.
    status_thread = QThread::create([lines] { qm::locate_drives(*lines); });
    connect(status_thread, &QThread::finished, this, [this, lines, now] {
        // Deletes each old line's label and layout item before the new lines are added.
        while (QLayoutItem *item = status_box->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (lines->empty()) {
            auto *label = new QLabel("No backup sets yet.");
            label->setObjectName("StatusLine");
            status_box->addWidget(label);
        }
        for (const auto &line : *lines) {
            auto *label = new QLabel(status_text(line, now));
            label->setTextFormat(Qt::PlainText);  // names and paths, never markup
            label->setObjectName("StatusLine");
            label->setProperty("warning", line.warning());
            label->setWordWrap(true);
            status_box->addWidget(label);
        }
        // deleteLater, because the thread object is still emitting `finished`. Clearing the
        // pointer lets the next refresh start a new lookup.
        status_thread->deleteLater();
        status_thread = nullptr;
        if (status_refresh_again) {
            status_refresh_again = false;
            refresh_dashboard_status();
        }
    });
    status_thread->start();
}

// A sender that is not an OperationWorker is ignored. Otherwise the answer releases the worker
// that is waiting on it.
void MainWindow::on_space_short(qint64 free_bytes, qint64 needed_bytes) {
    auto *asking = qobject_cast<OperationWorker *>(sender());
    if (!asking) return;
    const bool go_on = dialogs->question(
        "Backup", "The destination has " + human_size(static_cast<std::int64_t>(free_bytes)) +
                      " free; this run needs " + human_size(static_cast<std::int64_t>(needed_bytes)) +
                      ". Files that do not fit will fail.\n\nCopy anyway?");
    asking->answer_space(go_on);
}

void MainWindow::announce_run_end(std::optional<qm::OperationKind> kind, bool failed, bool cancelled,
                                  std::int64_t errors) {
    // Only backup runs notify; an empty `kind` differs from both kinds and returns here.
    if (kind != qm::OperationKind::incremental && kind != qm::OperationKind::zip) return;
    if (isActiveWindow()) return;  // the user is looking already
    std::string set_name;
    if (worker) {
        // The set name is best effort: a missing set, a non-string name or a read error leaves it
        // empty.
        try {
            if (auto set = db.backup_set(worker->set_id); set && (*set)["name"].is_string()) set_name = (*set)["name"];
        } catch (const std::exception &) {
            // A notification without the name is still worth sending.
        }
    }
    qm::send_desktop_notification(qm::run_end_title(failed, cancelled, errors), set_name, false);
}
