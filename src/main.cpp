// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop entry: application object, the catalogue where core/app_paths puts
// it, the main window, and the event loop whose code becomes the exit status.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#include "core/system/app_paths.h"
#include "database/manager.h"
#include "gui/main_window.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const qm::AppPaths paths = qm::app_paths();
    const QString assets = QFile::decodeName(QByteArray::fromStdString(paths.assets_dir));
    const QString icon = assets + "/images/icon_64.png";
    const bool has_icon = QFileInfo::exists(icon);
    if (has_icon) app.setWindowIcon(QIcon(icon));
    // The window still works without its themes, but an installation that
    // lost them should say so.
    if (!QFileInfo(assets + "/css").isDir())
        std::fprintf(stderr, "QuillMere: no style sheets in %s/css; the window keeps its plain look\n",
                     paths.assets_dir.c_str());

    std::unique_ptr<qm::DatabaseManager> db;
    try {
        // The window's catalogue lies in the program's own data folder.
        qm::OpenOptions open;
        open.own_folder = true;
        db = std::make_unique<qm::DatabaseManager>(paths.db_path, open);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "QuillMere: cannot open the catalogue %s: %s\n", paths.db_path.c_str(), e.what());
        return 1;
    }

    try {
        MainWindow window(paths, *db);
        if (has_icon) window.setWindowIcon(QIcon(icon));
        window.show();
        return app.exec();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "QuillMere: %s\n", e.what());
        return 1;
    }
}
