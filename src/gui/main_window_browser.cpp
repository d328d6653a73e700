// Live browser page: the destination as a tree, opened with the desktop.
#include <QWidget>

#include "gui/main_window.h"

QWidget *MainWindow::page_browser() {
    auto *page = new QWidget;
    page_frame(page, "Live Backup Browser");
    // TODO(browser page): root field, tree and the entry buttons.
    return page;
}

// TODO(browser page): the handlers below are empty until the page is built.
void MainWindow::_populate_tree(QTreeWidgetItem *, const QString &, int, int) {}
std::optional<QString> MainWindow::selected_path() const { return std::nullopt; }
void MainWindow::choose_browser_root() {}
void MainWindow::refresh_browser() {}
void MainWindow::open_tree_item(QTreeWidgetItem *, int) {}
void MainWindow::open_selected() {}
void MainWindow::open_containing() {}
void MainWindow::create_directory() {}
void MainWindow::delete_selected() {}
