// SPDX-License-Identifier: GPL-3.0-or-later
// Live browser page: the backup root as a tree four levels deep, opened,
// extended and pruned in place. Paths stay bytes from the disk to the item
// data, so names that are not UTF-8 are opened and deleted exactly.
#include "gui/main_window.h"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/errors.h"
#include "common/fs.h"
#include "common/paths.h"
#include "core/engine/browser_files.h"

namespace {

// Depth counts from the root's children at 0, so entries down to depth 3 are listed: for
// root/a/b/c/d, d appears but its contents do not, because the call for d's folder gets depth 4
// and returns at once.
constexpr int kMaxDepth = 4;
// Column 0 keeps the path twice: as text under Qt::UserRole (what the page
// shows and tests read) and as the exact bytes here, which the actions use.
constexpr int kPathBytesRole = Qt::UserRole + 1;

// QFile::encodeName gives the bytes the filesystem uses for the text, and decodeName turns bytes
// back into text; only the byte form is used for disk actions.
std::string to_bytes(const QString &text) { return QFile::encodeName(text).toStdString(); }

QString to_text(const std::string &bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

// The four columns are Name (the last path component), Type, Size and the full Path, matching the
// header labels set in page_browser.
QTreeWidgetItem *make_item(const std::string &path, const QString &type, const QString &size) {
    QString text = to_text(path);
    auto *item = new QTreeWidgetItem({to_text(qm::last_component(path)), type, size, text});
    item->setData(0, Qt::UserRole, text);
    item->setData(0, kPathBytesRole, QByteArray::fromStdString(path));
    return item;
}

// A folder that cannot be listed leaves its item without children and says nothing. Sizes are
// shown only for regular files whose stat succeeded, so directories and unreadable entries have an
// empty Size column; only directories are descended into.
void populate(QTreeWidgetItem *parent, const std::string &folder, int depth, int max_depth) {
    if (depth >= max_depth) return;
    std::vector<qm::fs::ListedEntry> entries;
    if (!qm::browser::list_sorted(folder, entries)) return;
    for (const qm::fs::ListedEntry &e : entries) {
        std::string full = qm::join_path(folder, e.name);
        QString size;
        if (e.stat_ok && S_ISREG(e.st.st_mode)) size = MainWindow::human_size(static_cast<std::int64_t>(e.st.st_size));
        QTreeWidgetItem *item = make_item(full, e.is_dir ? "Directory" : "File", size);
        parent->addChild(item);
        if (e.is_dir) populate(item, full, depth + 1, max_depth);
    }
}

// Yields nothing for a missing tree, no current item, or an item whose byte role is empty or
// absent; the actions then do nothing.
std::optional<std::string> selected_bytes(const QTreeWidget *tree) {
    if (!tree) return std::nullopt;
    QTreeWidgetItem *item = tree->currentItem();
    if (!item) return std::nullopt;
    std::string path = item->data(0, kPathBytesRole).toByteArray().toStdString();
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace

QWidget *MainWindow::page_browser() {
    auto *page = new QWidget;
    // page_frame supplies the margins and page title; everything below goes into its layout.
    QVBoxLayout *layout = page_frame(page, "Live Backup Browser");

    auto *root_row = new QHBoxLayout;
    browser_root = new QLineEdit;
    browser_root->setPlaceholderText("Saved backup destination");
    auto *choose = new QPushButton("Choose Root");
    auto *refresh = new QPushButton("Refresh");
    root_row->addWidget(browser_root, 1);
    root_row->addWidget(choose);
    root_row->addWidget(refresh);
    layout->addLayout(root_row);

    tree = new QTreeWidget;
    tree->setHeaderLabels({"Name", "Type", "Size", "Path"});
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Sorting stays off so the order from list_sorted is kept and refreshes show the same order.
    tree->setSortingEnabled(false);
    // ActionsContextMenu makes the right-click menu show the tree's own actions, here only Restore
    // To…
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    restore_action = new QAction(QStringLiteral("Restore To\u2026"), tree);
    tree->addAction(restore_action);
    layout->addWidget(tree, 1);

    auto *actions = new QHBoxLayout;
    auto *open = new QPushButton("Open Selected");
    auto *containing = new QPushButton("Open Containing Folder");
    auto *create = new QPushButton("Create Directory");
    auto *remove = new QPushButton("Delete Selected");
    for (QPushButton *b : {open, containing, create, remove}) actions->addWidget(b);
    layout->addLayout(actions);

    connect(choose, &QPushButton::clicked, this, &MainWindow::choose_browser_root);
    connect(refresh, &QPushButton::clicked, this, &MainWindow::refresh_browser);
    connect(tree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::open_tree_item);
    connect(open, &QPushButton::clicked, this, &MainWindow::open_selected);
    connect(containing, &QPushButton::clicked, this, &MainWindow::open_containing);
    connect(create, &QPushButton::clicked, this, &MainWindow::create_directory);
    connect(remove, &QPushButton::clicked, this, &MainWindow::delete_selected);
    connect(restore_action, &QAction::triggered, this, &MainWindow::restore_selected);
    return page;
}

// An empty answer from the dialog means it was cancelled, and the current root and tree are left
// as they are.
void MainWindow::choose_browser_root() {
    QString path = dialogs->choose_directory("Choose Backup Root");
    if (path.isEmpty()) return;
    browser_root->setText(path);
    refresh_browser();
}

void MainWindow::refresh_browser() {
    if (!tree || !browser_root) return;
    // Cleared first, so an empty root field or a path that cannot be stat'ed leaves an empty tree
    // instead of a stale one.
    tree->clear();
    QString text = browser_root->text().trimmed();
    if (text.isEmpty()) return;
    std::string root_path = qm::normal_path(to_bytes(text));
    struct stat st {};
    // stat checks only that something exists at the path; listing it is left to populate, which
    // gives no children if it fails.
    if (::stat(root_path.c_str(), &st) != 0) return;
    QTreeWidgetItem *root_item = make_item(root_path, "Directory", QString());
    // Built whole before it joins the tree: one insertion for the view
    // instead of one per entry.
    populate(root_item, root_path, 0, kMaxDepth);
    tree->addTopLevelItem(root_item);
    root_item->setExpanded(true);
    // With no current item, the byte-based actions have no target, and Create Directory falls back
    // to the root field.
    tree->setCurrentItem(nullptr);
}

// Text entry point to the same byte-based filling the page uses.
void MainWindow::_populate_tree(QTreeWidgetItem *parent, const QString &folder, int depth, int max_depth) {
    populate(parent, to_bytes(folder), depth, max_depth);
}

// Reads the text role, not the bytes, so a name that does not round-trip through text may differ
// from what the actions use.
std::optional<QString> MainWindow::selected_path() const {
    if (!tree || !tree->currentItem()) return std::nullopt;
    QString path = tree->currentItem()->data(0, Qt::UserRole).toString();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// Without a desktop handler for the file nothing would open and nothing be said.
void MainWindow::open_with_desktop(const QString &path) {
    if (!dialogs->open_externally(path)) dialogs->information("Live Browser", "No application is set to open " + path);
}

// Double-click opens via the item's text path; the column is irrelevant.
void MainWindow::open_tree_item(QTreeWidgetItem *item, int /*column*/) {
    if (!item) return;
    QString path = item->data(0, Qt::UserRole).toString();
    if (!path.isEmpty()) open_with_desktop(path);
}

// The bytes are turned back into text only because the desktop opener takes a QString.
void MainWindow::open_selected() {
    if (auto path = selected_bytes(tree)) open_with_desktop(to_text(*path));
}

// containing_folder works on the bytes, so the parent of a non-UTF-8 name is found exactly.
void MainWindow::open_containing() {
    auto path = selected_bytes(tree);
    if (!path) return;
    open_with_desktop(to_text(qm::browser::containing_folder(*path)));
}

void MainWindow::create_directory() {
    std::optional<std::string> target = selected_bytes(tree);
    // The root field is used only when no item is current; a current item without byte data still
    // yields nothing.
    if (!target && !tree->currentItem()) {
        QString root_text = browser_root->text().trimmed();
        if (!root_text.isEmpty()) target = to_bytes(root_text);
    }
    if (!target) return;

    std::optional<QString> answer = dialogs->ask_text("Create Directory", "Directory name");
    // A cancelled prompt and a name of only spaces both stop here without touching the disk.
    if (!answer) return;
    QString name = answer->trimmed();
    if (name.isEmpty()) return;
    // On failure nothing new to show, so the tree keeps its state and its selection.
    if (!attempt("Create Directory failed", CatalogueUse::write,
                 [&] { qm::browser::create_folder(*target, to_bytes(name)); }))
        return;
    // Rebuilding the tree shows the new folder but clears the selection, as every refresh does.
    refresh_browser();
}

void MainWindow::delete_selected() {
    auto path = selected_bytes(tree);
    if (!path) return;
    // Nothing is removed unless the user confirms the exact path shown.
    if (!dialogs->confirm("Delete Backup Data", "Permanently delete:\n" + to_text(*path))) return;
    // Errors go through attempt's shared policy; on failure the tree is not rebuilt.
    if (!attempt("Delete failed", CatalogueUse::write, [&] { qm::browser::delete_entry(*path); })) return;
    refresh_browser();
}

// The bytes are passed on so restore_from gets the exact path, whatever its encoding.
void MainWindow::restore_selected() {
    if (auto path = selected_bytes(tree)) restore_from(*path);
}
