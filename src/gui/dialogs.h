// SPDX-License-Identifier: GPL-3.0-or-later
// The window's only way to ask the user something or hand a file to the
// desktop. Tests swap in a fake so no modal box ever opens.
#pragma once

#include <optional>

#include <QPointer>
#include <QString>

class QWidget;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void information(const QString &title, const QString &text) = 0;
    virtual void critical(const QString &title, const QString &text) = 0;
    // Something went partly wrong and the user should know (a run with errors).
    virtual void warning(const QString &title, const QString &text) = 0;
    // Warning box with Yes and No, No by default; true only for Yes.
    virtual bool confirm(const QString &title, const QString &text) = 0;
    // Question box with Yes and No; true only for Yes.
    virtual bool question(const QString &title, const QString &text) = 0;
    // One line of text; absent when the user cancels.
    virtual std::optional<QString> ask_text(const QString &title, const QString &label) = 0;
    // Existing folder; empty when cancelled.
    virtual QString choose_directory(const QString &title) = 0;
    // Target file for a save; empty when cancelled. No suffix is added.
    virtual QString choose_save_file(const QString &caption, const QString &name, const QString &filter) = 0;
    // Opens a file or folder with the desktop's default handler; false when
    // the desktop has none for it.
    virtual bool open_externally(const QString &path) = 0;
};

// The real Qt dialogs, parented to the given window.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget *parent);
    void information(const QString &title, const QString &text) override;
    void critical(const QString &title, const QString &text) override;
    void warning(const QString &title, const QString &text) override;
    bool confirm(const QString &title, const QString &text) override;
    bool question(const QString &title, const QString &text) override;
    std::optional<QString> ask_text(const QString &title, const QString &label) override;
    QString choose_directory(const QString &title) override;
    QString choose_save_file(const QString &caption, const QString &name, const QString &filter) override;
    bool open_externally(const QString &path) override;

private:
    QPointer<QWidget> parent_;
};
