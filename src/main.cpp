// Desktop entry: application object, catalogue beside the executable, the
// main window, and the event loop whose code becomes the exit status.
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <stdlib.h>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

#include "common/paths.h"
#include "database/manager.h"
#include "gui/main_window.h"

namespace {

// Folder of the running executable with symbolic links resolved, as bytes,
// so a folder name that is not UTF-8 still reaches the catalogue intact.
std::string application_root() {
    char buffer[PATH_MAX];
    if (realpath("/proc/self/exe", buffer)) return qm::parent_path(buffer);
    const QString dir = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    return QFile::encodeName(dir).toStdString();
}

}  // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const std::string root_bytes = application_root();
    const QString root = QFile::decodeName(QByteArray::fromStdString(root_bytes));
    const QString icon = root + "/assets/images/icon_64.png";
    const bool has_icon = QFileInfo::exists(icon);
    if (has_icon) app.setWindowIcon(QIcon(icon));

    const std::string db_path = root_bytes + "/data/quillmere.db";
    std::unique_ptr<qm::DatabaseManager> db;
    try {
        db = std::make_unique<qm::DatabaseManager>(db_path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "QuillMere: cannot open the catalogue %s: %s\n", db_path.c_str(), e.what());
        return 1;
    }

    try {
        MainWindow window(root, *db);
        if (has_icon) window.setWindowIcon(QIcon(icon));
        window.show();
        return app.exec();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "QuillMere: %s\n", e.what());
        return 1;
    }
}
