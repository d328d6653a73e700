// SPDX-License-Identifier: GPL-3.0-or-later
// Live monitor: the card at the foot of the "Run Backup" tab, the rendering of
// progress events, and the once-a-second destination growth sampler.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "common/errors.h"
#include "common/text_format.h"
#include "common/record_fields.h"
#include "gui/activity_graph.h"
#include "gui/main_window.h"

namespace {

// The idle texts of the Transfer and Filesystem rows; the card starts with them and reset_monitor
// puts them back at the start of each run.
const char *const STATS_IDLE = "Files: 0 / 0    Data: 0 B / 0 B    Transfer: 0 B/s";
const char *const FS_IDLE = "Destination growth: 0 B/s    Session growth: 0 B    Peak: 0 B/s";

// Payload readers: a missing or odd-typed key reads as 0 or empty, so an
// event never fails to render.
QString text_of(const qm::Record &payload, const char *key) {
    auto it = payload.find(key);
    if (it == payload.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get_ref<const std::string &>());
    if (it->is_null()) return {};
    // Numbers, booleans, arrays and objects are shown as their JSON text, so a numeric value of 3
    // reads "3" rather than an empty string.
    return QString::fromStdString(it->dump());
}

QString commas(std::int64_t n) { return QString::fromStdString(qm::with_commas(n)); }

// Whole part of done * 1000 / max(total, 1), within 0..1000.
int per_mille(std::int64_t done, std::int64_t total) {
    if (done <= 0) return 0;
    // The 128-bit product keeps done * 1000 from overflowing for byte counts near the int64 limit.
    // A total of 0 or less divides by 1, so done=5 with total=0 gives 5000, which is clamped to
    // 1000. With done=1 and total=3 the result is 333.
    const __int128 value = static_cast<__int128>(done) * 1000 / std::max<std::int64_t>(total, 1);
    // This clamp also covers done running past total.
    return value >= 1000 ? 1000 : static_cast<int>(value);
}

QLabel *value_label(const QString &text) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);  // file paths are shown as typed, never as markup
    label->setMinimumWidth(0);
    label->setMinimumHeight(26);
    // The text can be selected with the mouse, so a shown path can be copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// The labels and bars built here are members that every writer tests for null. Until this has run,
// apply_worker_event returns at once and the sampler writes nothing.
QFrame *MainWindow::build_monitor_card() {
    auto *frame = new QFrame;
    frame->setObjectName("Card");
    frame->setMinimumHeight(330);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);

    auto *title = new QLabel("LIVE BACKUP MONITOR");
    title->setObjectName("CardTitle");
    layout->addWidget(title);

    auto *grid = new QGridLayout;
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    // The heights follow the order of the rows array below. Row 1, Current, gets 46 so that a
    // wrapped path has room for two lines.
    const int row_heights[] = {28, 46, 30, 30};
    for (int row = 0; row < 4; ++row) grid->setRowMinimumHeight(row, row_heights[row]);

    monitor_phase = value_label("READY");
    monitor_current = value_label("No active file");
    monitor_current->setWordWrap(true);
    monitor_current->setMinimumHeight(42);
    monitor_current->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    monitor_stats = value_label(STATS_IDLE);
    monitor_fs = value_label(FS_IDLE);
    const std::pair<const char *, QLabel *> rows[] = {
        {"Phase", monitor_phase}, {"Current", monitor_current}, {"Transfer", monitor_stats}, {"Filesystem", monitor_fs}};
    // Column 0 holds captions of fixed minimum width with no stretch, so any spare width goes to
    // the value column.
    for (int row = 0; row < 4; ++row) {
        auto *caption = new QLabel(rows[row].first);
        caption->setMinimumWidth(82);
        grid->addWidget(caption, row, 0);
        grid->addWidget(rows[row].second, row, 1);
    }
    layout->addLayout(grid);

    overall_progress = new QProgressBar;
    // Both bars count in per-mille, the scale per_mille returns, so %p shows a whole percent.
    overall_progress->setRange(0, 1000);
    overall_progress->setValue(0);
    overall_progress->setFormat("Overall %p%");
    layout->addWidget(overall_progress);

    file_progress = new QProgressBar;
    file_progress->setRange(0, 1000);
    file_progress->setValue(0);
    file_progress->setFormat("Current file %p%");
    layout->addWidget(file_progress);

    // The graph is parented to the frame. reset_monitor clears it, and sample_destination_activity
    // adds one value per sample.
    activity_graph = new ActivityGraph(frame);
    activity_graph->setMinimumHeight(60);
    activity_graph->setMaximumHeight(100);
    layout->addWidget(activity_graph, 0);
    return frame;
}

