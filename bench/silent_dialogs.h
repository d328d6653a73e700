// SPDX-License-Identifier: GPL-3.0-or-later
// The window's dialogs for the bench programs: answers every question with
// "no" and remembers the boxes that were shown, so an error that would have
// been a message box is printed instead.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "gui/dialogs.h"

class SilentDialogs : public Dialogs {
public:
    QStringList shown;
    void information(const QString &title, const QString &text) override { shown << title + ": " + text; }
    void critical(const QString &title, const QString &text) override { shown << title + ": " + text; }
    void warning(const QString &title, const QString &text) override { shown << title + ": " + text; }
    bool confirm(const QString &, const QString &) override { return false; }
    bool question(const QString &, const QString &) override { return false; }
    std::optional<QString> ask_text(const QString &, const QString &) override { return std::nullopt; }
    QString choose_directory(const QString &) override { return {}; }
    QString choose_save_file(const QString &, const QString &, const QString &) override { return {}; }
    bool open_externally(const QString &) override { return true; }
};
