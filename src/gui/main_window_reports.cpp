// Reports page: manifest and configuration export, saving the last report.
#include <QWidget>

#include "gui/main_window.h"

QWidget *MainWindow::page_reports() {
    auto *page = new QWidget;
    page_frame(page, "Reports & JSON Transport");
    // TODO(reports page): the five export buttons and the report preview.
    return page;
}

// TODO(reports page): the handlers below are empty until the page is built.
void MainWindow::export_manifest() {}
void MainWindow::export_config() {}
void MainWindow::save_report(const QString &) {}
