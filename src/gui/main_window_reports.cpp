// SPDX-License-Identifier: GPL-3.0-or-later
// Reports page: the selected set's manifest and the whole configuration as
// JSON, the last run report as JSON, HTML or PDF with its preview, and the
// run history of the selected set, any run of which can be saved likewise.
#include "gui/main_window.h"

#include <exception>
#include <string>

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "database/run_history.h"
#include "reports/generator.h"
#include "transport/json_io.h"

namespace {

// Paths reach the report and manifest writers as QFile::encodeName bytes, the form Qt uses for
// names on disk.
std::string to_bytes(const QString &text) { return QFile::encodeName(text).toStdString(); }

// The Reports list shows at most this many runs of a set.
constexpr int RUN_LIST_LIMIT = 200;

// "2024-05-01T14:03:22+02:00" -> "2024-05-01 14:03:22": the offset is the
// local one for every run the user made here.
QString when_text(const std::string &iso) {
    // The first 19 characters keep the date and time. A shorter string is taken whole.
    QString text = QString::fromStdString(iso.substr(0, 19));
    // Position 10 is replaced only if the text is longer than ten characters, so a bare date such
    // as "2024-05-01" stays as it is.
    if (text.size() > 10) text[10] = QLatin1Char(' ');
    return text;
}

void write_report(const qm::Record &report, const QString &format, const QString &path) {
    // Any format other than "html" or "pdf" is saved as JSON.
    if (format == "html")
        qm::save_html(report, to_bytes(path));
    else if (format == "pdf")
        qm::save_pdf(report, to_bytes(path));
    else
        qm::save_json(report, to_bytes(path));
}

QString filter_for(const QString &format) {
    // The filter uses the same fallback to JSON as write_report.
    return format == "html" ? "HTML (*.html)" : format == "pdf" ? "PDF (*.pdf)" : "JSON (*.json)";
}

}  // namespace

QWidget *MainWindow::page_reports() {
    auto *page = new QWidget;
    QVBoxLayout *layout = page_frame(page, "Reports & JSON Transport");

    auto *row = new QHBoxLayout;
    auto add = [row](const QString &text) {
        auto *button = new QPushButton(text);
        row->addWidget(button);
        return button;
    };
    QPushButton *manifest = add("Export Manifest JSON");
    QPushButton *config = add("Export Config JSON");
    QPushButton *json = add("Save Last Report JSON");
    QPushButton *html = add("HTML");
    QPushButton *pdf = add("PDF");
    layout->addLayout(row);

    report_preview = new QPlainTextEdit;
    report_preview->setReadOnly(true);
    layout->addWidget(report_preview, 1);

    layout->addWidget(new QLabel("Run history of the selected set"));
    // The five columns match the five cells filled for each run in refresh_run_list.
    run_list = new QTableWidget(0, 5);
    run_list->setHorizontalHeaderLabels({"When", "Mode", "Outcome", "Files Copied", "Bytes"});
    run_list->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    run_list->verticalHeader()->setVisible(false);
    run_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    run_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The rows are read-only. The run id is carried in the UserRole of column 0.
    run_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(run_list, 1);
    auto *run_row = new QHBoxLayout;
    auto add_run_button = [this, run_row](const QString &text, const QString &format) {
        auto *button = new QPushButton(text);
        // format is captured by value, so each button keeps its own format.
        connect(button, &QPushButton::clicked, this, [this, format] { save_run_report(format); });
        run_row->addWidget(button);
    };
    add_run_button("Save Selected Run JSON", "json");
    add_run_button("HTML", "html");
    add_run_button("PDF", "pdf");
    run_row->addStretch();
    layout->addLayout(run_row);

    connect(manifest, &QPushButton::clicked, this, &MainWindow::export_manifest);
    connect(config, &QPushButton::clicked, this, &MainWindow::export_config);
    // These three save the last report through save_report; the history buttons go through
    // save_run_report.
    connect(json, &QPushButton::clicked, this, [this] { save_report("json"); });
    connect(html, &QPushButton::clicked, this, [this] { save_report("html"); });
    connect(pdf, &QPushButton::clicked, this, [this] { save_report("pdf"); });
    return page;
}

