// SPDX-License-Identifier: GPL-3.0-or-later
// Settings page: the About box and the form that stores one schedule
// definition per set. The form shows the selected set's stored definition
// (its initial values when none is stored), so a save never overwrites it
// unseen; below it, the stored definition is installed as systemd user
// units, and the line under the button says what is installed.
#include "gui/main_window.h"

#include <exception>

#include <QSignalBlocker>
#include <QStackedWidget>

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

#include "common/errors.h"
#include "common/version.h"
#include "database/manager.h"
#include "core/system/schedules.h"
#include "database/catalogue.h"

namespace {

// Plain text format shows names and paths literally even if they contain markup characters. An
// empty object_name keeps the default name, so only labels given a name can be matched by the
// style sheet.
QLabel *plain_label(const QString &text, const QString &object_name = {}, bool wrap = false) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    label->setWordWrap(wrap);
    return label;
}

// Parenting the layout to the box installs it as the box's layout. The 18-pixel margins and
// 10-pixel spacing are shared by the About and scheduling boxes.
QVBoxLayout *box_layout(QGroupBox *box) {
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(10);
    return layout;
}

// Builds the About group. It keeps the "Latest Version" value label in the window's
// latest_version_label so the window can change that text after the box is built.
QGroupBox *about_box(MainWindow &w) {
    auto *box = new QGroupBox("About QuillMere");
    box->setObjectName("AboutBox");
    QVBoxLayout *layout = box_layout(box);

    auto *top = new QHBoxLayout;
    QLabel *icon = plain_label({}, "AboutIcon");
    icon->setFixedSize(64, 64);
    icon->setAlignment(Qt::AlignCenter);
    const QString icon_file = w.asset("images/icon_64.png");
    // The pixmap is set only when the file exists and loads. Otherwise the label stays an empty
    // 64×64 square, which keeps the names column in the same place.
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
    // Each pair is a caption and its value label, laid out one row per pair.
    const std::pair<const char *, QLabel *> rows[] = {
        {"Current Version", plain_label(qm::VERSION, "AboutFieldValue")},
        {"Latest Version", w.latest_version_label},
        {"Backup Engine", plain_label("Incremental filesystem + ZIP", "AboutFieldValue")},
        {"Manifest / Transport", plain_label("SQLite / JSON", "AboutFieldValue")},
    };
    // The bound 4 is the size of `rows`, so a row added to the array also needs this count raised.
    for (int i = 0; i < 4; ++i) {
        facts->addWidget(plain_label(rows[i].first, "AboutFieldLabel"), i, 0);
        facts->addWidget(rows[i].second, i, 1);
    }
    layout->addLayout(facts);
    // db_path holds bytes, so it is decoded with the local file-name encoding instead of as UTF-8.
    layout->addWidget(plain_label("Catalogue: " + QFile::decodeName(QByteArray::fromStdString(w.db.db_path)),
                                  "AboutCatalogue", true));

    layout->addWidget(plain_label(
        "Latest-version checking and release information will be connected here in a future update.",
        "AboutLatestNote", true));
    return box;
}

// Builds the scheduling group and stores each input widget in the window, where load_schedule,
// save_schedule and refresh_schedule_state reach it. The combo texts are the exact strings
// save_schedule passes to replace_schedule.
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
    // The initial 02:00 matches the fallback that load_schedule and save_schedule use.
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

    w.schedule_plug = new QCheckBox("Also back up when the destination drive is plugged in");
    // The code that sets this box itself blocks its signals, so this slot runs only when the user
    // clicks it.
    QObject::connect(w.schedule_plug, &QCheckBox::toggled, &w, &MainWindow::on_schedule_plug_toggled);
    layout->addWidget(w.schedule_plug);
    w.schedule_apply_button = new QPushButton("Apply Schedules To This Computer");
    QObject::connect(w.schedule_apply_button, &QPushButton::clicked, &w, &MainWindow::apply_schedules_here);
    layout->addWidget(w.schedule_apply_button);
    // Empty until refresh_schedule_state writes the installed state.
    w.schedule_state_label = plain_label({}, "ScheduleState", true);
    layout->addWidget(w.schedule_state_label);
    return box;
}

}  // namespace

