// SPDX-License-Identifier: GPL-3.0-or-later
// Reports page: saving the last run report in three formats, the exports, and
// what a cancelled dialog or a failing writer leaves behind.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/json_text.h"
#include "database/manager.h"
#include "gui/main_window.h"
#include "support/files.h"
#include "support/fake_lsblk.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

// Converts the QString path with bytes() before reading and returns the whole file as a
// std::string, so it can be compared directly with the output of qm::to_json_text.
std::string read_file(const QString &path) { return qm::test::read_file(bytes(path)); }

// The report of an incremental run cancelled during its copy.
qm::Record cancelled_report() {
    qm::Record r;
    r["schema"] = "quillmere.report/1";
    r["mode"] = "incremental";
    r["phase"] = "incremental";
    // The set name mixes <, &, > and both kinds of quote, which are characters that HTML markup
    // and JSON strings treat specially.
    r["backup_set"] = "Home <&> 'docs'";
    r["destination"] = "/media/backup/pc";
    r["started_at"] = "2026-12-15T10:00:00+00:00";
    r["ended_at"] = "2026-12-15T10:00:05+00:00";
    // A cancelled run that copied 3 of 12 scanned files; the save tests expect such a report to be
    // written like any complete one.
    r["cancelled"] = true;
    r["files_scanned"] = 12;
    r["files_copied"] = 3;
    r["bytes_copied"] = 4096;
    r["errors"] = qm::Record::array();
    return r;
}

using Fixture = qm::test::WindowFixture;

}  // namespace

class ReportsPageTest : public QObject {
    Q_OBJECT

private slots:
    // The preview starts read-only and empty. Button texts are collected from the preview's parent
    // widget in the order findChildren returns them, so adding or reordering buttons there changes
    // the expected list.
    void page_layout() {
        Fixture f;
        MainWindow &w = f.open();
        QVERIFY(w.report_preview->isReadOnly());
        QCOMPARE(w.report_preview->toPlainText(), QString());
        QStringList buttons;
        for (auto *b : w.report_preview->parentWidget()->findChildren<QPushButton *>()) buttons << b->text();
        // The designed row of five, then the saves of the run history below the list.
        QCOMPARE(buttons, (QStringList{"Export Manifest JSON", "Export Config JSON", "Save Last Report JSON", "HTML",
                                       "PDF", "Save Selected Run JSON", "HTML", "PDF"}));
    }

    void no_report_yet() {
        Fixture f;
        MainWindow &w = f.open();
        w.save_report("pdf");
        // A single recorded dialog call, the information box, shows the save-file dialog was never
        // opened.
        QCOMPARE(f.dialogs->calls.size(), std::size_t(1));
        QCOMPARE(f.dialogs->calls[0].kind, QString("information"));
        QCOMPARE(f.dialogs->calls[0].title, QString("Reports"));
        QCOMPARE(f.dialogs->calls[0].text, QString("Run a backup first."));
        QCOMPARE(f.console(), QStringList());
    }

