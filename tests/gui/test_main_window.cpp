// SPDX-License-Identifier: GPL-3.0-or-later
// The window frame: navigation over the six pages, style-sheet hooks, themes
// and their stored setting, brand images, the console and human_size.
#include <cmath>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include "database/manager.h"
#include "gui/main_window.h"
#include "gui/splash_background.h"
#include "gui/workers.h"
#include "support/window_fixture.h"

namespace {

QString source_assets() { return qEnvironmentVariable("QM_SOURCE_DIR") + "/assets"; }

QByteArray read_file(const QString &path) { return qm::test::read_bytes(path); }
using qm::test::write_file;

// An application root in a temporary folder: the real style sheets, images
// on request, and a fresh catalogue.
struct Fixture {
    QTemporaryDir dir;
    QString root = dir.path();
    std::unique_ptr<qm::DatabaseManager> db;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();

    explicit Fixture(bool with_images = false) {
        for (const char *name : {"dark", "python", "neutral"})
            write_file(root + "/assets/css/" + name + ".css",
                       read_file(source_assets() + "/css/" + name + ".css"));
        if (with_images)
            for (const QString &name : QDir(source_assets() + "/images").entryList(QDir::Files))
                write_file(root + "/assets/images/" + name, read_file(source_assets() + "/images/" + name));
        db = std::make_unique<qm::DatabaseManager>((root + "/data/quillmere.db").toStdString());
    }
    // The sheet as the window applies it: its images found in the assets folder.
    QString css(const QString &name) const {
        return QString::fromUtf8(read_file(root + "/assets/css/" + name + ".css"))
            .replace("url(\"images/", "url(\"" + root + "/assets/images/");
    }
    QString stored_theme() const { return QString::fromStdString(db->setting("theme", "<none>")); }
    std::unique_ptr<MainWindow> window() { return std::make_unique<MainWindow>(root, *db, dialogs); }
};

QList<QPushButton *> nav_buttons(MainWindow &w) {
    QList<QPushButton *> out;
    for (auto *b : w.findChildren<QPushButton *>())
        if (b->objectName() == "NavButton") out.append(b);
    // findChildren gives creation order, which is the sidebar's order.
    return out;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo::exists(source_assets() + "/css/dark.css"), "QM_SOURCE_DIR must point at the sources");
    }

    void frame_title_sizes_and_initial_state() {
        // GIVEN a fresh catalogue
        Fixture f;
        // WHEN the window is built
        auto w = f.window();
        // THEN
        QCOMPARE(w->windowTitle(), QString("QuillMere 1.0.0 - Data Backup Utility."));
        // The designed sizes, within the screen's available area (the
        // offscreen screen is smaller than the designed first size).
        const QSize room = w->screen()->availableGeometry().size();
        QVERIFY(room.width() < 1420 || room.height() < 900);
        QCOMPARE(w->minimumSize(), QSize(1050, 700).boundedTo(room));
        QCOMPARE(w->size(), QSize(1420, 900).boundedTo(room));
        QCOMPARE(w->stack->count(), 6);
        QCOMPARE(w->stack->currentIndex(), 0);
        QCOMPARE(w->status_label->text(), QString("READY"));
        QVERIFY(w->console->isReadOnly());
        QCOMPARE(w->console->maximumHeight(), 118);
        QVERIFY(w->fs_timer && !w->fs_timer->isActive());
        QCOMPARE(w->fs_timer->interval(), 1000);
        QVERIFY(!w->last_report && !w->worker);
        QVERIFY(!w->destination_last_used && !w->destination_session_start);
        QCOMPARE(w->destination_peak_rate, 0.0);
        QCOMPARE(w->theme_combo->count(), 3);
        QCOMPARE(w->theme_combo->itemText(0), QString("dark"));
        QCOMPARE(w->theme_combo->itemText(1), QString("python"));
        QCOMPARE(w->theme_combo->itemText(2), QString("neutral"));
        QVERIFY(f.dialogs->calls.empty());
    }

    void navigation_maps_buttons_to_pages_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::newRow("dashboard") << 0 << "Dashboard" << "Backup Command Center";
        QTest::newRow("sets") << 1 << "Backup Sets" << "Backup Sets";
        QTest::newRow("browser") << 2 << "Live Browser" << "Live Backup Browser";
        QTest::newRow("compare") << 3 << "Compare" << "Compare Selected Source vs Manifest";
        QTest::newRow("reports") << 4 << "Reports" << "Reports & JSON Transport";
        QTest::newRow("settings") << 5 << "Settings" << "Settings";
    }
    void navigation_maps_buttons_to_pages() {
        QFETCH(int, index);
        QFETCH(QString, button);
        QFETCH(QString, title);
        Fixture f;
        auto w = f.window();
        const auto buttons = nav_buttons(*w);
        QCOMPARE(buttons.size(), 6);
        QCOMPARE(buttons[index]->text(), button);
        QVERIFY(!buttons[index]->isCheckable());
        // Start elsewhere so a click that does nothing cannot pass.
        w->stack->setCurrentIndex(index == 5 ? 0 : 5);

        // WHEN the button is clicked
        QTest::mouseClick(buttons[index], Qt::LeftButton);

        // THEN its page shows, and the page's first item is its title
        QCOMPARE(w->stack->currentIndex(), index);
        // Only the open page's button is marked, for the style sheets.
        for (int i = 0; i < 6; ++i) QCOMPARE(buttons[i]->property("current").toBool(), i == index);
        QWidget *page = w->stack->currentWidget();
        QVERIFY(page->layout() && page->layout()->count() > 0);
        auto *first = qobject_cast<QLabel *>(page->layout()->itemAt(0)->widget());
        QVERIFY(first);
        QCOMPARE(first->objectName(), QString("PageTitle"));
        QCOMPARE(first->text(), title);
        QCOMPARE(first->textFormat(), Qt::PlainText);
        QCOMPARE(page->layout()->contentsMargins(), QMargins(26, 24, 26, 24));
    }

    void frame_object_names_are_set() {
        Fixture f;
        auto w = f.window();
        for (const char *name : {"AppHeader", "AppBrandIcon", "AppTitleWhite", "AppTitleGold", "AppSubtitle",
                                 "Sidebar", "ResponseFooter", "Console", "StatusLabel", "BackupCommandCenter"}) {
            QVERIFY2(w->findChild<QWidget *>(name), name);
        }
        QCOMPARE(w->findChild<QLabel *>("AppTitleWhite")->text(), QString("QUILL"));
        QCOMPARE(w->findChild<QLabel *>("AppTitleGold")->text(), QString("MERE"));
        QCOMPARE(w->findChild<QLabel *>("AppSubtitle")->text(), QString("Data Backup Utility."));
        QCOMPARE(w->findChild<QWidget *>("Sidebar")->width(), 215);
        QCOMPARE(w->findChild<QWidget *>("AppBrandIcon")->size(), QSize(64, 64));
        QVERIFY(qobject_cast<SplashBackground *>(w->stack->widget(0)));

        // The dashboard's four panels, titles in order, and the status panel below them.
        QStringList titles;
        for (auto *card : w->stack->widget(0)->findChildren<QFrame *>("Card"))
            titles << card->findChild<QLabel *>("CardTitle")->text();
        QCOMPARE(titles, QStringList({"Incremental", "ZIP", "SQLite Manifest", "JSON Transport", "BACKUP STATUS"}));
    }

    void card_holds_title_over_wrapped_text() {
        Fixture f;
        auto w = f.window();
        std::unique_ptr<QFrame> card(w->card("A <b>title</b>", "Some text & more"));
        QCOMPARE(card->objectName(), QString("Card"));
        const auto labels = card->findChildren<QLabel *>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->objectName(), QString("CardTitle"));
        QCOMPARE(labels[0]->textFormat(), Qt::PlainText);
        QVERIFY(labels[1]->wordWrap());
        QCOMPARE(labels[1]->text(), QString("Some text & more"));
    }

    void brand_images_follow_their_files() {
        for (bool with_images : {false, true}) {
            Fixture f(with_images);
            auto w = f.window();
            const auto *icon = w->findChild<QLabel *>("AppBrandIcon");
            const auto *splash = qobject_cast<SplashBackground *>(w->stack->widget(0));
            QCOMPARE(icon->pixmap().isNull(), !with_images);
            QCOMPARE(splash->pixmap.isNull(), !with_images);
            QCOMPARE(w->windowIcon().isNull(), !with_images);
            if (with_images) QCOMPARE(icon->pixmap().size(), QSize(64, 64));
            // Painting with or without a picture must not fail.
            w->show();
            QVERIFY(!w->grab().isNull());
        }
    }

    void theme_switch_applies_sheet_and_remembers_it() {
        // GIVEN a new catalogue: dark is stored and applied
        Fixture f;
        auto w = f.window();
        QCOMPARE(f.stored_theme(), QString("dark"));
        QCOMPARE(w->styleSheet(), f.css("dark"));
        QVERIFY(!w->styleSheet().isEmpty());

        // WHEN the user picks each theme in the combo box
        for (const QString name : {"neutral", "python", "dark"}) {
            w->theme_combo->setCurrentText(name);
            // THEN its sheet is the window's and the catalogue remembers it
            QCOMPARE(w->styleSheet(), f.css(name));
            QCOMPARE(f.stored_theme(), name);
        }

        // AND a new window on the same catalogue starts with the last choice
        w->theme_combo->setCurrentText("python");
        w.reset();
        auto again = f.window();
        QCOMPARE(again->theme_combo->currentText(), QString("python"));
        QCOMPARE(again->styleSheet(), f.css("python"));
    }

    void combo_boxes_show_their_arrow_in_every_theme() {
        // GIVEN the window with its images, the theme combo box shown
        Fixture f(true);
        auto w = f.window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (const QString name : {"dark", "neutral", "python"}) {
            // WHEN the theme is applied
            w->apply_theme(name);
            QApplication::processEvents();
            const QImage shot = w->theme_combo->grab().toImage();
            // THEN the drop-down button's middle holds the arrow: pixels far from the button's own colour
            const QRect button(shot.width() - 20, shot.height() / 2 - 4, 16, 8);
            const QColor ground = shot.pixelColor(shot.width() - 5, 4);
            int arrow = 0;
            for (int y = button.top(); y <= button.bottom(); ++y)
                for (int x = button.left(); x <= button.right(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                            std::abs(c.blue() - ground.blue()) > 150)
                        ++arrow;
                }
            QVERIFY2(arrow >= 10, qPrintable(name + ": no arrow in the drop-down button"));
        }
    }

    void unusable_theme_file_changes_only_the_combo_data() {
        QTest::addColumn<QByteArray>("content");  // null: the file is missing
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not utf-8") << QByteArray("QLabel { color: #\xff\xfe; }");
    }
    void unusable_theme_file_changes_only_the_combo() {
        QFETCH(QByteArray, content);
        // GIVEN neutral applied, and a python sheet that is missing or unreadable
        Fixture f;
        QFile::remove(f.root + "/assets/css/python.css");
        if (!content.isNull()) write_file(f.root + "/assets/css/python.css", content);
        auto w = f.window();
        w->theme_combo->setCurrentText("neutral");
        QCOMPARE(w->styleSheet(), f.css("neutral"));

        // WHEN python is chosen
        w->theme_combo->setCurrentText("python");

        // THEN the combo shows it, but the look and the stored theme stay
        QCOMPARE(w->theme_combo->currentText(), QString("python"));
        QCOMPARE(w->styleSheet(), f.css("neutral"));
        QCOMPARE(f.stored_theme(), QString("neutral"));
    }

    void stored_theme_outside_the_combo_is_applied_and_kept() {
        // GIVEN a stored theme the combo does not offer, whose file exists
        Fixture f;
        const QByteArray sheet = "QMainWindow { background: #123456; }\n";
        write_file(f.root + "/assets/css/midnight.css", sheet);
        f.db->set_setting("theme", "midnight");

        // WHEN the window starts
        auto w = f.window();

        // THEN the combo shows dark, the named sheet is applied, the name is kept
        QCOMPARE(w->theme_combo->currentText(), QString("dark"));
        QCOMPARE(w->styleSheet(), QString::fromUtf8(sheet));
        QCOMPARE(f.stored_theme(), QString("midnight"));
    }

    void theme_names_match_case_sensitively() {
        Fixture f;
        auto w = f.window();
        w->theme_combo->setCurrentText("neutral");
        // "Python" is no item: the combo falls back to its first item.
        w->apply_theme("Python");
        QCOMPARE(w->theme_combo->currentText(), QString("dark"));
        QCOMPARE(w->styleSheet(), f.css("neutral"));
        QCOMPARE(f.stored_theme(), QString("neutral"));
    }

    void log_appends_plain_lines() {
        Fixture f;
        auto w = f.window();
        w->console->clear();
        w->log("first <b>line</b>");
        w->log("two\nlines");
        QCOMPARE(w->console->toPlainText(), QString("first <b>line</b>\ntwo\nlines"));
    }

    void log_lines_in_bulk_follow_the_end() {
        // Lines logged within one pass of the event loop are laid out together;
        // the text is there at once, a console at its end stays at its end, and
        // clearing it between lines loses nothing that came after.
        Fixture f;
        auto w = f.window();
        w->show();
        QApplication::processEvents();
        QScrollBar *bar = w->console->verticalScrollBar();
        for (int i = 0; i < 500; ++i) w->log(QString("line %1").arg(i));
        QVERIFY(w->console->document()->blockCount() >= 500);
        QApplication::processEvents();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        w->log("before clear");
        w->console->clear();
        w->log("after clear");
        QCOMPARE(w->console->toPlainText(), QString("after clear"));
        QApplication::processEvents();
        w->log("next pass");
        QCOMPARE(w->console->toPlainText(), QString("after clear\nnext pass"));

        // Scrolled up by the user: new lines do not pull the view down.
        for (int i = 0; i < 200; ++i) w->log(QString("more %1").arg(i));
        QApplication::processEvents();
        bar->setValue(0);
        w->log("while reading");
        QApplication::processEvents();
        QCOMPARE(bar->value(), 0);
    }

    void console_keeps_the_newest_lines_under_a_note() {
        Fixture f;
        auto w = f.window();
        w->console->clear();
        // WHEN more lines than the console keeps arrive over several passes
        const int total = MainWindow::CONSOLE_LINES + 5;
        for (int i = 1; i <= total; ++i) {
            w->log(QString("line %1").arg(i));
            if (i % 4000 == 0) QApplication::processEvents();
        }
        QApplication::processEvents();
        // THEN the oldest five are gone and the first line says so
        QStringList lines = w->console->toPlainText().split('\n');
        QCOMPARE(lines.size(), MainWindow::CONSOLE_LINES + 1);
        QVERIFY2(lines[0].contains("Older lines were dropped"), qPrintable(lines[0]));
        QCOMPARE(lines[1], QString("line 6"));
        QCOMPARE(lines.last(), QString("line %1").arg(total));
        // WHEN a line of two more arrives THEN one note still, the bound kept
        w->log("two\nmore");
        QApplication::processEvents();
        lines = w->console->toPlainText().split('\n');
        QCOMPARE(lines.size(), MainWindow::CONSOLE_LINES + 1);
        QCOMPARE(lines.filter("Older lines were dropped").size(), 1);
        QCOMPARE(lines[1], QString("line 8"));
        QCOMPARE(lines.last(), QString("more"));
    }

    void compare_table_is_read_only() {
        Fixture f;
        auto w = f.window();
        w->on_operation_result("compare", qm::Record::parse(
            R"({"rows":[["NEW","/src","a.txt"]],"new":1,"modified":0,"missing":0,"unchanged":0,"errors":[],"cancelled":false})"));
        w->stack->setCurrentIndex(3);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // WHEN a cell is double-clicked and typed into
        const QModelIndex item = w->compare_table->model()->index(0, 2);
        const QPoint at = w->compare_table->visualRect(item).center();
        QTest::mouseClick(w->compare_table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(w->compare_table->viewport(), Qt::LeftButton, {}, at);
        const bool editor = w->compare_table->viewport()->findChild<QLineEdit *>() != nullptr;
        QWidget *typed_into = QApplication::focusWidget() ? QApplication::focusWidget() : w->compare_table;
        QTest::keyClicks(typed_into, "changed");
        QTest::keyClick(typed_into, Qt::Key_Return);
        // THEN no editor opened and the cell is as the comparison left it
        QVERIFY(!editor);
        QCOMPARE(item.data().toString(), QString("a.txt"));
    }

    // Widgets of the shown page that got less room than they need: what a
    // user sees cut, overlapping or squeezed to a few pixels.
    static QStringList cut_widgets(QWidget *page) {
        QStringList cut;
        for (QWidget *child : page->findChildren<QWidget *>()) {
            // Scroll bars and header views report square minimum hints that no
            // layout gives them; they are never what is cut.
            if (!child->isVisibleTo(page) || qobject_cast<QScrollBar *>(child) || qobject_cast<QHeaderView *>(child))
                continue;
            const QSize need = child->minimumSizeHint();
            if (!need.isValid() || child->sizePolicy().verticalPolicy() == QSizePolicy::Ignored) continue;
            if (child->height() < need.height() || child->width() < need.width())
                cut << QString("%1 '%2' %3x%4 < %5x%6")
                           .arg(child->metaObject()->className(), child->objectName())
                           .arg(child->width()).arg(child->height()).arg(need.width()).arg(need.height());
        }
        return cut;
    }

    void every_page_fits_laptop_screens_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("theme");
        for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(1920, 1080)})
            for (const char *theme : {"dark", "python", "neutral"})
                QTest::newRow(qPrintable(QString("%1x%2 %3").arg(size.width()).arg(size.height()).arg(theme)))
                    << size << QString(theme);
    }

    void every_page_fits_laptop_screens() {
        QFETCH(QSize, size);
        QFETCH(QString, theme);
        // GIVEN the window at a laptop's size (maximised: header, console and all) in a theme
        Fixture f(true);
        auto w = f.window();
        w->apply_theme(theme);
        w->setMinimumSize(0, 0);
        w->resize(size);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QString shots = qEnvironmentVariable("QM_SCREENSHOTS");
        for (int i = 0; i < w->stack->count(); ++i) {
            // WHEN each page is shown
            w->stack->setCurrentIndex(i);
            if (i == 1) w->tabs->setCurrentIndex(1);  // the monitor's tab
            QApplication::processEvents();
            QApplication::processEvents();
            if (!shots.isEmpty())
                w->grab().save(QString("%1/%2x%3-%4-page%5.png")
                                   .arg(shots).arg(size.width()).arg(size.height()).arg(theme).arg(i));
            if (!shots.isEmpty() && i == 5) {
                // The drop-down list too, which is a window of its own.
                w->schedule_frequency->showPopup();
                QTest::qWait(200);
                w->screen()->grabWindow(0, 0, 0, size.width(), size.height())
                    .save(QString("%1/%2x%3-%4-popup.png").arg(shots).arg(size.width()).arg(size.height()).arg(theme));
                w->schedule_frequency->hidePopup();
            }
            // THEN nothing on it is cut: what does not fit scrolls instead
            const QStringList cut = cut_widgets(w->stack->currentWidget());
            QVERIFY2(cut.isEmpty(), qPrintable(QString("page %1: %2").arg(i).arg(cut.join("; "))));
        }
    }

    void human_size_data() {
        QTest::addColumn<bool>("real");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << false << 0.0 << "0 B";
        QTest::newRow("1023") << false << 1023.0 << "1023 B";
        QTest::newRow("1024") << false << 1024.0 << "1.0 KB";
        QTest::newRow("1536") << false << 1536.0 << "1.5 KB";
        QTest::newRow("just below a MB") << false << 1048535.0 << "1024.0 KB";
        QTest::newRow("10 GB and a byte") << false << 10737418241.0 << "10.0 GB";
        QTest::newRow("1024^6") << false << std::pow(1024.0, 6) << "1024.0 PB";
        QTest::newRow("real zero") << true << 0.0 << "0.0 B";
        QTest::newRow("real fraction") << true << 523.25 << "523.25 B";
        QTest::newRow("real whole") << true << 1000.0 << "1000.0 B";
        QTest::newRow("real tiny") << true << 0.00001 << "1e-05 B";
        QTest::newRow("real rate") << true << 1536.0 << "1.5 KB";
    }
    void human_size() {
        QFETCH(bool, real);
        QFETCH(double, value);
        QFETCH(QString, expected);
        if (real)
            QCOMPARE(MainWindow::human_size(value), expected);
        else
            QCOMPARE(MainWindow::human_size(static_cast<std::int64_t>(value)), expected);
    }

    void human_size_takes_any_whole_number_as_bytes() {
        QCOMPARE(MainWindow::human_size(1023), QString("1023 B"));
        QCOMPARE(MainWindow::human_size(std::uintmax_t{2048}), QString("2.0 KB"));
        QCOMPARE(MainWindow::human_size(1024u), QString("1.0 KB"));
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
