// Backup Sets page: sets, sources, exclusions, destination and the live
// monitor card.
#include <QWidget>

#include "gui/main_window.h"

QWidget *MainWindow::page_backups() {
    auto *page = new QWidget;
    page_frame(page, "Backup Sets");
    active_source_id.reset();
    active_source_path.clear();
    // TODO(sets page): set selector, source list, exclusions and Run Backup tab.
    return page;
}

std::optional<std::int64_t> MainWindow::current_set_id() const { return std::nullopt; }
std::optional<std::int64_t> MainWindow::current_source_id() const { return active_source_id; }
QString MainWindow::current_source_path() const { return active_source_path; }

// TODO(sets page): the handlers below are empty until the page is built.
void MainWindow::refresh_sets() {}
void MainWindow::refresh_sources() {}
void MainWindow::on_set_changed() {}
void MainWindow::on_source_changed(QListWidgetItem *, QListWidgetItem *) {}
void MainWindow::new_set() {}
void MainWindow::delete_set() {}
void MainWindow::add_source() {}
void MainWindow::remove_source() {}
void MainWindow::add_exclusion() {}
void MainWindow::remove_exclusion() {}
void MainWindow::choose_destination() {}
void MainWindow::load_saved_destination() {}

// The live monitor's handlers live in main_window_monitor.cpp.
