// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's standard dialogs behind the Dialogs seam.
#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

// QPointer becomes null once the window is destroyed. Dialogs opened after that have no parent.
QtDialogs::QtDialogs(QWidget *parent) : parent_(parent) {}

// Box texts often carry paths and file names: shown as typed, never as markup.
static int plain_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    // Text such as "<dir>" or "a & b" shows literally instead of being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    // exec() blocks until the box closes and returns the StandardButton that was clicked.
    return box.exec();
}

void QtDialogs::information(const QString &title, const QString &text) {
    plain_box(parent_, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::critical(const QString &title, const QString &text) {
    plain_box(parent_, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::warning(const QString &title, const QString &text) {
    plain_box(parent_, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::confirm(const QString &title, const QString &text) {
    // No is the default, so pressing Enter declines.
    return plain_box(parent_, QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::No) == QMessageBox::Yes;
}

bool QtDialogs::question(const QString &title, const QString &text) {
    // NoButton leaves the choice of default button to Qt.
    return plain_box(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::NoButton) == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::ask_text(const QString &title, const QString &label) {
    bool ok = false;
    QString text = QInputDialog::getText(parent_, title, label, QLineEdit::Normal, QString(), &ok);
    // Cancel is told apart by ok, not by the text: an accepted empty line still returns an empty
    // string.
    if (!ok) return std::nullopt;
    return text;
}

QString QtDialogs::choose_directory(const QString &title) {
    return QFileDialog::getExistingDirectory(parent_, title);
}

QString QtDialogs::choose_save_file(const QString &caption, const QString &name, const QString &filter) {
    return QFileDialog::getSaveFileName(parent_, caption, name, filter);
}

bool QtDialogs::open_externally(const QString &path) {
    // fromLocalFile makes a file URL, so characters such as '#' or spaces in the path are not read
    // as URL syntax.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