// A writer that fails (a folder that is missing or read-only, a PDF that
// cannot be produced) ends the action with a box and no success line
// (attempt()).
void MainWindow::export_manifest() {
    std::optional<std::int64_t> set_id = current_set_id();
    // With no set selected, the action ends without a message.
    if (!set_id) return;
    // The suggested name carries the set id, for example manifest_7.json.
    QString path = dialogs->choose_save_file("Export Manifest", QString("manifest_%1.json").arg(*set_id),
                                             "JSON (*.json)");
    // An empty path means the dialog was dismissed.
    if (path.isEmpty()) return;
    if (!attempt("Export failed", CatalogueUse::read, [&] { qm::write_manifest(db, *set_id, to_bytes(path)); }))
        return;
    log("Manifest exported: " + path);
}

void MainWindow::export_config() {
    QString path = dialogs->choose_save_file("Export Configuration", "quillmere_config.json", "JSON (*.json)");
    if (path.isEmpty()) return;
    if (!attempt("Export failed", CatalogueUse::read, [&] { qm::export_config(db, to_bytes(path)); })) return;
    log("Configuration exported: " + path);
}

void MainWindow::save_report(const QString &format) {
    // A copy is taken, so the stored fallback report never replaces last_report.
    std::optional<qm::Record> report = last_report;
    if (!report) {
        // After a restart the newest stored backup or snapshot stands in.
        try {
            // An empty result is possible here and is handled by the check below.
            report = qm::latest_backup_report(db);
        } catch (const std::exception &e) {
            dialogs->critical("Reports", QString::fromUtf8(e.what()));
            return;
        }
    }
    if (!report) {
        dialogs->information("Reports", "Run a backup first.");
        return;
    }
    // The suggested name is "backup_report." plus the format, for example backup_report.pdf.
    QString path = dialogs->choose_save_file("Save Report", "backup_report." + format, filter_for(format));
    if (path.isEmpty()) return;
    if (!attempt("Save failed", CatalogueUse::write, [&] { write_report(*report, format, path); }))
        return;
    log("Report saved: " + path);
}

void MainWindow::refresh_run_list() {
    if (!run_list) return;
    const auto set_id = current_set_id();
    std::vector<qm::RunSummary> runs;
    // With no set selected, runs stays empty and setRowCount(0) clears the table.
    if (set_id) {
        try {
            runs = qm::run_history(db, *set_id, RUN_LIST_LIMIT);
        } catch (const std::exception &e) {
            // If the history cannot be read, the table keeps the rows it had.
            log(QString("Run history not read: ") + QString::fromUtf8(e.what()));
            return;
        }
    }
    run_list->setRowCount(static_cast<int>(runs.size()));
    for (int r = 0; r < static_cast<int>(runs.size()); ++r) {
        const qm::RunSummary &run = runs[static_cast<std::size_t>(r)];
        auto *when = new QTableWidgetItem(when_text(run.started_at));
        // The run id stored here is what save_run_report reads back for the selected row.
        when->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(run.id));
        run_list->setItem(r, 0, when);
        run_list->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(run.mode)));
        run_list->setItem(r, 2, new QTableWidgetItem(QString::fromStdString(run.outcome)));
        run_list->setItem(r, 3, new QTableWidgetItem(QString::number(run.files_copied)));
        run_list->setItem(r, 4, new QTableWidgetItem(human_size(run.bytes_copied)));
    }
}

void MainWindow::save_run_report(const QString &format) {
    // currentRow() is -1 when no row is current, which leads to the message below.
    const int row = run_list ? run_list->currentRow() : -1;
    QTableWidgetItem *item = row >= 0 ? run_list->item(row, 0) : nullptr;
    if (!item) {
        dialogs->information("Reports", "Select a run in the history first.");
        return;
    }
    const std::int64_t run_id = item->data(Qt::UserRole).toLongLong();
    std::optional<qm::Record> report;
    try {
        report = qm::stored_report(db, run_id);
    } catch (const std::exception &e) {
        dialogs->critical("Reports", QString::fromUtf8(e.what()));
        return;
    }
    // The run was removed from the history after the list was filled.
    if (!report) {
        dialogs->information("Reports", "That run is no longer in the history.");
        return;
    }
    // The suggested name carries the run id and the format, for example run_42_report.html.
    QString path = dialogs->choose_save_file("Save Report", QString("run_%1_report.%2").arg(run_id).arg(format),
                                             filter_for(format));
    if (path.isEmpty()) return;
    if (!attempt("Save failed", CatalogueUse::write, [&] { write_report(*report, format, path); }))
        return;
    log("Report saved: " + path);
}
