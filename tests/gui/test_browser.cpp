// SPDX-License-Identifier: GPL-3.0-or-later
// Live browser page: tree order and limits, links, opening, creating and
// deleting entries, driven through the real window with scripted dialogs.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/manager.h"
#include "gui/main_window.h"
#include "support/fake_lsblk.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

// Opens in binary mode and writes `size` copies of 'x', so the byte count on disk equals `size`;
// the default of zero leaves an empty file, which the links test expects to show as "0 B".
void write_file(const std::string &path, std::size_t size = 0) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

// mkpath creates every missing parent too, so a call such as "/l1/l2/l3/l4/l5" builds the whole
// chain at once.
void make_dirs(const QString &path) { QDir().mkpath(path); }

// lstat looks at a link itself rather than its target, so a link counts as present even when it
// dangles; the delete tests need this because QFileInfo::exists would follow the link.
bool exists_no_follow(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Collects the first-column text of the direct children in the order the tree holds them, which is
// the order the sort tests compare against.
QStringList child_names(const QTreeWidgetItem *item) {
    QStringList names;
    for (int i = 0; i < item->childCount(); ++i) names << item->child(i)->text(0);
    return names;
}

// Returns the first direct child whose first column matches exactly, or null; callers check the
// result with QVERIFY before using it.
QTreeWidgetItem *child_named(QTreeWidgetItem *item, const QString &name) {
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0) == name) return item->child(i);
    return nullptr;
}

// The names of a folder in the order the directory listing returns them.
std::vector<std::string> listing_order(const std::string &folder) {
    // readdir's order depends on the file system, so the case-twin test reads it here instead of
    // assuming it; the result also holds "." and "..", which callers filter out.
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    while (dirent *d = ::readdir(dir)) names.emplace_back(d->d_name);
    ::closedir(dir);
    return names;
}

// One window over a temporary application root, a browse root "tree" beside it
// and a fake lsblk that knows no devices.
struct Fixture : qm::test::WindowFixture {
    // Built from the fixture's temporary folder, so every test browses its own empty tree that the
    // window has never listed.
    QString root = tmp.path() + "/tree";

    // The browse root is created before the window opens, so it already exists when the window
    // starts.
    Fixture() {
        make_dirs(root);
        open();
    }
    // Sets the root field and refreshes by hand, then returns the first top-level item; Qt's
    // topLevelItem gives null when the refresh produced no item, as with a blank or missing root.
    QTreeWidgetItem *browse(const QString &text) {
        window->browser_root->setText(text);
        window->refresh_browser();
        return window->tree->topLevelItem(0);
    }
    QTreeWidgetItem *browse() { return browse(root); }
    // Gives the byte form of a path under the browse root, e.g. at("folder/file.txt") is root +
    // "/folder/file.txt", ready for std::ofstream and POSIX calls.
    std::string at(const QString &relative) const { return bytes(root + "/" + relative); }
};

}  // namespace

// Each slot builds its own Fixture, so no window, tree or scripted answer carries over from one
// test to the next.
class BrowserTest : public QObject {
    Q_OBJECT

private slots:
    // "alpha" before "Zed" shows folders are compared by lower-cased name; "a.txt" and "A.txt" tie
    // under that key, so a stable sort must keep their listing order.
    void directories_first_then_lower_cased_names_stable() {
        // GIVEN files differing only in case, folders, and a name that is not UTF-8
        Fixture f;
        for (const char *name : {"b.txt", "a.txt", "A.txt", "\xff-raw.bin"}) write_file(f.at(name));
        make_dirs(f.root + "/Zed");
        make_dirs(f.root + "/alpha");
        // WHEN
        QTreeWidgetItem *top = f.browse();
        // THEN folders first, then the case twins in listing order, then the rest
        QStringList twins;
        // The twins' expected order is taken from the real listing, because readdir's order
        // differs between file systems.
        for (const std::string &name : listing_order(bytes(f.root)))
            if (name == "a.txt" || name == "A.txt") twins << QString::fromStdString(name);
        QStringList names = child_names(top);
        // Six entries in all: the two folders, the twins, "b.txt", and last the name that is not
        // UTF-8, whose text is not compared.
        QCOMPARE(names.mid(0, 4), (QStringList{"alpha", "Zed", twins[0], twins[1]}));
        QCOMPARE(names.mid(4, 1), QStringList{"b.txt"});
        QCOMPARE(names.size(), 6);
        QCOMPARE(top->child(0)->text(1), QString("Directory"));
        QCOMPARE(top->child(2)->text(1), QString("File"));
        // After a refresh only the root item is expanded and nothing is selected.
        QVERIFY(top->isExpanded());
        QVERIFY(!top->child(0)->isExpanded());
        QCOMPARE(f.window->tree->currentItem(), nullptr);
    }