// settings_page_ is recorded so refresh_schedule_state can tell whether this page is the one shown
// in the stack.
QWidget *MainWindow::page_schedule() {
    auto *page = new QWidget;
    QVBoxLayout *layout = page_frame(page, "Settings");
    layout->setSpacing(18);
    layout->addWidget(about_box(*this));
    layout->addWidget(schedule_box(*this));
    layout->addWidget(build_retention_box());
    layout->addStretch(1);
    settings_page_ = page;
    return page;
}

// Fills the form from the selected set's stored definition. It does nothing until schedule_box has
// created the widgets. With no set selected, or when the read fails, `stored` stays empty and the
// form shows the defaults: unchecked, the first frequency and mode, and 02:00.
void MainWindow::load_schedule() {
    if (!schedule_enabled) return;
    std::optional<qm::ScheduleDefinition> stored;
    if (const auto set_id = current_set_id())
        attempt("Backup Scheduling", CatalogueUse::read, [&] { stored = qm::schedule_definition(db, *set_id); });
    // Unknown texts (from an older version) leave the combo on its first item.
    schedule_enabled->setChecked(stored && stored->enabled);
    // setCurrentText leaves the index unchanged when no item matches. Resetting to 0 first makes
    // an unmatched stored text fall back to the first item, not to the previous set's choice.
    schedule_frequency->setCurrentIndex(0);
    schedule_mode->setCurrentIndex(0);
    if (stored) {
        schedule_frequency->setCurrentText(QString::fromStdString(stored->frequency));
        schedule_mode->setCurrentText(QString::fromStdString(stored->mode));
    }
    schedule_time->setText(stored ? QString::fromStdString(stored->time_of_day) : QStringLiteral("02:00"));
}

// Stores the form as the selected set's definition, and does nothing with no set selected.
// Validation runs inside the attempt so a bad time is reported under the same "Schedule not saved"
// title as a write failure; for example, "25:00" fails on_calendar and nothing is written.
void MainWindow::save_schedule() {
    std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    QString time = schedule_time->text().trimmed();
    // A blank field is saved as 02:00, the same default the form shows.
    if (time.isEmpty()) time = "02:00";
    const bool saved = attempt("Schedule not saved", CatalogueUse::write, [&] {
        // A time systemd cannot run would only fail later, when the schedule is applied.
        if (!qm::on_calendar("daily", time.toStdString()))
            throw qm::RequestError("\"" + time.toStdString() +
                                   "\" is not a time of day. Enter the time as HH:MM, from 00:00 to 23:59.");
        qm::replace_schedule(db, *set_id, schedule_mode->currentText().toStdString(),
                             schedule_frequency->currentText().toStdString(), time.toStdString(),
                             schedule_enabled->isChecked());
    });
    // Logged only when attempt reports that the lambda finished without an exception.
    if (saved) log("Schedule definition saved");
}

namespace {

// quillmere-cli beside the window's own executable, with this catalogue.
qm::ScheduleEnvironment window_schedule_environment(const MainWindow &w) {
    // Keeps the catalogue-based environment and replaces only the CLI path, encoded to bytes with
    // the local file-name encoding.
    qm::ScheduleEnvironment env = qm::schedule_environment(w.db.db_path);
    env.cli = QFile::encodeName(w.root + "/quillmere-cli").toStdString();
    return env;
}

// Joins with line breaks; an empty vector gives an empty string.
QString text_lines(const std::vector<std::string> &lines) {
    QStringList out;
    for (const auto &l : lines) out << QString::fromStdString(l);
    return out.join("\n");
}

}  // namespace

