// Qt's standard dialogs behind the Dialogs seam.
#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

QtDialogs::QtDialogs(QWidget *parent) : parent_(parent) {}

void QtDialogs::information(const QString &title, const QString &text) {
    QMessageBox::information(parent_, title, text);
}

void QtDialogs::critical(const QString &title, const QString &text) {
    QMessageBox::critical(parent_, title, text);
}

bool QtDialogs::confirm(const QString &title, const QString &text) {
    return QMessageBox::warning(parent_, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> QtDialogs::ask_text(const QString &title, const QString &label) {
    bool ok = false;
    QString text = QInputDialog::getText(parent_, title, label, QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
}

QString QtDialogs::choose_directory(const QString &title) {
    return QFileDialog::getExistingDirectory(parent_, title);
}

QString QtDialogs::choose_save_file(const QString &caption, const QString &name, const QString &filter) {
    return QFileDialog::getSaveFileName(parent_, caption, name, filter);
}

void QtDialogs::open_externally(const QString &path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
