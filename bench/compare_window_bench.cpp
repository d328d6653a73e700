// SPDX-License-Identifier: GPL-3.0-or-later
// Measures one comparison started from the Compare page of the main window,
// the way a user starts it: the "Compare Selected Source" button, the worker,
// the result handler, and the table painted with its rows.
//   compare_window_bench SOURCE WORKDIR
// The catalogue lives in WORKDIR/data; the first run makes it (one set, the
// source) and baselines the source in a child process, so neither that work
// nor its memory is part of what is measured. Later runs reuse it.
// Prints on standard output, one "name value" per line:
//   rows               rows in the table
//   click_to_worker_s  from the click until the worker hands over its result
//   worker_to_shown_s  from then until the table is set and painted once
//   idle_rss_kib       resident memory just before the click
//   peak_rss_kib       highest resident memory from the click to the end
//   bytes_per_file     (peak - idle) / rows
//   shown_rss_kib      resident memory with the table shown, the run's
//                      leftovers handed back to the system: what the rows
//                      cost while the user reads them
//   scroll_end_s       a jump to the last row, until it is painted
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>  // older windows: the bench reads either kind of table
#include <QTest>
#include <QTimer>

#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "gui/dialogs.h"
#include "silent_dialogs.h"
#include "gui/main_window.h"
#include "gui/workers.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB.
long status_kib(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// Sets the high-water mark back to the present resident size, so that the
// peak read later belongs to the measured run alone.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Makes the catalogue and baselines the source in a child process.
int prepare(const std::string &db_path, const std::string &source) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        try {
            qm::DatabaseManager db(db_path);
            const std::int64_t set_id = db.create_backup_set("bench");
            db.add_source(set_id, source);
            const std::int64_t source_id = db.sources(set_id).front().at("id").get<std::int64_t>();
            const qm::Record summary = qm::BackupEngine(db).generate_baseline(set_id, source_id);
            std::fprintf(stderr, "baseline: %lld files\n",
                         static_cast<long long>(summary.at("scanned").get<std::int64_t>()));
            db.close();
            std::_Exit(0);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "compare_window_bench: baseline: %s\n", e.what());
            std::_Exit(1);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Notes the first paint of the table's viewport once it has rows; the time is
// taken when that paint has been handled.
class PaintWatch : public QObject {
public:
    PaintWatch(QAbstractItemView *view) : view_(view) { view->viewport()->installEventFilter(this); }
    std::optional<Clock::time_point> shown;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !armed_ && view_->model() && view_->model()->rowCount() > 0) {
            armed_ = true;
            QTimer::singleShot(0, this, [this] { shown = Clock::now(); });
        }
        return false;
    }

private:
    QAbstractItemView *view_;
    bool armed_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: compare_window_bench SOURCE WORKDIR\n");
        return 2;
    }
    const std::string source = argv[1];
    const std::string work = argv[2];
    const std::string db_path = work + "/data/quillmere.db";
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) {
        QDir().mkpath(QFile::decodeName(QByteArray::fromStdString(work)));
        if (prepare(db_path, source) != 0) return 1;
    }

    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    try {
        qm::DatabaseManager db(db_path);
        auto dialogs = std::make_shared<SilentDialogs>();
        MainWindow window(QCoreApplication::applicationDirPath(), db, dialogs);
        window.resize(1280, 860);
        window.stack->setCurrentIndex(3);  // the Compare page
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 10000)) {
            std::fprintf(stderr, "compare_window_bench: the window was never shown\n");
            return 1;
        }
        QPushButton *button = nullptr;
        for (auto *b : window.stack->widget(3)->findChildren<QPushButton *>())
            if (b->text() == "Compare Selected Source") button = b;
        if (!button || !window.current_source_id()) {
            std::fprintf(stderr, "compare_window_bench: no compare button or no source selected\n");
            return 1;
        }
        PaintWatch watch(window.compare_table);
        // Settle: the first paints and whatever the window does at start.
        for (int i = 0; i < 20; ++i) {
            app.processEvents();
            QTest::qWait(10);
        }
        ::malloc_trim(0);
        const long idle = status_kib("VmRSS:");
        if (!reset_peak()) std::fprintf(stderr, "compare_window_bench: the peak could not be reset\n");

        const auto clicked = Clock::now();
        QTest::mouseClick(button, Qt::LeftButton);
        std::atomic<std::int64_t> worker_end{0};
        if (!window.worker) {
            std::fprintf(stderr, "compare_window_bench: the click started no worker\n");
            return 1;
        }
        // On the worker's thread, as it hands over the result.
        QObject::connect(
            window.worker.data(), &OperationWorker::result_ready, window.worker.data(),
            [&] { worker_end = Clock::now().time_since_epoch().count(); }, Qt::DirectConnection);
        while (window.worker || !watch.shown)
            app.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
        const long peak = status_kib("VmHWM:");
        const Clock::time_point ended{Clock::duration(worker_end.load())};
        const long rows = window.compare_table->model()->rowCount();
        ::malloc_trim(0);
        const long shown = status_kib("VmRSS:");
        const auto scroll_start = Clock::now();
        window.compare_table->scrollToBottom();
        window.compare_table->viewport()->repaint();
        const double scroll_end = seconds(scroll_start, Clock::now());

        for (const QString &box : dialogs->shown) std::fprintf(stderr, "dialog: %s\n", qPrintable(box));
        std::fprintf(stderr, "summary: %s\n", qPrintable(window.compare_summary->text()));
        std::printf("rows %ld\n", rows);
        std::printf("click_to_worker_s %.3f\n", seconds(clicked, ended));
        std::printf("worker_to_shown_s %.3f\n", seconds(ended, *watch.shown));
        std::printf("idle_rss_kib %ld\n", idle);
        std::printf("peak_rss_kib %ld\n", peak);
        std::printf("bytes_per_file %.1f\n", rows > 0 ? double(peak - idle) * 1024.0 / double(rows) : 0.0);
        std::printf("shown_rss_kib %ld\n", shown);
        std::printf("scroll_end_s %.3f\n", scroll_end);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "compare_window_bench: %s\n", e.what());
        return 1;
    }
}
