// SPDX-License-Identifier: GPL-3.0-or-later
// Times one incremental backup started from the main window, the way the
// "Run Selected Backup" button starts it, until the window's finished handler
// has run (the worker is released). The window is offscreen and is driven
// through its own slots; no dialog ever opens.
//   window_bench [--show] SOURCE DEST [WORKDIR]
// With --show the window is shown on the display in DISPLAY (an X server
// such as Xvfb), on the Backup Sets page with the live monitor in view, as a
// user watching the run sees it; without it, it runs offscreen.
// A fresh catalogue is made in WORKDIR (default: a new temporary folder),
// with one set, the source and the destination, and the source is baselined
// first (not timed), so the timed run is the first full backup after a
// baseline, like `quillmere-cli backup` after `quillmere-cli baseline`.
// Prints the seconds of the timed run on standard output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "gui/dialogs.h"
#include "silent_dialogs.h"
#include "gui/main_window.h"
#include "gui/workers.h"

namespace {

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::int64_t count_in(const qm::Record &r, const char *key) {
    auto it = r.find(key);
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool show = argc > 1 && std::string(argv[1]) == "--show";
    const int first = show ? 2 : 1;
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: window_bench [--show] SOURCE DEST [WORKDIR]\n");
        return 2;
    }
    if (show) {
        if (qgetenv("DISPLAY").isEmpty()) {
            std::fprintf(stderr, "window_bench: --show needs DISPLAY (start Xvfb first)\n");
            return 2;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    }
    QApplication app(argc, argv);
    const std::string source = argv[first];
    const std::string destination = argv[first + 1];

    QTemporaryDir temp;
    const QString work = argc > first + 2 ? QString::fromLocal8Bit(argv[first + 2]) : temp.path();
    QDir().mkpath(work);
    const std::string db_path = QFile::encodeName(work).toStdString() + "/data/quillmere.db";

    try {
        qm::DatabaseManager db(db_path);
        const std::int64_t set_id = db.create_backup_set("bench");
        db.add_source(set_id, source);
        db.set_destination(set_id, destination);
        const std::int64_t source_id = db.sources(set_id).front().at("id").get<std::int64_t>();
        {
            qm::BackupEngine engine(db, nullptr, nullptr, nullptr);
            engine.generate_baseline(set_id, source_id);
        }

        auto dialogs = std::make_shared<SilentDialogs>();
        // Root beside this program, where the build puts assets/, so the
        // window is styled as the desktop program is.
        MainWindow window(QCoreApplication::applicationDirPath(), db, dialogs);
        window.resize(1280, 860);
        if (show) {
            // The page and tab where the monitor is, as after "Run Selected Backup".
            window.stack->setCurrentIndex(1);
            window.tabs->setCurrentIndex(1);
        }
        window.show();
        if (show && !QTest::qWaitForWindowExposed(&window, 10000)) {
            std::fprintf(stderr, "window_bench: the window was never shown on the display\n");
            return 1;
        }
        app.processEvents();
        // The constructor already selected the only set and its only source
        // and loaded the saved destination; make sure of what runs.
        if (window.current_source_id() != source_id) {
            std::fprintf(stderr, "window_bench: the window did not select the source\n");
            return 1;
        }
        window.destination_edit->setText(QFile::decodeName(QByteArray::fromStdString(destination)));
        // Diagnosis only: QM_WINDOW_PART=no-console drops the console lines
        // (the window's log() does nothing without its console), to show
        // what the line-per-file console costs.
        if (qgetenv("QM_WINDOW_PART") == "no-console") window.console = nullptr;

        const double cpu_process_start = cpu_seconds(RUSAGE_SELF), cpu_main_start = cpu_seconds(RUSAGE_THREAD);
        const auto start = std::chrono::steady_clock::now();
        window.run_incremental();
        // When the engine's thread ends, as against when the window has
        // handled everything it sent: the difference is the interface's backlog.
        std::atomic<double> worker_seconds{0.0};
        // Diagnosis only: QM_WINDOW_PART=no-events leaves the window's
        // receivers off the worker's events and lines, which the worker still
        // forms and emits: what they cost on the interface thread.
        if (window.worker && qgetenv("QM_WINDOW_PART") == "no-events") {
            QObject::disconnect(window.worker.data(), &OperationWorker::progress_event, &window, nullptr);
            QObject::disconnect(window.worker.data(), &OperationWorker::log_line, &window, nullptr);
        }
        if (window.worker)
            QObject::connect(
                window.worker.data(), &QThread::finished, window.worker.data(),
                [&] {
                    worker_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                },
                Qt::DirectConnection);
        // Responsiveness during the run (figures on standard error):
        // QM_PAGE_SWITCH=1 switches pages every 500 ms and times each switch
        // until it is painted, and how late the switch's timer fired;
        // QM_CANCEL_AFTER=SECONDS clicks cancel then and times it until the
        // phase reads "CANCELLING SAFELY" and until the window is READY again.
        double switch_max_ms = 0, late_max_ms = 0;
        int switches = 0;
        QTimer switcher;
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (qgetenv("QM_PAGE_SWITCH") == "1") {
            QObject::connect(&switcher, &QTimer::timeout, [&] {
                const auto fired = std::chrono::steady_clock::now();
                late_max_ms = std::max(late_max_ms, std::chrono::duration<double, std::milli>(fired - due).count());
                window.stack->setCurrentIndex(window.stack->currentIndex() == 1 ? 4 : 1);
                window.repaint();
                const auto painted = std::chrono::steady_clock::now();
                switch_max_ms = std::max(switch_max_ms, std::chrono::duration<double, std::milli>(painted - fired).count());
                ++switches;
                due = painted + std::chrono::milliseconds(500);
            });
            switcher.start(500);
        }
        std::optional<std::chrono::steady_clock::time_point> cancelled_at;
        double ack_ms = -1;
        const double cancel_after = qEnvironmentVariableIsSet("QM_CANCEL_AFTER") ? qgetenv("QM_CANCEL_AFTER").toDouble() : -1;
        if (cancel_after >= 0)
            QTimer::singleShot(int(cancel_after * 1000), [&] {
                cancelled_at = std::chrono::steady_clock::now();
                window.cancel_operation();
                window.monitor_phase->repaint();
                ack_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *cancelled_at).count();
            });
        while (window.worker || window.operation_running())
            app.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
        const auto ended = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(ended - start).count();
        // CPU of the timed run: steadier than wall time on a shared machine.
        const double cpu_main = cpu_seconds(RUSAGE_THREAD) - cpu_main_start;
        const double cpu_all = cpu_seconds(RUSAGE_SELF) - cpu_process_start;
        std::fprintf(stderr, "cpu s: interface thread %.3f, other threads %.3f\n", cpu_main, cpu_all - cpu_main);
        switcher.stop();
        if (switches)
            std::fprintf(stderr, "page switches %d, slowest %.1f ms until painted, timer late by at most %.1f ms\n",
                         switches, switch_max_ms, late_max_ms);
        if (cancelled_at)
            std::fprintf(stderr, "cancel shown after %.1f ms, READY %.1f ms after the click, files copied before: %s\n",
                         ack_ms, std::chrono::duration<double, std::milli>(ended - *cancelled_at).count(),
                         qPrintable(window.monitor_stats->text()));

        for (const QString &box : dialogs->shown) std::fprintf(stderr, "dialog: %s\n", qPrintable(box));
        if (cancelled_at) return 0;
        if (!window.last_report) {
            std::fprintf(stderr, "window_bench: no report came back\n");
            return 1;
        }
        const qm::Record &report = *window.last_report;
        std::fprintf(stderr, "files_copied %lld, errors %zu\n", static_cast<long long>(count_in(report, "files_copied")),
                     report.contains("errors") ? report["errors"].size() : std::size_t{0});
        std::fprintf(stderr, "worker thread ended at %.3f s\n", worker_seconds.load());
        std::printf("%.3f\n", seconds);
        return report.contains("errors") && !report["errors"].empty() ? 1 : 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "window_bench: %s\n", e.what());
        return 1;
    }
}