// One event on its own, as a direct caller expects: applied and shown at once.
void MainWindow::on_worker_event(const QString &name, const qm::Record &payload) {
    // Unlike deliver_batch, which applies a whole batch and then flushes once, this flushes after
    // a single event.
    apply_worker_event(name.toStdString(), payload);
    flush_monitor();
}

// Every event is applied in order, but only as figures: the texts are formed
// and the widgets written once per delivered batch (flush_monitor), since a
// run sends several events per file and setting a label costs a relayout.
void MainWindow::apply_worker_event(std::string_view name, const qm::Record &payload) {
    // Before build_monitor_card has run, events are dropped and not queued.
    if (!monitor_phase) return;
    using Line = MonitorPending::Line;
    MonitorPending &p = monitor_pending_;
    // take marks which line to show and copies the named counts into figures in key order, with
    // the rate set to 0 when no rate key is given. Slots past the given keys keep whatever an
    // earlier event of the batch left there; monitor_line reads only as many slots as its line has
    // keys.
    const auto take = [&](Line line, std::initializer_list<const char *> keys, const char *rate = nullptr) {
        p.line = line;
        int i = 0;
        for (const char *key : keys) p.figures[i++] = qm::count_field(payload, key);
        p.rate = rate ? qm::number_field(payload, rate) : 0.0;
    };
    // Each kind of event overwrites what an earlier one in the same batch set, so only the last
    // phase, current text and line reach flush_monitor.
    if (name == "phase") {
        p.phase = text_of(payload, "phase");
    } else if (name == "scan") {
        const QString current = text_of(payload, "current");
        // An empty or absent current text shows "Scanning…" instead.
        p.current = current.isEmpty() ? QStringLiteral("Scanning\u2026") : current;
        // current and current_path exclude each other: setting one resets the other, so the latest
        // event decides what the Current row shows.
        p.current_path.reset();
        take(Line::scan, {"files"});
    } else if (name == "compare_summary") {
        take(Line::compare, {"scanned", "new", "modified", "missing"});
    } else if (name == "plan") {
        take(Line::plan, {"files_total", "bytes_total"});
    } else if (name == "file_in_place") {
        // Nothing is copied: the line says so, and the file counts as whole.
        p.current = QStringLiteral("Found in place: %1").arg(text_of(payload, "path"));
        p.current_path.reset();
        p.file = 1000;
    } else if (name == "file_started") {
        auto path = payload.find("path");
        // A string path is kept as its raw bytes and is turned into a QString only at flush. Any
        // other value falls back to text_of.
        if (path != payload.end() && path->is_string()) {
            p.current_path = path->get_ref<const std::string &>();
            p.current.reset();
        } else {
            p.current = text_of(payload, "path");
            p.current_path.reset();
        }
        p.file = 0;
    } else if (name == "file_progress") {
        // Slots 2 and 3 are the overall bytes, and slots 4 and 5 are the current file's copied and
        // total bytes. The two bars are derived from them below.
        take(Line::file, {"files_done", "files_total", "overall_bytes", "overall_total", "copied", "total"}, "rate");
        p.file = per_mille(p.figures[4], p.figures[5]);
        p.overall = per_mille(p.figures[2], p.figures[3]);
    } else if (name == "overall") {
        take(Line::overall, {"files_done", "files_total", "bytes_done", "bytes_total"}, "rate");
        p.overall = per_mille(p.figures[2], p.figures[3]);
    } else if (name == "cancelled") {
        p.phase = QStringLiteral("CANCELLED");
    }
}

