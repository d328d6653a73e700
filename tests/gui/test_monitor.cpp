// SPDX-License-Identifier: GPL-3.0-or-later
// Live monitor: event texts and bars, reset, the destination sampler with fed
// readings, its failure lines, and the activity graph's ring and painting.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <deque>
#include <memory>

#include "common/errors.h"
#include "database/manager.h"
#include "gui/activity_graph.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "gui/record_meta.h"
#include "support/fake_dialogs.h"

namespace {

const QString UNCHANGED = "<unchanged>";

qm::Record payload_of(const char *json) { return qm::Record::parse(json); }

}  // namespace

class TestMonitor : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    std::unique_ptr<qm::DatabaseManager> db;
    std::unique_ptr<MainWindow> window;
    std::shared_ptr<FakeDialogs> dialogs;
    std::deque<qm::Record> readings;  // numbers, or a string meaning "fail with this message"
    int reads = 0;

    QStringList console_lines() const { return window->console->toPlainText().split('\n', Qt::SkipEmptyParts); }

    // Sets the monitor to known texts so "unchanged" can be told apart.
    void preset() {
        window->monitor_phase->setText("P");
        window->monitor_current->setText("C");
        window->monitor_stats->setText("S");
        window->file_progress->setValue(500);
        window->overall_progress->setValue(500);
    }

