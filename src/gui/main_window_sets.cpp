// SPDX-License-Identifier: GPL-3.0-or-later
// Backup Sets page: the set selector, the sources and exclusions of the
// current set, the active source that operations run on, and the destination,
// saved with its device and found again when the drive comes back elsewhere.
#include "gui/main_window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/errors.h"
#include "core/engine/destinations.h"
#include "common/record_fields.h"
#include "database/manager.h"

namespace {

// Builds the Backup Sets page and keeps the set combo, source list and exclusion list in step with
// the catalogue. The current set comes from the combo item's data. The active source is cached in
// active_source_id and active_source_path, set by refresh_sources and on_source_changed, and read
// back by operations through current_source_id. Each editing action refuses while an operation
// runs, writes through attempt, and then refreshes the lists. A set change reloads the sources,
// destination, retention and schedule. Controls that edit the set are collected in
// set_editing_controls, so set_editing_enabled can switch them together.
const char *const NO_SOURCE_TEXT = "Select a source backup from the list";

std::string to_bytes(const QString &text) { return QFile::encodeName(text).toStdString(); }

QString to_text(const std::string &bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

QPushButton *button_row_add(QHBoxLayout *row, const QString &text) {
    auto *button = new QPushButton(text);
    row->addWidget(button);
    return button;
}

// Why nothing can be written into a folder, or nothing when a file can be
// made there: tried, not judged from the mode bits, which say nothing about
// a read-only mount or a full disk's inodes.
std::optional<std::string> write_problem(const std::string &folder) {
    // mkstemp replaces the trailing XXXXXX in place, which needs the writable buffer from
    // name.data().
    std::string name = folder + "/.quillmere-write-check-XXXXXX";
    const int fd = ::mkstemp(name.data());
    // The errno text becomes the reason shown to the user.
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    ::unlink(name.c_str());
    return std::nullopt;
}

const QString AREA = QStringLiteral("Backup Set");
constexpr auto READ = MainWindow::CatalogueUse::read;
constexpr auto WRITE = MainWindow::CatalogueUse::write;

// Creates w.exclusions and w.exclusion_edit, and registers the edit box and both buttons as
// set-editing controls.
QWidget *exclusions_tab(MainWindow &w) {
    auto *tab = new QWidget;
    auto *layout = new QVBoxLayout(tab);
    w.exclusions = new QListWidget;
    layout->addWidget(w.exclusions);
    auto *row = new QHBoxLayout;
    w.exclusion_edit = new QLineEdit;
    w.exclusion_edit->setPlaceholderText("**/.venv/**   or   /path/to/exclude/*");
    row->addWidget(w.exclusion_edit, 1);
    QPushButton *add = button_row_add(row, "Add Exclusion");
    QPushButton *remove = button_row_add(row, "Remove");
    layout->addLayout(row);
    w.set_editing_controls.insert(w.set_editing_controls.end(), {w.exclusion_edit, add, remove});
    QObject::connect(add, &QPushButton::clicked, &w, &MainWindow::add_exclusion);
    // Enter adds the pattern, as the button does.
    QObject::connect(w.exclusion_edit, &QLineEdit::returnPressed, &w, &MainWindow::add_exclusion);
    QObject::connect(remove, &QPushButton::clicked, &w, &MainWindow::remove_exclusion);
    return tab;
}

// Only the destination edit and Browse are set-editing controls. The run, ZIP, verify and cancel
// buttons are not, and Cancel starts disabled.
QWidget *run_tab(MainWindow &w) {
    auto *tab = new QWidget;
    auto *layout = new QVBoxLayout(tab);
    auto *destination_row = new QHBoxLayout;
    w.destination_edit = new QLineEdit;
    w.destination_edit->setPlaceholderText("Select exact backup destination");
    destination_row->addWidget(w.destination_edit, 1);
    QPushButton *browse = button_row_add(destination_row, "Browse");
    layout->addLayout(destination_row);
    w.set_editing_controls.insert(w.set_editing_controls.end(), {w.destination_edit, browse});

    auto *action_row = new QHBoxLayout;
    w.incremental_button = button_row_add(action_row, "Run Selected Backup");
    w.zip_button = button_row_add(action_row, "ZIP Selected Backup");
    w.verify_button = button_row_add(action_row, "Verify Backup");
    w.cancel_button = button_row_add(action_row, "Cancel Active Operation");
    w.cancel_button->setEnabled(false);
    layout->addLayout(action_row);
    layout->addWidget(w.build_monitor_card(), 1);

    QObject::connect(browse, &QPushButton::clicked, &w, &MainWindow::choose_destination);
    QObject::connect(w.incremental_button, &QPushButton::clicked, &w, &MainWindow::run_incremental);
    QObject::connect(w.zip_button, &QPushButton::clicked, &w, &MainWindow::run_zip);
    QObject::connect(w.verify_button, &QPushButton::clicked, &w, &MainWindow::run_verify);
    QObject::connect(w.cancel_button, &QPushButton::clicked, &w, &MainWindow::cancel_operation);
    return tab;
}

}  // namespace

QWidget *MainWindow::page_backups() {
    auto *page = new QWidget;
    QVBoxLayout *layout = page_frame(page, "Backup Sets");
    // Cleared before the source list exists, so no stale source survives a rebuild of the page.
    active_source_id.reset();
    active_source_path.clear();

    auto *set_row = new QHBoxLayout;
    set_combo = new QComboBox;
    set_row->addWidget(set_combo, 1);
    QPushButton *new_button = button_row_add(set_row, "New Set");
    QPushButton *delete_button = button_row_add(set_row, "Delete Set");
    layout->addLayout(set_row);

    auto *hint = new QLabel("Select one source backup below. Only the highlighted source will run.");
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    sources = new QListWidget;
    layout->addWidget(sources, 1);
    auto *source_row = new QHBoxLayout;
    QPushButton *add_source_button = button_row_add(source_row, "Add Source Directory");
    QPushButton *remove_source_button = button_row_add(source_row, "Remove Source");
    QPushButton *baseline_button = button_row_add(source_row, "Generate Baseline");
    layout->addLayout(source_row);

    tabs = new QTabWidget;
    tabs->addTab(exclusions_tab(*this), "Exclusions");
    tabs->addTab(run_tab(*this), "Run Backup");
    layout->addWidget(tabs);

    set_editing_controls.insert(set_editing_controls.end(),
                                {new_button, delete_button, add_source_button, remove_source_button});
    // The index is dropped; on_set_changed reads the selection itself.
    connect(set_combo, &QComboBox::currentIndexChanged, this, [this](int) { on_set_changed(); });
    connect(sources, &QListWidget::currentItemChanged, this, &MainWindow::on_source_changed);
    connect(new_button, &QPushButton::clicked, this, &MainWindow::new_set);
    connect(delete_button, &QPushButton::clicked, this, &MainWindow::delete_set);
    connect(add_source_button, &QPushButton::clicked, this, &MainWindow::add_source);
    connect(remove_source_button, &QPushButton::clicked, this, &MainWindow::remove_source);
    connect(baseline_button, &QPushButton::clicked, this, &MainWindow::baseline);
    return page;
}

// nullopt when the combo is not built yet, has no selection, or the item carries no data.
std::optional<std::int64_t> MainWindow::current_set_id() const {
    if (!set_combo || set_combo->currentIndex() < 0) return std::nullopt;
    QVariant data = set_combo->currentData();
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

std::optional<std::int64_t> MainWindow::current_source_id() const { return active_source_id; }

QString MainWindow::current_source_path() const { return active_source_path; }

void MainWindow::refresh_sets() { fill_sets(current_set_id()); }

void MainWindow::fill_sets(std::optional<std::int64_t> previous) {
    std::vector<qm::Record> rows;
    // If reading the sets fails, the combo keeps its old entries and nothing is reloaded.
    if (!attempt(AREA, READ, [&] { rows = db.backup_sets(); })) return;
    {
        // Blocks the signals, so clearing and refilling does not run on_set_changed for each item.
        const QSignalBlocker blocker(set_combo);
        set_combo->clear();
        for (const qm::Record &row : rows)
            set_combo->addItem(QString::fromStdString(qm::text_field(row, "name")),
                               QVariant::fromValue<qlonglong>(row.at("id").get<std::int64_t>()));
    }
    if (previous) {
        // With signals live: moving away from the first entry runs on_set_changed.
        int index = set_combo->findData(QVariant::fromValue<qlonglong>(*previous));
        // A set that no longer exists, for example after delete_set, falls back to the first
        // entry.
        set_combo->setCurrentIndex(index >= 0 ? index : 0);
    }
    // Run in every case, because staying on index 0 emits no change signal, so on_set_changed may
    // not have run.
    refresh_sources();
    load_saved_destination();
    load_retention();
    load_schedule();
}

void MainWindow::refresh_sources() {
    std::optional<std::int64_t> set_id = current_set_id();
    // Taken before the reset below, so the same source stays selected across refreshes.
    std::optional<std::int64_t> remembered = active_source_id;
    // Blocks the signals, so clearing and refilling do not run on_source_changed.
    const QSignalBlocker blocker(sources);
    sources->clear();
    exclusions->clear();
    active_source_id.reset();
    active_source_path.clear();
    // With no set, both lists stay empty and there is no active source.
    if (!set_id) return;

    std::vector<qm::Record> source_rows, exclusion_rows;
    if (!attempt(AREA, READ, [&] {
            source_rows = db.sources(*set_id);
            exclusion_rows = db.exclusions(*set_id);
        }))
        return;
    int noted = -1;
    for (const qm::Record &row : source_rows) {
        auto id = row.at("id").get<std::int64_t>();
        auto *item = new QListWidgetItem(to_text(qm::text_field(row, "source_path")));
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(id));
        sources->addItem(item);
        if (remembered && id == *remembered) noted = sources->count() - 1;
    }
    for (const qm::Record &row : exclusion_rows) {
        auto *item = new QListWidgetItem(to_text(qm::text_field(row, "pattern")));
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(row.at("id").get<std::int64_t>()));
        exclusions->addItem(item);
    }
    // A set with exactly one source selects it by itself.
    if (noted < 0 && sources->count() == 1) noted = 0;
    if (noted >= 0) sources->setCurrentRow(noted);
    // Signals are blocked, so the active source is copied from the current item here rather than
    // by on_source_changed.
    if (QListWidgetItem *current = sources->currentItem()) {
        active_source_id = current->data(Qt::UserRole).toLongLong();
        active_source_path = current->text();
    }
}

