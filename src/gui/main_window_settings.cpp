// Settings page: the About box and the form that stores one schedule
// definition per set. Definitions are only stored; nothing runs them, and the
// form is never filled from them.
#include "gui/main_window.h"

#include <exception>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/version.h"
#include "database/manager.h"
#include "database/sqlite.h"

namespace {

QLabel *plain_label(const QString &text, const QString &object_name = {}, bool wrap = false) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    label->setWordWrap(wrap);
    return label;
}

QVBoxLayout *box_layout(QGroupBox *box) {
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(10);
    return layout;
}

QGroupBox *about_box(MainWindow &w) {
    auto *box = new QGroupBox("About QuillMere");
    box->setObjectName("AboutBox");
    QVBoxLayout *layout = box_layout(box);

    auto *top = new QHBoxLayout;
    QLabel *icon = plain_label({}, "AboutIcon");
    icon->setFixedSize(64, 64);
    icon->setAlignment(Qt::AlignCenter);
    const QString icon_file = w.asset("images/icon_64.png");
    if (QFileInfo::exists(icon_file)) {
        QPixmap pixmap(icon_file);
        if (!pixmap.isNull()) icon->setPixmap(pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    top->addWidget(icon, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->addWidget(plain_label("QuillMere", "AboutAppName"));
    names->addWidget(plain_label(QString("Version ") + qm::VERSION, "AboutVersion"));
    names->addWidget(plain_label("Data Backup Utility.", "AboutTagline"));
    top->addLayout(names, 1);
    layout->addLayout(top);

    layout->addWidget(plain_label("QuillMere is a multi-set backup workstation built around incremental filesystem "
                                  "backups, ZIP archives, SQLite manifests, JSON transport, live comparison, "
                                  "device-aware destinations, and monitored background processing.",
                                  "AboutDescription", true));

    auto *facts = new QGridLayout;
    facts->setHorizontalSpacing(18);
    facts->setVerticalSpacing(8);
    facts->setColumnStretch(1, 1);
    w.latest_version_label = plain_label("Coming soon", "AboutFieldValue");
    const std::pair<const char *, QLabel *> rows[] = {
        {"Current Version", plain_label(qm::VERSION, "AboutFieldValue")},
        {"Latest Version", w.latest_version_label},
        {"Backup Engine", plain_label("Incremental filesystem + ZIP", "AboutFieldValue")},
        {"Manifest / Transport", plain_label("SQLite / JSON", "AboutFieldValue")},
    };
    for (int i = 0; i < 4; ++i) {
        facts->addWidget(plain_label(rows[i].first, "AboutFieldLabel"), i, 0);
        facts->addWidget(rows[i].second, i, 1);
    }
    layout->addLayout(facts);
    layout->addWidget(plain_label("Catalogue: " + QFile::decodeName(QByteArray::fromStdString(w.db.db_path)),
                                  "AboutCatalogue", true));

    layout->addWidget(plain_label(
        "Latest-version checking and release information will be connected here in a future update.",
        "AboutLatestNote", true));
    return box;
}

QGroupBox *schedule_box(MainWindow &w) {
    auto *box = new QGroupBox("Backup Scheduling");
    box->setObjectName("ScheduleBox");
    QVBoxLayout *layout = box_layout(box);
    layout->addWidget(plain_label("Schedule definitions are stored now. Execution can later be bound to systemd "
                                  "user timers so backups do not depend on the GUI staying open.",
                                  {}, true));

    auto *form = new QFormLayout;
    w.schedule_enabled = new QCheckBox;
    w.schedule_frequency = new QComboBox;
    w.schedule_frequency->addItems({"hourly", "daily", "weekly"});
    w.schedule_time = new QLineEdit("02:00");
    w.schedule_mode = new QComboBox;
    w.schedule_mode->addItems({"incremental", "zip"});
    form->addRow("Enabled", w.schedule_enabled);
    form->addRow("Frequency", w.schedule_frequency);
    form->addRow("Time", w.schedule_time);
    form->addRow("Mode", w.schedule_mode);
    layout->addLayout(form);

    auto *save = new QPushButton("Save Schedule For Current Set");
    QObject::connect(save, &QPushButton::clicked, &w, &MainWindow::save_schedule);
    layout->addWidget(save);
    return box;
}

}  // namespace

QWidget *MainWindow::page_schedule() {
    auto *page = new QWidget;
    QVBoxLayout *layout = page_frame(page, "Settings");
    layout->setSpacing(18);
    layout->addWidget(about_box(*this));
    layout->addWidget(schedule_box(*this));
    layout->addWidget(build_retention_box());
    layout->addStretch(1);
    return page;
}

void MainWindow::save_schedule() {
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    QString time = schedule_time->text().trimmed();
    if (time.isEmpty()) time = "02:00";
    const bool saved = attempt("Schedule not saved", CatalogueUse::write, [&] {
        // One transaction: a failed insert must not leave the set without its old row.
        qm::sql::Transaction transaction(db.conn);
        qm::sql::Statement(db.conn, "DELETE FROM schedules WHERE backup_set_id = ?").bind(1, *set_id).run();
        qm::sql::Statement(db.conn,
                           "INSERT INTO schedules (backup_set_id, mode, frequency, time_of_day, enabled) "
                           "VALUES (?, ?, ?, ?, ?)")
            .bind(1, *set_id)
            .bind(2, schedule_mode->currentText().toStdString())
            .bind(3, schedule_frequency->currentText().toStdString())
            .bind(4, time.toStdString())
            .bind(5, schedule_enabled->isChecked() ? 1 : 0)
            .run();
        transaction.commit();
    });
    if (saved) log("Schedule definition saved");
}
