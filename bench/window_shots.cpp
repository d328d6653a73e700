// SPDX-License-Identifier: GPL-3.0-or-later
// Screenshots of the verify and restore parts of the window in each theme,
// to be looked at by eye: the Run Backup tab with "Verify Backup" after a
// verify, the Live Browser's context menu with "Restore To…", and the
// Restore To… preview box over the window. Run by hand on an X display
// (Xvfb), never by the test suite.
//   window_shots OUTDIR
// Writes OUTDIR/{theme}-{run-tab,context-menu,restore-preview}.png for the
// themes dark, python and neutral.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "gui/dialogs.h"
#include "gui/main_window.h"
#include "gui/workers.h"

namespace {

// The window's own boxes (parented to it, so they carry its theme), but the
// folder chooser answers with a fixed folder, and every box is photographed
// when `while_modal` is set and then answered "No" or "OK".
class ShotDialogs : public Dialogs {
public:
    std::unique_ptr<QtDialogs> real;
    QString target;
    std::function<void()> while_modal;

    void information(const QString &title, const QString &text) override { later(), real->information(title, text); }
    void critical(const QString &title, const QString &text) override { later(), real->critical(title, text); }
    void warning(const QString &title, const QString &text) override { later(), real->warning(title, text); }
    bool confirm(const QString &title, const QString &text) override { return later(), real->confirm(title, text); }
    bool question(const QString &title, const QString &text) override { return later(), real->question(title, text); }
    std::optional<QString> ask_text(const QString &, const QString &) override { return std::nullopt; }
    QString choose_directory(const QString &) override { return target; }
    QString choose_save_file(const QString &, const QString &, const QString &) override { return {}; }
    bool open_externally(const QString &) override { return true; }

private:
    void later() {
        QTimer::singleShot(400, [this] {
            if (while_modal) std::exchange(while_modal, nullptr)();
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) return;
            QAbstractButton *answer = box->button(QMessageBox::No);
            if (!answer) answer = box->button(QMessageBox::Ok);
            if (answer) answer->click();
        });
    }
};

void write(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(content);
}

void shoot(const QString &path) {
    QApplication::processEvents();
    QTest::qWait(150);
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

void wait_idle(MainWindow &w) {
    while (w.worker || w.operation_running()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QTest::qWait(100);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_shots OUTDIR\n");
        return 2;
    }
    if (qgetenv("DISPLAY").isEmpty()) {
        std::fprintf(stderr, "window_shots: needs DISPLAY (start Xvfb first)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // A source of a few files, backed up, with one copy gone and one changed,
    // so the verify has something to say.
    QTemporaryDir temp;
    const QString source = temp.path() + "/Documents", destination = temp.path() + "/backup";
    write(source + "/letters/2026-11 landlord.odt", QByteArray(18000, 'l'));
    write(source + "/letters/bank.pdf", QByteArray(52000, 'b'));
    write(source + "/photos/harbour.jpg", QByteArray(2400000, 'p'));
    write(source + "/notes.txt", "shopping\n");
    qm::DatabaseManager db(QFile::encodeName(temp.path() + "/data/quillmere.db").toStdString());
    const std::int64_t set_id = db.create_backup_set("Home");
    db.add_source(set_id, QFile::encodeName(source).toStdString());
    db.set_destination(set_id, QFile::encodeName(destination).toStdString());
    {
        qm::BackupEngine engine(db);
        const auto source_id = db.sources(set_id).front().at("id").get<std::int64_t>();
        engine.generate_baseline(set_id, source_id);
        engine.run_incremental(set_id, QFile::encodeName(destination).toStdString(), false, source_id);
    }
    QFile::remove(destination + "/Documents/letters/bank.pdf");
    write(destination + "/Documents/notes.txt", "shoppinX\n");
    const QString target = temp.path() + "/restored";
    write(target + "/letters/2026-11 landlord.odt", "an older draft");

    auto dialogs = std::make_shared<ShotDialogs>();
    dialogs->target = target;
    MainWindow w(QCoreApplication::applicationDirPath(), db, dialogs);
    dialogs->real = std::make_unique<QtDialogs>(&w);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    w.move(0, 0);
    w.resize(std::min(screen.width(), 1280), std::min(screen.height(), 860));
    w.show();
    if (!QTest::qWaitForWindowExposed(&w, 10000)) {
        std::fprintf(stderr, "window_shots: the window was never shown\n");
        return 1;
    }
    w.destination_edit->setText(destination);

    for (const QString theme : {"dark", "python", "neutral"}) {
        w.apply_theme(theme);
        w.stack->setCurrentIndex(1);
        w.tabs->setCurrentIndex(1);
        w.verify_button->click();  // the repair offer is photographed, then declined
        dialogs->while_modal = [&] { shoot(out + "/" + theme + "-verify-offer.png"); };
        wait_idle(w);
        shoot(out + "/" + theme + "-run-tab.png");

        w.stack->setCurrentIndex(2);
        w.browser_root->setText(destination);
        w.refresh_browser();
        for (QTreeWidgetItemIterator it(w.tree); *it; ++it)
            if ((*it)->text(0) == "letters") w.tree->setCurrentItem(*it);
        const QRect row = w.tree->visualItemRect(w.tree->currentItem());
        QTimer::singleShot(400, [&] {
            shoot(out + "/" + theme + "-context-menu.png");
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) menu->close();
        });
        QContextMenuEvent menu_event(QContextMenuEvent::Mouse, row.center(), w.tree->viewport()->mapToGlobal(row.center()));
        QApplication::sendEvent(w.tree->viewport(), &menu_event);
        dialogs->while_modal = [&] { shoot(out + "/" + theme + "-restore-preview.png"); };
        w.restore_action->trigger();
        wait_idle(w);
    }
    return 0;
}