void MainWindow::on_set_changed() {
    refresh_sources();
    load_saved_destination();
    load_retention();
    load_schedule();
    // Unlike fill_sets, this also refreshes the schedule state.
    refresh_schedule_state();
}

// Keeps the cached active source equal to the highlighted item; no item means no source.
void MainWindow::on_source_changed(QListWidgetItem *current, QListWidgetItem * /*previous*/) {
    if (current) {
        active_source_id = current->data(Qt::UserRole).toLongLong();
        active_source_path = current->text();
    } else {
        active_source_id.reset();
        active_source_path.clear();
    }
    // While a run is going the label shows its file, not the selection.
    if (monitor_current && !operation_running())
        monitor_current->setText(active_source_path.isEmpty() ? QString(NO_SOURCE_TEXT) : active_source_path);
}

void MainWindow::set_editing_enabled(bool on) {
    for (const QPointer<QWidget> &control : set_editing_controls)
        if (control) control->setEnabled(on);
}

// Editing is locked exactly while an operation runs.
bool MainWindow::set_editing_locked() const { return operation_running(); }

void MainWindow::new_set() {
    if (set_editing_locked()) return;
    std::optional<QString> answer = dialogs->ask_text("New Backup Set", "Name");
    if (!answer) return;
    QString name = answer->trimmed();
    // An empty or blank name creates nothing.
    if (name.isEmpty()) return;
    std::int64_t id = 0;
    if (!attempt("Error", WRITE, [&] { id = db.create_backup_set(name.toStdString()); })) return;
    // The new set is the one the user goes on to fill: sources and
    // exclusions added next must land in it.
    fill_sets(id);
    log("Created backup set: " + name);
}