    // 100 folders plus 1500 files make 1600 entries, and the tree keeps 1500 of them: every
    // folder, then files file0000 through file1399.
    void keeps_first_1500_entries_of_the_sorted_order() {
        // GIVEN 100 folders and 1500 files
        Fixture f;
        // The number is padded to three digits, e.g. 7 gives "dir007", so name order matches
        // number order.
        for (int i = 0; i < 100; ++i) make_dirs(f.root + QString("/dir%1").arg(i, 3, 10, QChar('0')));
        // Files are created from the highest number down, so creation order differs from name
        // order; the check that file1399 is kept shows the 1500-entry cut happens after sorting.
        for (int i = 1499; i >= 0; --i) write_file(f.at(QString("file%1").arg(i, 4, 10, QChar('0'))));
        // WHEN
        QTreeWidgetItem *top = f.browse();
        // THEN all folders, then the first 1400 files by name
        QCOMPARE(top->childCount(), 1500);
        QCOMPARE(top->child(99)->text(0), QString("dir099"));
        QCOMPARE(top->child(100)->text(0), QString("file0000"));
        QCOMPARE(top->child(1499)->text(0), QString("file1399"));
    }

    void lists_four_levels_below_the_root() {
        // GIVEN folders nested five deep
        Fixture f;
        make_dirs(f.root + "/l1/l2/l3/l4/l5");
        // A file placed at the fourth level would give l4 a child if the listing went one level
        // deeper.
        write_file(f.at("l1/l2/l3/l4/deep.txt"));
        // WHEN
        QTreeWidgetItem *top = f.browse();
        // THEN the fourth level is listed without children
        QTreeWidgetItem *l3 = child_named(child_named(child_named(top, "l1"), "l2"), "l3");
        QVERIFY(l3);
        QTreeWidgetItem *l4 = child_named(l3, "l4");
        QVERIFY(l4);
        // l4 is listed but empty, so neither deep.txt nor l5 appears.
        QCOMPARE(l4->childCount(), 0);
    }

    void links_are_followed_for_type_and_size() {
        // GIVEN a file, links to it and to a folder, and a dangling link
        Fixture f;
        write_file(f.at("data.bin"), 2048);
        write_file(f.at("empty"));
        make_dirs(f.root + "/folder/inner");
        QVERIFY(::symlink("data.bin", f.at("to_file").c_str()) == 0);
        QVERIFY(::symlink("folder", f.at("to_folder").c_str()) == 0);
        QVERIFY(::symlink("nowhere", f.at("dangling").c_str()) == 0);
        // WHEN
        QTreeWidgetItem *top = f.browse();
        // THEN
        struct Row { const char *name, *type, *size; };
        // 2048 bytes shows as "2.0 KB". A dangling link is typed File with a blank size. Path
        // columns hold the link's own path, not its target.
        const Row rows[] = {{"data.bin", "File", "2.0 KB"}, {"empty", "File", "0 B"},
                            {"to_file", "File", "2.0 KB"},  {"dangling", "File", ""},
                            {"to_folder", "Directory", ""}, {"folder", "Directory", ""}};
        for (const Row &r : rows) {
            QTreeWidgetItem *item = child_named(top, r.name);
            QVERIFY2(item, r.name);
            QCOMPARE(item->text(1), QString(r.type));
            QCOMPARE(item->text(2), QString(r.size));
            QCOMPARE(item->text(3), f.root + "/" + r.name);
            QCOMPARE(item->data(0, Qt::UserRole).toString(), f.root + "/" + r.name);
        }
        // A link to a folder is expanded like a folder, listing the target's contents under the
        // link's name.
        QCOMPARE(child_names(child_named(top, "to_folder")), QStringList{"inner"});
    }

    // {root} is substituted inside the test because the temporary path exists only once a Fixture
    // is built.
    void root_field_forms_data() {
        QTest::addColumn<QString>("text");  // {root} stands for the browse root
        QTest::addColumn<int>("items");     // top-level items
        QTest::addColumn<QString>("path");  // Path of the top item
        QTest::addColumn<int>("children");
        QTest::newRow("blanks around") << "  {root}  " << 1 << "{root}" << 1;
        QTest::newRow("separators and dots") << "{root}//./" << 1 << "{root}" << 1;
        QTest::newRow("only blanks") << "   " << 0 << "" << 0;
        QTest::newRow("missing") << "{root}/gone" << 0 << "" << 0;
        // A regular file given as the root still yields one top item, typed Directory, with no
        // children.
        QTest::newRow("regular file") << "{root}/note.txt" << 1 << "{root}/note.txt" << 0;
    }