// Installs the selected set's stored definition through systemd. `lines` go to the log, `commands`
// are steps the user must run by hand when no user manager answered, and `errors` go to a critical
// box. The state line is refreshed afterwards in every case, including after an exception.
void MainWindow::apply_schedules_here() {
    const std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) {
        dialogs->information("Backup Scheduling", "Select a backup set first.");
        return;
    }
    // Every failure here means the schedule will not run: a critical box
    // with the reason, whatever its kind.
    try {
        qm::SystemdTools tools;
        const qm::ScheduleOutcome out = qm::apply_schedules(db, window_schedule_environment(*this), tools, *set_id);
        for (const auto &line : out.lines) log(QString::fromStdString(line));
        // "Already up to date" is logged only when the apply produced neither progress lines nor
        // errors.
        if (out.lines.empty() && out.errors.empty()) log("Schedules already up to date");
        if (!out.commands.empty()) {
            const QString text = "No systemd user manager answered. To finish, run:\n" + text_lines(out.commands);
            log(text);
            dialogs->information("Apply Schedules", text);
        }
        if (!out.errors.empty()) dialogs->critical("Apply Schedules", text_lines(out.errors));
    } catch (const std::exception &e) {
        dialogs->critical("Apply Schedules", QString::fromUtf8(e.what()));
    }
    refresh_schedule_state();
}

// Stores the plug-in trigger flag. Turning it on needs a non-empty string device_uuid on the set;
// turning it off skips that check. Without a set, or when the attempt fails, the box is flipped
// back with its signals blocked, so the revert does not call this slot again.
void MainWindow::on_schedule_plug_toggled(bool on) {
    const std::optional<std::int64_t> set_id = current_set_id();
    bool stored = false;
    if (set_id) {
        stored = attempt("Backup Scheduling", CatalogueUse::write, [&] {
            const auto set = db.backup_set(*set_id);
            // With no set, the iterator is never dereferenced: the check below tests `!set` first.
            const auto uuid = set ? set->find("device_uuid") : qm::Record::const_iterator();
            if (on && (!set || uuid == set->end() || !uuid->is_string() || uuid->get<std::string>().empty()))
                throw qm::RequestError("The saved destination of this set is not on a drive with a UUID. "
                                       "Save a destination on the drive first.");
            qm::set_plug_enabled(db, *set_id, on);
        });
    }
    if (!stored) {
        const QSignalBlocker block(schedule_plug);
        schedule_plug->setChecked(!on);
        return;
    }
    // The flag is only stored here; the log says the Apply button is what installs it.
    log(on ? "Backup when the drive is plugged in: on (Apply Schedules To This Computer installs it)"
           : "Backup when the drive is plugged in: off");
}

// Syncs the plug box and the Apply button with the selection, then the state line. A failed read
// leaves the box unchecked. With no set, both controls are disabled and the label says so.
void MainWindow::refresh_schedule_state() {
    if (!schedule_plug) return;
    const std::optional<std::int64_t> set_id = current_set_id();
    {
        const QSignalBlocker block(schedule_plug);
        bool plug = false;
        if (set_id) attempt("Backup Scheduling", CatalogueUse::read, [&] { plug = qm::plug_enabled(db, *set_id); });
        schedule_plug->setChecked(plug);
        schedule_plug->setEnabled(set_id.has_value());
    }
    schedule_apply_button->setEnabled(set_id.has_value());
    if (!set_id) {
        schedule_state_label->setText("No backup set selected.");
        return;
    }
    // While the page is hidden, the label keeps its earlier text.
    if (stack->currentWidget() != settings_page_) return;  // asks systemctl only when in view
    attempt("Backup Scheduling", CatalogueUse::read, [&] {
        qm::SystemdTools tools;
        const auto rows = qm::schedule_status(db, window_schedule_environment(*this), tools, *set_id);
        // Only the first status row is shown; an empty result leaves the label unchanged.
        if (!rows.empty()) schedule_state_label->setText(QString::fromStdString(qm::schedule_state_line(rows[0])));
    });
}