    // Each row gives the format passed to save_report, the filter the dialog must offer, the file
    // name the dialog returns and the leading bytes expected. In the "no suffix" row the dialog
    // returns "report" with no extension.
    void saves_a_cancelled_report_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("file");  // as chosen in the dialog
        QTest::addColumn<QByteArray>("starts");
        QTest::newRow("json") << "json" << "JSON (*.json)" << "out.json" << QByteArray("{\n  \"schema\"");
        QTest::newRow("html") << "html" << "HTML (*.html)" << "out.html" << QByteArray("<!doctype html>");
        QTest::newRow("pdf") << "pdf" << "PDF (*.pdf)" << "out.pdf" << QByteArray("%PDF-");
        QTest::newRow("no suffix") << "html" << "HTML (*.html)" << "report" << QByteArray("<!doctype html>");
    }

    void saves_a_cancelled_report() {
        QFETCH(QString, format);
        QFETCH(QString, filter);
        QFETCH(QString, file);
        QFETCH(QByteArray, starts);
        // GIVEN a cancelled run's report as the last report
        Fixture f;
        MainWindow &w = f.open();
        w.last_report = cancelled_report();
        const QString path = f.tmp.path() + "/" + file;
        // Queued before save_report because the scripted dialog takes this answer during that
        // call.
        f.dialogs->save_file_answers.push_back(path);
        // WHEN
        w.save_report(format);
        // THEN the dialog proposed the right name and filter, the file is there
        auto asked = f.dialogs->of_kind("choose_save_file");
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].title, QString("Save Report"));
        // The proposed name is "backup_report." plus the format, for example "backup_report.pdf",
        // whatever name the dialog later returns.
        QCOMPARE(asked[0].text, "backup_report." + format);
        QCOMPARE(asked[0].extra, filter);
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        // Matching file + "*" and expecting only file means no extension was appended; for
        // "report", a written "report.html" would also match and fail here, as would any leftover
        // sibling file.
        QCOMPARE(QDir(f.tmp.path()).entryList({file + "*"}, QDir::Files), QStringList{file});
        QVERIFY(QByteArray::fromStdString(read_file(path)).startsWith(starts));
        // For JSON the saved text must equal qm::to_json_text of a fresh report, byte for byte.
        if (format == "json") QCOMPARE(read_file(path), qm::to_json_text(cancelled_report()));
        QCOMPARE(f.console(), QStringList{"Report saved: " + path});
    }

    void cancelled_dialog_writes_nothing() {
        Fixture f;
        MainWindow &w = f.open();
        auto id = f.db->create_backup_set("S");
        // refresh_sets lets the window see the new set; with no sets, export_manifest opens no
        // dialog at all, as exports() shows.
        w.refresh_sets();
        w.last_report = cancelled_report();
        w.save_report("json");
        w.export_manifest();
        w.export_config();
        // No answers are queued, so all three save dialogs come back cancelled. The second one is
        // the manifest's, proposing manifest_<id>.json.
        QCOMPARE(f.dialogs->of_kind("choose_save_file").size(), std::size_t(3));
        QCOMPARE(f.dialogs->of_kind("choose_save_file")[1].text, QString("manifest_%1.json").arg(id));
        QCOMPARE(QDir(f.tmp.path()).entryList(QDir::Files), QStringList());
        QCOMPARE(f.console(), QStringList());
    }

    // The config row expects "Export failed"; every save_report format expects "Save failed".
    void writer_failures_show_a_box_and_no_line_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::newRow("json") << "json" << "Save failed";
        QTest::newRow("html") << "html" << "Save failed";
        QTest::newRow("pdf") << "pdf" << "Save failed";
        QTest::newRow("config") << "config" << "Export failed";
    }

    void writer_failures_show_a_box_and_no_line() {
        QFETCH(QString, action);
        QFETCH(QString, title);
        // GIVEN a target in a folder that does not exist
        Fixture f;
        MainWindow &w = f.open();
        w.last_report = cancelled_report();
        w.report_preview->setPlainText("preview");
        // The "missing" folder is never created, so the writer fails on a path such as
        // <tmp>/missing/out.pdf.
        f.dialogs->save_file_answers.push_back(f.tmp.path() + "/missing/out." + action);
        // WHEN
        if (action == "config")
            w.export_config();
        else
            w.save_report(action);
        // THEN
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, title);
        QVERIFY(!boxes[0].text.isEmpty());
        if (action == "pdf") QVERIFY2(boxes[0].text.startsWith("PDF generation failed: "), qPrintable(boxes[0].text));
        QCOMPARE(f.console(), QStringList());
        // A failed write leaves the last report and the preview text unchanged.
        QVERIFY(w.last_report.has_value());
        QCOMPARE(w.report_preview->toPlainText(), QString("preview"));
    }

    void exports() {
        // GIVEN no sets: only the configuration can be exported
        Fixture f;
        MainWindow &w = f.open();
        // With no backup set, export_manifest returns without asking anything.
        w.export_manifest();
        QVERIFY(f.dialogs->calls.empty());
        const QString config = f.tmp.path() + "/config.json";
        f.dialogs->save_file_answers.push_back(config);
        w.export_config();
        QVERIFY(QFileInfo::exists(config));
        auto asked = f.dialogs->of_kind("choose_save_file");
        QCOMPARE(asked[0].title, QString("Export Configuration"));
        QCOMPARE(asked[0].text, QString("quillmere_config.json"));
        QCOMPARE(asked[0].extra, QString("JSON (*.json)"));
        // WHEN a set exists, its manifest goes where chosen
        auto id = f.db->create_backup_set("S");
        w.refresh_sets();
        // "m" has no extension, and the export must create exactly that path.
        const QString manifest = f.tmp.path() + "/m";
        f.dialogs->save_file_answers.push_back(manifest);
        w.export_manifest();
        // asked is fetched again so that it holds the manifest dialog as its second entry.
        asked = f.dialogs->of_kind("choose_save_file");
        QCOMPARE(asked[1].title, QString("Export Manifest"));
        QCOMPARE(asked[1].text, QString("manifest_%1.json").arg(id));
        QCOMPARE(asked[1].extra, QString("JSON (*.json)"));
        QVERIFY(QFileInfo::exists(manifest));
        // Console lines appear in call order, one per successful export.
        QCOMPARE(f.console(), (QStringList{"Configuration exported: " + config, "Manifest exported: " + manifest}));
    }
};

// QTEST_MAIN supplies main, which runs each private slot; a slot ending in _data feeds its rows to
// the test of the same name.
QTEST_MAIN(ReportsPageTest)
#include "test_reports_page.moc"
