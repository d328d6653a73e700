// Reports page: the selected set's manifest and the whole configuration as
// JSON, and the last run report as JSON, HTML or PDF, plus its preview.
#include "gui/main_window.h"

#include <exception>
#include <string>

#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "reports/generator.h"
#include "transport/json_io.h"

namespace {

std::string to_bytes(const QString &text) { return QFile::encodeName(text).toStdString(); }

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

    connect(manifest, &QPushButton::clicked, this, &MainWindow::export_manifest);
    connect(config, &QPushButton::clicked, this, &MainWindow::export_config);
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
    if (!set_id) return;
    QString path = dialogs->choose_save_file("Export Manifest", QString("manifest_%1.json").arg(*set_id),
                                             "JSON (*.json)");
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
    if (!last_report) {
        dialogs->information("Reports", "Run a backup first.");
        return;
    }
    QString filter = format == "html" ? "HTML (*.html)" : format == "pdf" ? "PDF (*.pdf)" : "JSON (*.json)";
    QString path = dialogs->choose_save_file("Save Report", "backup_report." + format, filter);
    if (path.isEmpty()) return;
    if (!attempt("Save failed", CatalogueUse::write, [&] {
            if (format == "html")
                qm::save_html(*last_report, to_bytes(path));
            else if (format == "pdf")
                qm::save_pdf(*last_report, to_bytes(path));
            else
                qm::save_json(*last_report, to_bytes(path));
        }))
        return;
    log("Report saved: " + path);
}
