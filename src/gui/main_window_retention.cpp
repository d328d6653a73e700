// SPDX-License-Identifier: GPL-3.0-or-later
// Settings page, "Versions and retention" box: the selected set's kept
// versions (days) and ZIP retention (snapshots per source), stored as
// settings rows of the set and shown again whenever the set changes.
#include "gui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/engine/versions.h"

namespace {

// Builds the retention group box and moves its two settings between the widgets and the selected
// set's settings rows. A checked box means the setting is on, with the count beside it. An
// unchecked box stands for no value (nullopt), and the spin box then shows the default.
// load_retention runs once on building and again from fill_sets and on_set_changed; save_retention
// writes both values in one catalogue write and logs them.
constexpr int DEFAULT_DAYS = 30;
constexpr int DEFAULT_ZIPS = 5;

QSpinBox *count_box(int value, const QString &suffix) {
    auto *box = new QSpinBox;
    // The lowest count is 1; "off" is expressed by the unchecked box, never by a zero count.
    box->setRange(1, 100000);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
}

// A checkbox with its count beside it, as one form row.
QHBoxLayout *check_and_count(QCheckBox *check, QSpinBox *count) {
    auto *row = new QHBoxLayout;
    row->addWidget(check);
    row->addWidget(count);
    row->addStretch(1);
    return row;
}

}  // namespace

QGroupBox *MainWindow::build_retention_box() {
    auto *box = new QGroupBox("Versions and retention");
    box->setObjectName("RetentionBox");
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(10);
    retention_set_label = new QLabel;
    retention_set_label->setTextFormat(Qt::PlainText);
    layout->addWidget(retention_set_label);
    auto *note = new QLabel(
        "Kept versions: before a backup replaces a copy, the old copy is kept in .quillmere-versions on the "
        "destination, and removed after the given number of days. Only changed files take space. ZIP retention "
        "keeps the newest snapshots of each source and removes older ones after each complete snapshot.");
    note->setWordWrap(true);
    layout->addWidget(note);

    auto *form = new QFormLayout;
    versions_keep = new QCheckBox("Keep replaced versions");
    versions_days_box = count_box(DEFAULT_DAYS, " days");
    form->addRow("Versions", check_and_count(versions_keep, versions_days_box));
    zips_keep = new QCheckBox("Keep only the newest");
    zips_count_box = count_box(DEFAULT_ZIPS, " snapshots");
    form->addRow("ZIP snapshots", check_and_count(zips_keep, zips_count_box));
    layout->addLayout(form);

    auto *save = new QPushButton("Save Retention For Current Set");
    connect(save, &QPushButton::clicked, this, &MainWindow::save_retention);
    layout->addWidget(save);
    // Stored before load_retention, which returns at once while retention_box is null.
    retention_box = box;
    load_retention();
    return box;
}

void MainWindow::load_retention() {
    if (!retention_box) return;
    const std::optional<std::int64_t> set_id = current_set_id();
    // The whole box is disabled while no set is selected.
    retention_box->setEnabled(set_id.has_value());
    std::optional<int> days, zips;
    // When the read fails, the widgets and label keep whatever they showed before.
    if (set_id && !attempt("Versions and retention", CatalogueUse::read, [&] {
            days = qm::versions_days(db, *set_id);
            zips = qm::zips_kept(db, *set_id);
        }))
        return;
    retention_set_label->setText(set_id ? "For backup set: " + set_combo->currentText()
                                        : QString("Select a backup set to set its versions and retention."));
    versions_keep->setChecked(days.has_value());
    versions_days_box->setValue(days.value_or(DEFAULT_DAYS));
    zips_keep->setChecked(zips.has_value());
    zips_count_box->setValue(zips.value_or(DEFAULT_ZIPS));
}

// Does nothing without a selected set.
void MainWindow::save_retention() {
    const std::optional<std::int64_t> set_id = current_set_id();
    if (!set_id) return;
    // An unchecked box saves nullopt, whatever the spin box shows.
    const std::optional<int> days =
        versions_keep->isChecked() ? std::optional<int>(versions_days_box->value()) : std::nullopt;
    const std::optional<int> zips = zips_keep->isChecked() ? std::optional<int>(zips_count_box->value()) : std::nullopt;
    const bool saved = attempt("Versions and retention", CatalogueUse::write, [&] {
        qm::set_versions_days(db, *set_id, days);
        qm::set_zips_kept(db, *set_id, zips);
    });
    // A failed write logs nothing; attempt has already reported it.
    if (!saved) return;
    // For example: "Versions: kept 30 days, ZIP snapshots: all kept".
    const QString what = QString("Versions: ") + (days ? QString("kept %1 days").arg(*days) : QString("off")) +
                         ", ZIP snapshots: " + (zips ? QString("newest %1 kept").arg(*zips) : QString("all kept"));
    log("Versions and retention saved for " + set_combo->currentText() + " (" + what + ")");
}
