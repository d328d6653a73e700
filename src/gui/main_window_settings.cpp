// Settings page: About box and stored schedule definitions.
#include <QWidget>

#include "gui/main_window.h"

QWidget *MainWindow::page_schedule() {
    auto *page = new QWidget;
    page_frame(page, "Settings");
    // TODO(settings page): About box and Backup Scheduling box.
    return page;
}

// TODO(settings page): empty until the page is built.
void MainWindow::save_schedule() {}