    void root_field_forms() {
        QFETCH(QString, text);
        QFETCH(int, items);
        QFETCH(QString, path);
        QFETCH(int, children);
        Fixture f;
        write_file(f.at("note.txt"));
        QTreeWidgetItem *top = f.browse(text.replace("{root}", f.root));
        QCOMPARE(f.window->tree->topLevelItemCount(), items);
        // Rows that expect no top item stop here, since there is nothing more to inspect.
        if (!top) return;
        QCOMPARE(top->text(1), QString("Directory"));
        QCOMPARE(top->text(3), path.replace("{root}", f.root));
        QCOMPARE(top->childCount(), children);
    }

    void opening_entries() {
        // GIVEN
        Fixture f;
        make_dirs(f.root + "/folder");
        write_file(f.at("folder/file.txt"));
        QTreeWidgetItem *top = f.browse();
        QTreeWidgetItem *folder = child_named(top, "folder");
        // WHEN nothing is selected, then on the root, a folder and a file
        f.window->open_selected();
        f.window->open_containing();
        QVERIFY(f.dialogs->calls.empty());
        f.window->open_tree_item(top, 2);
        f.window->tree->setCurrentItem(folder);
        f.window->open_containing();
        f.window->tree->setCurrentItem(folder->child(0));
        f.window->open_containing();
        f.window->open_selected();
        // THEN
        QStringList opened;
        for (const auto &c : f.dialogs->of_kind("open_externally")) opened << c.title;
        // Open-containing on a folder opens the folder itself, while on a file it opens the file's
        // folder; this is why root/folder appears twice.
        QCOMPARE(opened, (QStringList{f.root, f.root + "/folder", f.root + "/folder", f.root + "/folder/file.txt"}));
        QVERIFY(f.dialogs->of_kind("information").empty());

        // WHEN the desktop has no handler for the file
        f.dialogs->open_answers = {false};
        f.window->open_selected();
        // THEN the user is told so, naming the file
        const auto boxes = f.dialogs->of_kind("information");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Live Browser"));
        QCOMPARE(boxes[0].text, "No application is set to open " + f.root + "/folder/file.txt");
    }

