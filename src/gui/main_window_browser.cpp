// Live browser page: the backup root as a tree four levels deep, opened,
// extended and pruned in place. Paths stay bytes from the disk to the item
// data, so names that are not UTF-8 are opened and deleted exactly.
#include "gui/main_window.h"

#include <algorithm>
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
#include "common/utf8.h"

namespace {

constexpr int kMaxEntries = 1500;
constexpr int kMaxDepth = 4;
// Column 0 keeps the path twice: as text under Qt::UserRole (what the page
// shows and tests read) and as the exact bytes here, which the actions use.
constexpr int kPathBytesRole = Qt::UserRole + 1;

std::string to_bytes(const QString &text) { return QFile::encodeName(text).toStdString(); }

QString to_text(const std::string &bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

struct Entry : qm::fs::ListedEntry {
    std::u32string key;  // lower-cased name, one element per code point
};

// Unicode lower case per code point, full mappings included (U+0130 gives two).
std::u32string lower_key(const std::string &name) {
    std::u32string out;
    for (char32_t cp : qm::decode_utf8_escaped(name)) {
        // ASCII, most names: no QString per character.
        if (cp < 0x80) {
            out.push_back(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
            continue;
        }
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(cp);
            continue;
        }
        QString lowered = QString::fromUcs4(&cp, 1).toLower();
        for (char32_t l : lowered.toUcs4()) out.push_back(l);
    }
    return out;
}

// Lists a folder sorted directories first, then by lower-cased name, keeping
// the listing order for equal keys. False when the folder cannot be listed.
bool list_sorted(const std::string &folder, std::vector<Entry> &entries) {
    std::vector<qm::fs::ListedEntry> listed;
    if (!qm::fs::list_folder(folder, listed)) return false;
    entries.reserve(listed.size());
    for (qm::fs::ListedEntry &l : listed) {
        Entry e;
        static_cast<qm::fs::ListedEntry &>(e) = std::move(l);
        e.key = lower_key(e.name);
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.key < b.key;
    });
    return true;
}

QTreeWidgetItem *make_item(const std::string &path, const QString &type, const QString &size) {
    QString text = to_text(path);
    auto *item = new QTreeWidgetItem({to_text(qm::last_component(path)), type, size, text});
    item->setData(0, Qt::UserRole, text);
    item->setData(0, kPathBytesRole, QByteArray::fromStdString(path));
    return item;
}

void populate(QTreeWidgetItem *parent, const std::string &folder, int depth, int max_depth) {
    if (depth >= max_depth) return;
    std::vector<Entry> entries;
    if (!list_sorted(folder, entries)) return;
    if (entries.size() > static_cast<std::size_t>(kMaxEntries)) entries.resize(kMaxEntries);
    for (const Entry &e : entries) {
        std::string full = qm::join_path(folder, e.name);
        QString size;
        if (e.stat_ok && S_ISREG(e.st.st_mode)) size = MainWindow::human_size(static_cast<std::int64_t>(e.st.st_size));
        QTreeWidgetItem *item = make_item(full, e.is_dir ? "Directory" : "File", size);
        parent->addChild(item);
        if (e.is_dir) populate(item, full, depth + 1, max_depth);
    }
}

std::optional<std::string> selected_bytes(const QTreeWidget *tree) {
    if (!tree) return std::nullopt;
    QTreeWidgetItem *item = tree->currentItem();
    if (!item) return std::nullopt;
    std::string path = item->data(0, kPathBytesRole).toByteArray().toStdString();
    if (path.empty()) return std::nullopt;
    return path;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

QWidget *MainWindow::page_browser() {
    auto *page = new QWidget;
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
    tree->setSortingEnabled(false);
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

void MainWindow::choose_browser_root() {
    QString path = dialogs->choose_directory("Choose Backup Root");
    if (path.isEmpty()) return;
    browser_root->setText(path);
    refresh_browser();
}

void MainWindow::refresh_browser() {
    if (!tree || !browser_root) return;
    tree->clear();
    QString text = browser_root->text().trimmed();
    if (text.isEmpty()) return;
    std::string root_path = qm::normal_path(to_bytes(text));
    struct stat st {};
    if (::stat(root_path.c_str(), &st) != 0) return;
    QTreeWidgetItem *root_item = make_item(root_path, "Directory", QString());
    // Built whole before it joins the tree: one insertion for the view
    // instead of one per entry.
    populate(root_item, root_path, 0, kMaxDepth);
    tree->addTopLevelItem(root_item);
    root_item->setExpanded(true);
    tree->setCurrentItem(nullptr);
}

void MainWindow::_populate_tree(QTreeWidgetItem *parent, const QString &folder, int depth, int max_depth) {
    populate(parent, to_bytes(folder), depth, max_depth);
}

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

void MainWindow::open_tree_item(QTreeWidgetItem *item, int /*column*/) {
    if (!item) return;
    QString path = item->data(0, Qt::UserRole).toString();
    if (!path.isEmpty()) open_with_desktop(path);
}

void MainWindow::open_selected() {
    if (auto path = selected_bytes(tree)) open_with_desktop(to_text(*path));
}

void MainWindow::open_containing() {
    auto path = selected_bytes(tree);
    if (!path) return;
    open_with_desktop(to_text(is_directory(*path) ? *path : qm::parent_path(*path)));
}

void MainWindow::create_directory() {
    std::optional<std::string> target = selected_bytes(tree);
    if (!target && !tree->currentItem()) {
        QString root_text = browser_root->text().trimmed();
        if (!root_text.isEmpty()) target = to_bytes(root_text);
    }
    if (!target) return;
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) target = qm::parent_path(*target);

    std::optional<QString> answer = dialogs->ask_text("Create Directory", "Directory name");
    if (!answer) return;
    QString name = answer->trimmed();
    if (name.isEmpty()) return;
    std::string path = qm::join_path(*target, to_bytes(name));
    // On failure nothing new to show, so the tree keeps its state and its selection.
    if (!attempt("Create Directory failed", CatalogueUse::write, [&] { qm::fs::make_dirs(path); })) return;
    refresh_browser();
}

void MainWindow::delete_selected() {
    auto path = selected_bytes(tree);
    if (!path) return;
    if (!dialogs->confirm("Delete Backup Data", "Permanently delete:\n" + to_text(*path))) return;
    if (!attempt("Delete failed", CatalogueUse::write, [&] { qm::fs::remove_path(*path); })) return;
    refresh_browser();
}

void MainWindow::restore_selected() {
    if (auto path = selected_bytes(tree)) restore_from(*path);
}