// Only the file and overall lines append a time estimate, taken from the overall bytes in slots 2
// and 3. Forming either line also feeds the sample window in time_left_text, so estimates advance
// once per flush. The plan line always shows 0 done.
QString MainWindow::monitor_line(const MonitorPending &p) {
    using Line = MonitorPending::Line;
    const std::int64_t *f = p.figures;
    switch (p.line) {
    case Line::none:
        return {};
    case Line::scan:
        return QStringLiteral("Scanned: %1 files").arg(commas(f[0]));
    case Line::compare:
        return QStringLiteral("Scanned: %1   New: %2   Modified: %3   Missing: %4")
            .arg(commas(f[0]), commas(f[1]), commas(f[2]), commas(f[3]));
    case Line::plan:
        return QStringLiteral("Files: 0 / %1    Data: 0 B / %2").arg(commas(f[0]), human_size(f[1]));
    case Line::file:
        return QStringLiteral("Files: %1 / %2    Data: %3 / %4    File: %5 / %6    File rate: %7/s")
                   .arg(commas(f[0]), commas(f[1]), human_size(f[2]), human_size(f[3]), human_size(f[4]),
                        human_size(f[5]), human_size(p.rate)) +
               time_left_text(f[2], f[3]);
    case Line::overall:
        return QStringLiteral("Files: %1 / %2    Data: %3 / %4    QuillMere: %5/s")
                   .arg(commas(f[0]), commas(f[1]), human_size(f[2]), human_size(f[3]), human_size(p.rate)) +
               time_left_text(f[2], f[3]);
    }
    // This is reached only by a value outside the enumerators.
    return {};
}

void MainWindow::flush_monitor() {
    // Swapping in an empty MonitorPending lets the next batch start with nothing set. Each
    // optional is set only if an event touched it, so a widget is written only when its figure
    // changed.
    MonitorPending p = std::exchange(monitor_pending_, MonitorPending{});
    if (p.phase && monitor_phase) monitor_phase->setText(*p.phase);
    if (p.current_path && monitor_current) monitor_current->setText(QString::fromStdString(*p.current_path));
    if (p.current && monitor_current) monitor_current->setText(*p.current);
    if (p.line != MonitorPending::Line::none && monitor_stats) monitor_stats->setText(monitor_line(p));
    // The test is for presence, so a value of 0 is still written to the bar.
    if (p.overall && overall_progress) overall_progress->setValue(*p.overall);
    if (p.file && file_progress) file_progress->setValue(*p.file);
}

// "    Time left: …" once a run has gone on for a few seconds, from the bytes
// still to copy and the rate of the last few seconds; empty before that, and
// when nothing is known to be left or nothing moved lately.
QString MainWindow::time_left_text(std::int64_t done, std::int64_t total) {
    const qint64 now = run_elapsed_ms();
    // While run_elapsed_ms is negative, no sample is taken and no estimate is given.
    if (now < 0) return {};
    // Samples at least 250 ms apart, the last ten seconds of them.
    if (rate_samples_.empty() || now - rate_samples_.back().first >= 250) rate_samples_.emplace_back(now, done);
    while (rate_samples_.size() > 2 && now - rate_samples_.front().first > 10000) rate_samples_.pop_front();
    // For example, with now=8000, the oldest sample at (0, 0), done=40 MB and total=100 MB, the
    // window is 8 s long. The rate is 5 MB/s and the estimate is 12 s, shown as "12 s".
    if (now < 5000 || done >= total || rate_samples_.size() < 2) return {};
    const auto &[t0, b0] = rate_samples_.front();
    const double seconds = (now - t0) / 1000.0;
    const double rate = seconds > 0 ? (done - b0) / seconds : 0.0;
    if (rate <= 0) return {};
    // Adding 0.999 rounds nearly any fraction up, so 0.2 s left shows "1 s" and not "0 s".
    const auto left = static_cast<std::int64_t>((total - done) / rate + 0.999);
    QString text;
    // For example, left=3725 gives "1 h 02 min" and left=125 gives "2 min 05 s".
    if (left >= 3600)
        text = QStringLiteral("%1 h %2 min").arg(left / 3600).arg((left % 3600) / 60, 2, 10, QLatin1Char('0'));
    else if (left >= 60)
        text = QStringLiteral("%1 min %2 s").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    else
        text = QStringLiteral("%1 s").arg(left);
    return QStringLiteral("    Time left: ") + text;
}