void MainWindow::delete_set() {
    if (set_editing_locked()) return;
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    // The set by name, and No by default: an Enter pressed out of habit keeps it.
    if (!dialogs->confirm("Delete backup set", "Delete the backup set \"" + set_combo->currentText() +
                                                   "\" with its configuration and manifest data? Backup files "
                                                   "on disk will NOT be deleted."))
        return;
    if (!attempt(AREA, WRITE, [&] { db.delete_backup_set(*set_id); })) return;
    // Reloads with the deleted id, which is no longer found, so the first set is selected.
    refresh_sets();
}

void MainWindow::add_source() {
    if (set_editing_locked()) return;
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) {
        dialogs->information("Backup Set", "Create a backup set first.");
        return;
    }
    QString path = dialogs->choose_directory("Select Source Directory");
    if (path.isEmpty()) return;
    // The path is stored as bytes in the file name encoding.
    if (!attempt(AREA, WRITE, [&] { db.add_source(*set_id, to_bytes(path)); })) return;
    refresh_sources();
}

void MainWindow::remove_source() {
    if (set_editing_locked()) return;
    QListWidgetItem *item = sources->currentItem();
    if (!item) return;
    // The catalogue id comes from the item's Qt::UserRole data, set in refresh_sources.
    if (!attempt(AREA, WRITE, [&] { db.remove_source(item->data(Qt::UserRole).toLongLong()); })) return;
    refresh_sources();
}