    void create_directory_data() {
        QTest::addColumn<QString>("select");  // child of the root to select, "" for none
        QTest::addColumn<QString>("root_text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("created");  // relative to the browse root, "" for nothing
        QTest::addColumn<bool>("asked");
        // The name's blanks are trimmed and "x/y" makes both levels. The new folder goes in the
        // selected file's folder, which here is the root.
        QTest::newRow("nested beside a selected file") << "file.txt" << "{root}" << " x/y " << "x/y" << true;
        QTest::newRow("inside a selected folder") << "folder" << "{root}" << "new" << "folder/new" << true;
        QTest::newRow("root field without selection") << "" << "{root}" << "top" << "top" << true;
        // The root field names a folder that does not exist yet; it is created together with the
        // new folder.
        QTest::newRow("root field not yet there") << "" << "{root}/later" << "n" << "later/n" << true;
        QTest::newRow("blank name") << "" << "{root}" << "   " << "" << true;
        // With an empty root field and no selection there is no target, so no name is asked for.
        QTest::newRow("no target") << "" << "" << "never" << "" << false;
    }

    void create_directory() {
        QFETCH(QString, select);
        QFETCH(QString, root_text);
        QFETCH(QString, name);
        QFETCH(QString, created);
        QFETCH(bool, asked);
        // GIVEN
        Fixture f;
        make_dirs(f.root + "/folder");
        write_file(f.at("file.txt"));
        QTreeWidgetItem *top = f.browse();
        if (!select.isEmpty()) f.window->tree->setCurrentItem(child_named(top, select));
        // The field is changed without a refresh, so the tree still shows the old root while
        // creation follows the field's text.
        f.window->browser_root->setText(root_text.replace("{root}", f.root));
        f.dialogs->text_answers.push_back(name);
        // WHEN
        f.window->create_directory();
        // THEN
        auto asks = f.dialogs->of_kind("ask_text");
        QCOMPARE(asks.size(), std::size_t(asked ? 1 : 0));
        if (asked) {
            QCOMPARE(asks[0].title, QString("Create Directory"));
            QCOMPARE(asks[0].text, QString("Directory name"));
        }
        if (!created.isEmpty()) QVERIFY(QFileInfo(f.root + "/" + created).isDir());
        QVERIFY(!QFileInfo::exists(f.root + "/never"));
        QVERIFY(f.dialogs->of_kind("critical").empty());
    }

    void create_directory_failure_keeps_the_tree() {
        // GIVEN a file where the new folder would go
        Fixture f;
        write_file(f.at("taken"));
        QTreeWidgetItem *top = f.browse();
        // Marks the current top item: a rebuilt tree would have a new item without this value.
        top->setData(1, Qt::UserRole, "before");
        // "taken" is a file, so making "taken/sub" fails and the system reports the path as not a
        // directory.
        f.dialogs->text_answers.push_back("taken/sub");
        // WHEN
        f.window->create_directory();
        // THEN a critical box with the system's message; the tree was not rebuilt
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Create Directory failed"));
        QVERIFY2(boxes[0].text.contains("Not a directory"), qPrintable(boxes[0].text));
        QCOMPARE(f.window->tree->topLevelItem(0)->data(1, Qt::UserRole).toString(), QString("before"));
    }

    void delete_asks_and_no_keeps_everything() {
        Fixture f;
        write_file(f.at("keep.txt"));
        QTreeWidgetItem *top = f.browse();
        // With nothing selected no confirmation is asked, so no dialog is recorded.
        f.window->delete_selected();  // nothing selected: no box
        QVERIFY(f.dialogs->calls.empty());
        f.window->tree->setCurrentItem(child_named(top, "keep.txt"));
        f.dialogs->confirm_answers.push_back(false);
        f.window->delete_selected();
        auto asks = f.dialogs->of_kind("confirm");
        QCOMPARE(asks.size(), std::size_t(1));
        QCOMPARE(asks[0].title, QString("Delete Backup Data"));
        QCOMPARE(asks[0].text, "Permanently delete:\n" + f.root + "/keep.txt");
        QVERIFY(QFileInfo::exists(f.root + "/keep.txt"));
    }

    void delete_yes_removes_a_folder_without_following_links_inside() {
        // GIVEN a folder holding a link to a folder outside it
        Fixture f;
        make_dirs(f.root + "/old/sub");
        write_file(f.at("old/sub/a.txt"));
        make_dirs(f.tmp.path() + "/outside");
        write_file(bytes(f.tmp.path() + "/outside/precious.txt"));
        // Absolute link from inside the doomed folder to a folder outside the browse root.
        QVERIFY(::symlink(bytes(f.tmp.path() + "/outside").c_str(), f.at("old/link").c_str()) == 0);
        f.window->tree->setCurrentItem(child_named(f.browse(), "old"));
        f.dialogs->confirm_answers.push_back(true);
        // WHEN
        f.window->delete_selected();
        // THEN
        QVERIFY(!exists_no_follow(f.at("old")));
        QVERIFY(QFileInfo::exists(f.tmp.path() + "/outside/precious.txt"));
        QVERIFY(f.dialogs->of_kind("critical").empty());
        // After the delete the tree is refreshed and the root shows no children.
        QCOMPARE(child_names(f.window->tree->topLevelItem(0)), QStringList());
    }

    void delete_of_a_link_to_a_folder_fails() {
        // GIVEN
        Fixture f;
        make_dirs(f.root + "/target");
        write_file(f.at("target/a.txt"));
        // The selected entry is the link itself, typed Directory because links are followed for
        // type.
        QVERIFY(::symlink("target", f.at("link").c_str()) == 0);
        f.window->tree->setCurrentItem(child_named(f.browse(), "link"));
        f.dialogs->confirm_answers.push_back(true);
        // WHEN
        f.window->delete_selected();
        // THEN
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Delete failed"));
        QVERIFY(boxes[0].text.contains("symbolic link"));
        QVERIFY(exists_no_follow(f.at("link")));
        QVERIFY(QFileInfo::exists(f.root + "/target/a.txt"));
    }

    void names_that_are_not_utf8_are_deleted_byte_exact() {
        // GIVEN a Latin-1 name and the UTF-8 name that a lossy decoding would give
        Fixture f;
        // Strings are joined at the byte level, so the name holds the raw byte exactly as written.
        const std::string latin1 = f.at("caf") + "\xe9.txt";
        const std::string lookalike = f.at("caf") + "\xef\xbf\xbd.txt";
        // Sizes of 1 and 2 bytes tell the two files apart in the size column.
        write_file(latin1, 1);
        write_file(lookalike, 2);
        QTreeWidgetItem *top = f.browse();
        QCOMPARE(top->childCount(), 2);
        QCOMPARE(top->child(0)->text(2), QString("1 B"));  // the raw byte sorts first
        f.window->tree->setCurrentItem(top->child(0));
        f.dialogs->confirm_answers.push_back(true);
        // WHEN
        f.window->delete_selected();
        // THEN only the selected file went
        QVERIFY(!exists_no_follow(latin1));
        QVERIFY(exists_no_follow(lookalike));
        // After the delete the tree is rebuilt with only the other file.
        QCOMPARE(f.window->tree->topLevelItem(0)->childCount(), 1);
    }
};

// Creates the QApplication and runs every private slot, feeding each `_data` slot's rows to its
// matching test.
QTEST_MAIN(BrowserTest)
#include "test_browser.moc"