// The phase label is left alone; start_operation sets it. Clearing the pending figures and the
// rate window keeps a new run from showing or averaging over the last one.
void MainWindow::reset_monitor() {
    if (overall_progress) overall_progress->setValue(0);
    if (file_progress) file_progress->setValue(0);
    if (monitor_current) monitor_current->setText(QStringLiteral("Preparing operation\u2026"));
    if (monitor_stats) monitor_stats->setText(STATS_IDLE);
    if (monitor_fs) monitor_fs->setText(FS_IDLE);
    if (activity_graph) activity_graph->clear();
    destination_peak_rate = 0.0;
    destination_last_used.reset();
    destination_session_start.reset();
    monitor_pending_ = MonitorPending{};
    rate_samples_.clear();
}

std::int64_t MainWindow::filesystem_used_bytes(const QString &path) {
    const QByteArray bytes = QFile::encodeName(path);
    struct statvfs info {};
    // A failing statvfs throws through qm::throw_errno, named by the encoded path.
    if (::statvfs(bytes.constData(), &info) != 0) qm::throw_errno(bytes.toStdString());
    // f_bavail, not f_bfree: reserved blocks count as used.
    const auto total = static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize);
    const auto free = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    return total - free;
}

// If the first reading fails, the failure is logged and the timer is not started, so no samples
// are taken for this run.
void MainWindow::start_destination_monitor(const QString &destination) {
    std::int64_t used = 0;
    try {
        used = read_used_bytes(destination);
    } catch (const std::exception &e) {
        log(QStringLiteral("Destination monitor unavailable: %1").arg(QString::fromStdString(e.what())));
        return;
    }
    // One reading seeds both figures, so the first interval and the session growth are measured
    // from the same point.
    destination_last_used = used;
    destination_session_start = used;
    destination_path_monitored = destination;
    fs_timer->start();
}

void MainWindow::sample_destination_activity() {
    if (!destination_path_monitored) return;
    try {
        const std::int64_t used = read_used_bytes(*destination_path_monitored);
        // After reset_monitor nothing has been read yet, so the first sample only sets the
        // baseline and shows nothing.
        if (!destination_last_used) {
            destination_last_used = used;
            return;
        }
        // Freed space is no growth; neither figure ever goes below zero.
        const std::int64_t growth = std::max<std::int64_t>(0, used - *destination_last_used);
        destination_last_used = used;
        const std::int64_t since_start =
            destination_session_start ? std::max<std::int64_t>(0, used - *destination_session_start) : 0;
        // The peak is the largest single-sample growth since the last reset_monitor.
        destination_peak_rate = std::max(destination_peak_rate, static_cast<double>(growth));
        if (activity_graph) activity_graph->add_value(static_cast<double>(growth));
        if (monitor_fs)
            monitor_fs->setText(QStringLiteral("Destination growth: %1/s    Session growth: %2    Peak: %3/s")
                                    .arg(human_size(growth), human_size(since_start),
                                         human_size(destination_peak_rate)));
    } catch (const std::exception &e) {
        // One failed reading stops sampling for the rest of the run. The monitored path stays set.
        fs_timer->stop();
        log(QStringLiteral("Destination activity monitor stopped: %1").arg(QString::fromStdString(e.what())));
    }
}