private slots:
    void init() {
        QVERIFY(tmp.isValid());
        db = std::make_unique<qm::DatabaseManager>(QFile::encodeName(tmp.path() + "/data/quillmere.db").toStdString());
        dialogs = std::make_shared<FakeDialogs>();
        window = std::make_unique<MainWindow>(tmp.path(), *db, dialogs);
        if (!window->monitor_phase) window->build_monitor_card()->setParent(window.get());
        readings.clear();
        reads = 0;
        window->read_used_bytes = [this](const QString &) -> std::int64_t {
            ++reads;
            if (readings.empty()) throw qm::AppError("no reading scripted");
            qm::Record next = readings.front();
            readings.pop_front();
            if (next.is_string()) throw qm::SystemError(ENOENT, next.get<std::string>());
            return next.get<std::int64_t>();
        };
    }

    void cleanup() {
        window.reset();
        db.reset();
    }

    void card_initial_state() {
        // GIVEN a new window THEN the monitor shows its idle texts and empty bars
        QCOMPARE(window->monitor_phase->text(), QString("READY"));
        QCOMPARE(window->monitor_current->text(), QString("No active file"));
        QCOMPARE(window->monitor_stats->text(), QString("Files: 0 / 0    Data: 0 B / 0 B    Transfer: 0 B/s"));
        QCOMPARE(window->monitor_fs->text(),
                 QString("Destination growth: 0 B/s    Session growth: 0 B    Peak: 0 B/s"));
        for (QProgressBar *bar : {window->overall_progress, window->file_progress}) {
            QCOMPARE(bar->minimum(), 0);
            QCOMPARE(bar->maximum(), 1000);
            QCOMPARE(bar->value(), 0);
        }
        QCOMPARE(window->overall_progress->format(), QString("Overall %p%"));
        QCOMPARE(window->file_progress->format(), QString("Current file %p%"));
        for (QLabel *label : {window->monitor_phase, window->monitor_current, window->monitor_stats, window->monitor_fs}) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QCOMPARE(label->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
        }
        QCOMPARE(window->activity_graph->samples(), 90);
        QCOMPARE(window->activity_graph->maximumHeight(), 100);
    }

    void event_texts_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<int>("file_bar");
        QTest::addColumn<int>("overall_bar");
        const QString u = UNCHANGED;
        QTest::newRow("phase") << "phase" << R"({"phase":"COPYING"})" << "COPYING" << u << u << 500 << 500;
        QTest::newRow("scan with a file")
            << "scan" << R"({"files":1250,"current":"/src/<b>x</b>.txt"})" << u << "/src/<b>x</b>.txt"
            << "Scanned: 1,250 files" << 500 << 500;
        QTest::newRow("scan at the end") << "scan" << R"({"files":60,"current":""})" << u << "Scanning\u2026"
                                         << "Scanned: 60 files" << 500 << 500;
        QTest::newRow("compare_summary")
            << "compare_summary" << R"({"scanned":12345,"new":1000,"modified":2,"unchanged":9,"missing":1234567})"
            << u << u << "Scanned: 12,345   New: 1,000   Modified: 2   Missing: 1,234,567" << 500 << 500;
        QTest::newRow("plan empty")
            << "plan" << R"({"files_total":0,"files_done":0,"bytes_total":0,"bytes_done":0,"phase":"initial"})" << u
            << u << "Files: 0 / 0    Data: 0 B / 0 B" << 500 << 500;
        QTest::newRow("plan") << "plan" << R"({"files_total":1500,"bytes_total":1536,"phase":"zip"})" << u << u
                              << "Files: 0 / 1,500    Data: 0 B / 1.5 KB" << 500 << 500;
        QTest::newRow("file_started") << "file_started" << R"({"path":"/src/a&b.txt","destination":"/d","size":3})"
                                      << u << "/src/a&b.txt" << u << 0 << 500;
        QTest::newRow("file_in_place")
            << "file_in_place" << R"({"path":"/src/a&b.txt","destination":"/d","size":3})" << u
            << "Found in place: /src/a&b.txt" << u << 1000 << 500;
        QTest::newRow("file_progress")
            << "file_progress"
            << R"({"path":"/p","copied":512,"total":1024,"rate":523.25,"overall_bytes":2048,"overall_total":1048576,"files_done":1000,"files_total":2000})"
            << u << u << "Files: 1,000 / 2,000    Data: 2.0 KB / 1.0 MB    File: 512 B / 1.0 KB    File rate: 523.25 B/s"
            << 500 << 1;
        QTest::newRow("file_progress above total")
            << "file_progress"
            << R"({"copied":2000,"total":1000,"rate":1.0,"overall_bytes":4096,"overall_total":1024,"files_done":0,"files_total":1})"
            << u << u << "Files: 0 / 1    Data: 4.0 KB / 1.0 KB    File: 2.0 KB / 1000 B    File rate: 1.0 B/s" << 1000
            << 1000;
        QTest::newRow("file_progress zero totals")
            << "file_progress" << R"({"copied":0,"total":0,"rate":0.0,"overall_bytes":0,"overall_total":0})" << u << u
            << "Files: 0 / 0    Data: 0 B / 0 B    File: 0 B / 0 B    File rate: 0.0 B/s" << 0 << 0;
        QTest::newRow("file_progress keys missing")
            << "file_progress" << "{}" << u << u
            << "Files: 0 / 0    Data: 0 B / 0 B    File: 0 B / 0 B    File rate: 0.0 B/s" << 0 << 0;
        QTest::newRow("overall")
            << "overall" << R"({"files_done":2,"files_total":4,"bytes_done":3145728,"bytes_total":4194304,"rate":1048576.5})"
            << u << u << "Files: 2 / 4    Data: 3.0 MB / 4.0 MB    QuillMere: 1.0 MB/s" << 500 << 750;
        QTest::newRow("overall of empty files")
            << "overall" << R"({"files_done":3,"files_total":3,"bytes_done":0,"bytes_total":0,"rate":0.0})" << u << u
            << "Files: 3 / 3    Data: 0 B / 0 B    QuillMere: 0.0 B/s" << 500 << 0;
        QTest::newRow("cancelled") << "cancelled" << R"({"operation":"zip"})" << "CANCELLED" << u << u << 500 << 500;
        QTest::newRow("source") << "source" << R"({"source":"/src"})" << u << u << u << 500 << 500;
        QTest::newRow("file_finished") << "file_finished" << R"({"path":"/p","destination":"/d","size":1})" << u << u
                                       << u << 500 << 500;
    }

    void event_texts() {
        QFETCH(QString, event);
        QFETCH(QString, payload);
        QFETCH(QString, phase);
        QFETCH(QString, current);
        QFETCH(QString, stats);
        QFETCH(int, file_bar);
        QFETCH(int, overall_bar);
        // GIVEN a monitor with known texts
        preset();
        // WHEN one event arrives
        window->on_worker_event(event, payload_of(payload.toUtf8().constData()));
        // THEN exactly the expected widgets change
        QCOMPARE(window->monitor_phase->text(), phase == UNCHANGED ? QString("P") : phase);
        QCOMPARE(window->monitor_current->text(), current == UNCHANGED ? QString("C") : current);
        QCOMPARE(window->monitor_stats->text(), stats == UNCHANGED ? QString("S") : stats);
        QCOMPARE(window->file_progress->value(), file_bar);
        QCOMPARE(window->overall_progress->value(), overall_bar);
    }

    void time_left_once_a_run_has_gone_on() {
        // GIVEN a run whose clock the test sets: 1.2 GB to copy at 100 MB/s
        qint64 now = 0;
        window->run_elapsed_ms = [&now] { return now; };
        auto overall = [this](std::int64_t done) {
            const qm::Record payload{{"files_done", done / 100000000}, {"files_total", 12},
                                     {"bytes_done", done},           {"bytes_total", 1200000000},
                                     {"rate", 100000000.0}};
            window->on_worker_event("overall", payload);
            return window->monitor_stats->text();
        };
        const QString base = "Files: %1 / 12    Data: %2 / 1.1 GB    QuillMere: 95.4 MB/s";
        // WHEN the first seconds pass THEN the designed text alone
        for (now = 0; now < 5000; now += 1000) QCOMPARE(overall(now * 100000), base.arg(now / 1000).arg(human(now * 100000)));
        // WHEN the run has gone on for a few seconds THEN the time left from
        // the rate of the last seconds: 700 MB to go at 100 MB/s
        now = 5000;
        QCOMPARE(overall(500000000), base.arg(5).arg("476.8 MB") + "    Time left: 7 s");
        // WHEN the copy slows to 10 MB/s for the last ten seconds THEN the
        // recent rate counts, not the average of the run
        for (int i = 1; i <= 10; ++i) {
            now += 1000;
            overall(500000000 + i * 10000000);
        }
        QCOMPARE(overall(600000000), base.arg(6).arg("572.2 MB") + "    Time left: 1 min 00 s");
        // WHEN nothing is left THEN no estimate
        QCOMPARE(overall(1200000000), base.arg(12).arg("1.1 GB"));
    }

    static QString human(std::int64_t n) { return MainWindow::human_size(n); }

    void reset_restores_idle_texts() {
        // GIVEN a monitor after some activity
        readings = {qm::Record(100), qm::Record(300)};
        window->start_destination_monitor("/dest");
        window->sample_destination_activity();
        window->fs_timer->stop();
        preset();
        window->monitor_fs->setText("F");
        // WHEN reset
        window->reset_monitor();
        // THEN texts, bars, graph and sampler figures start over; phase and path stay
        QCOMPARE(window->monitor_phase->text(), QString("P"));
        QCOMPARE(window->monitor_current->text(), QString("Preparing operation\u2026"));
        QCOMPARE(window->monitor_stats->text(), QString("Files: 0 / 0    Data: 0 B / 0 B    Transfer: 0 B/s"));
        QCOMPARE(window->monitor_fs->text(),
                 QString("Destination growth: 0 B/s    Session growth: 0 B    Peak: 0 B/s"));
        QCOMPARE(window->file_progress->value(), 0);
        QCOMPARE(window->overall_progress->value(), 0);
        QVERIFY(window->activity_graph->values().empty());
        QCOMPARE(window->destination_peak_rate, 0.0);
        QVERIFY(!window->destination_last_used);
        QVERIFY(!window->destination_session_start);
        QCOMPARE(window->destination_path_monitored, std::optional<QString>("/dest"));
    }

    void sampler_growth_session_and_peak() {
        // GIVEN a sampler started at 10,000 used bytes
        readings = {qm::Record(10000)};
        window->start_destination_monitor("/dest");
        QVERIFY(window->fs_timer->isActive());
        window->fs_timer->stop();  // ticks are driven by hand below
        QCOMPARE(window->destination_last_used, std::optional<std::int64_t>(10000));
        QCOMPARE(window->destination_session_start, std::optional<std::int64_t>(10000));
        struct Tick {
            std::int64_t used;
            const char *fs;
        };
        const Tick ticks[] = {
            {10000, "Destination growth: 0 B/s    Session growth: 0 B    Peak: 0.0 B/s"},
            {10000 + 2048, "Destination growth: 2.0 KB/s    Session growth: 2.0 KB    Peak: 2.0 KB/s"},
            {10000 + 2048 + 512, "Destination growth: 512 B/s    Session growth: 2.5 KB    Peak: 2.0 KB/s"},
            {5000, "Destination growth: 0 B/s    Session growth: 0 B    Peak: 2.0 KB/s"},  // space freed
            {5000 + 3 * 1048576, "Destination growth: 3.0 MB/s    Session growth: 3.0 MB    Peak: 3.0 MB/s"},
        };
        // WHEN it ticks through the readings
        for (const Tick &tick : ticks) {
            readings.push_back(tick.used);
            window->sample_destination_activity();
            // THEN each tick shows growth, growth since start and the peak
            QCOMPARE(window->monitor_fs->text(), QString(tick.fs));
        }
        QCOMPARE(std::vector<double>(window->activity_graph->values().begin(), window->activity_graph->values().end()),
                 (std::vector<double>{0, 2048, 512, 0, 3 * 1048576.0}));
        QCOMPARE(window->destination_peak_rate, 3 * 1048576.0);
    }

    void sampler_first_tick_after_reset_only_stores() {
        // GIVEN a path held from an earlier operation and a reset monitor
        window->destination_path_monitored = "/dest";
        window->reset_monitor();
        readings = {qm::Record(777)};
        // WHEN a tick comes
        window->sample_destination_activity();
        // THEN the reading is stored and nothing is drawn
        QCOMPARE(window->destination_last_used, std::optional<std::int64_t>(777));
        QVERIFY(window->activity_graph->values().empty());
        QCOMPARE(window->monitor_fs->text(),
                 QString("Destination growth: 0 B/s    Session growth: 0 B    Peak: 0 B/s"));
    }

    void sampler_without_path_reads_nothing() {
        window->sample_destination_activity();
        QCOMPARE(reads, 0);
    }

    void sampler_start_failure() {
        // GIVEN a destination that cannot be read
        readings = {qm::Record("/nowhere")};
        // WHEN the sampler starts
        window->start_destination_monitor("/nowhere");
        // THEN one console line, no timer, nothing else
        QCOMPARE(console_lines(), QStringList({"Destination monitor unavailable: /nowhere: No such file or directory"}));
        QVERIFY(!window->fs_timer->isActive());
        QVERIFY(!window->destination_path_monitored);
        QVERIFY(!window->destination_last_used);
    }

    void sampler_real_reading_of_missing_folder() {
        // The default reading uses statvfs; a folder that does not exist yet fails it.
        MainWindow::filesystem_used_bytes(tmp.path());  // an existing folder reads fine
        const QString missing = tmp.path() + "/not-yet";
        window->read_used_bytes = &MainWindow::filesystem_used_bytes;
        window->start_destination_monitor(missing);
        QCOMPARE(console_lines(),
                 QStringList({"Destination monitor unavailable: " + missing + ": No such file or directory"}));
        QVERIFY(!window->fs_timer->isActive());
    }

    void sampler_tick_failure_stops_timer() {
        // GIVEN a running sampler with one tick drawn
        readings = {qm::Record(0), qm::Record(4096), qm::Record("/dest")};
        window->start_destination_monitor("/dest");
        window->sample_destination_activity();
        const QString shown = window->monitor_fs->text();
        // WHEN the next reading fails
        window->sample_destination_activity();
        // THEN the timer stops with one line; texts and graph remain
        QVERIFY(!window->fs_timer->isActive());
        QCOMPARE(console_lines(),
                 QStringList({"Destination activity monitor stopped: /dest: No such file or directory"}));
        QCOMPARE(window->monitor_fs->text(), shown);
        QCOMPARE(window->activity_graph->values().size(), std::size_t(1));
    }

    void graph_ring_of_90() {
        // GIVEN a default graph
        ActivityGraph graph;
        QCOMPARE(graph.minimumHeight(), 130);
        // WHEN 95 values arrive, one of them negative
        for (int i = 0; i < 95; ++i) graph.add_value(i == 93 ? -5.0 : i);
        // THEN the oldest five are gone and the negative one reads 0
        QCOMPARE(graph.values().size(), std::size_t(90));
        QCOMPARE(graph.values().front(), 5.0);
        QCOMPARE(graph.values()[88], 0.0);
        QCOMPARE(graph.values().back(), 94.0);
        graph.clear();
        QVERIFY(graph.values().empty());
    }

    void graph_painting() {
        // GIVEN a graph with a pure highlight colour
        ActivityGraph graph(nullptr, 3);
        QPalette palette = graph.palette();
        palette.setColor(QPalette::Highlight, QColor(255, 0, 0));
        graph.setPalette(palette);
        graph.resize(200, 130);
        auto red_pixels = [&graph] {
            const QImage image = graph.grab().toImage();
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++count;
                }
            return count;
        };
        auto red_at = [&graph](int x, int y) {
            const QColor c = graph.grab().toImage().pixelColor(x, y);
            return c.red() > 150 && c.green() < 120 && c.blue() < 120;
        };
        // WHEN it holds one value THEN only the waiting text shows
        graph.add_value(5);
        QCOMPARE(red_pixels(), 0);
        // WHEN it holds an all-zero pair THEN the line lies on the bottom edge across the full width
        graph.clear();
        graph.add_value(0);
        graph.add_value(0);
        const QRect r = graph.rect().adjusted(8, 8, -8, -8);
        QVERIFY(red_at(r.left() + 2, r.bottom()));
        QVERIFY(red_at(r.right() - 2, r.bottom()));
        QVERIFY(!red_at(r.center().x(), r.top() + 2));
        // WHEN the largest value is last THEN the line ends at the top right
        graph.add_value(40);
        QVERIFY(red_at(r.right() - 1, r.top() + 1));
    }
};

QTEST_MAIN(TestMonitor)
#include "test_monitor.moc"