void MainWindow::add_exclusion() {
    if (set_editing_locked()) return;
    std::optional<std::int64_t> set_id = current_set_id();
    QString pattern = exclusion_edit->text().trimmed();
    if (!set_id || pattern.isEmpty()) return;
    if (!attempt(AREA, WRITE, [&] { db.add_exclusion(*set_id, to_bytes(pattern)); })) return;
    // Cleared only after a successful write, so a refused pattern stays in the box.
    exclusion_edit->clear();
    refresh_sources();
}

void MainWindow::remove_exclusion() {
    if (set_editing_locked()) return;
    QListWidgetItem *item = exclusions->currentItem();
    if (!item) return;
    if (!attempt(AREA, WRITE, [&] { db.remove_exclusion(item->data(Qt::UserRole).toLongLong()); })) return;
    refresh_sources();
}

void MainWindow::choose_destination() {
    if (set_editing_locked()) return;
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    QString path = dialogs->choose_directory("Select Exact Backup Destination");
    if (path.isEmpty()) return;
    std::string line;
    // save_destination returns a line that is logged below. The browser root follows the new
    // destination.
    if (!attempt(AREA, WRITE, [&] { line = qm::save_destination(db, *set_id, to_bytes(path)); })) return;
    destination_edit->setText(path);
    if (browser_root) browser_root->setText(path);
    log(to_text(line));
    // Kept all the same: a read-only copy can still be browsed, verified and restored from.
    if (const std::optional<std::string> cause = write_problem(to_bytes(path))) {
        const QString reason = "The destination " + path + " cannot be written: " + QString::fromStdString(*cause);
        log(reason);
        dialogs->warning(AREA, reason + ".\n\nBackups and ZIP snapshots into it will fail until it can be "
                                        "written. It can still be browsed, verified and restored from.");
    }
}

void MainWindow::load_saved_destination() {
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    std::optional<qm::SavedDestination> saved;
    if (!attempt(AREA, WRITE, [&] { saved = qm::load_saved_destination(db, *set_id); })) return;
    // A set with no saved destination clears both fields.
    if (!saved) {
        destination_edit->clear();
        if (browser_root) browser_root->clear();
        return;
    }
    // The resolved path, where the device was found, is shown when there is one; otherwise the
    // saved path is shown as it was stored.
    QString shown = to_text(saved->resolved ? *saved->resolved : saved->saved_path);
    destination_edit->setText(shown);
    if (browser_root) browser_root->setText(shown);
    // The browser is refreshed only when the device was found.
    if (saved->resolved)
        refresh_browser();
    else
        log("BACKUP DEVICE NOT FOUND for saved configuration");
}
