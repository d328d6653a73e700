// SPDX-License-Identifier: GPL-3.0-or-later
// Records every dialog the window asks for and answers from scripted queues,
// so tests drive handlers without a modal box ever opening.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "gui/dialogs.h"

class FakeDialogs : public Dialogs {
public:
    struct Call {
        QString kind;   // "information", "critical", "warning", "confirm", "question", "ask_text",
                        // "choose_directory", "choose_save_file", "open_externally"
        QString title;  // title or caption; the path for open_externally
        QString text;   // text, label, proposed file name; empty otherwise
        QString extra;  // the filter of choose_save_file
    };

    std::vector<Call> calls;

    // Scripted answers, consumed front first. An empty queue answers No,
    // cancel, or an empty path.
    std::deque<bool> confirm_answers;
    std::deque<bool> question_answers;
    std::deque<std::optional<QString>> text_answers;
    std::deque<QString> directory_answers;
    std::deque<QString> save_file_answers;
    // Whether the desktop has a handler; an empty queue answers yes.
    std::deque<bool> open_answers;
    // Runs while a Yes/No box is open, before it is answered: a real modal
    // box runs the event loop, so queued signals (a worker's end) arrive then.
    std::function<void()> while_asking;

    void information(const QString &title, const QString &text) override {
        calls.push_back({"information", title, text, {}});
    }
    void critical(const QString &title, const QString &text) override {
        calls.push_back({"critical", title, text, {}});
    }
    void warning(const QString &title, const QString &text) override {
        calls.push_back({"warning", title, text, {}});
    }
    bool confirm(const QString &title, const QString &text) override {
        calls.push_back({"confirm", title, text, {}});
        if (while_asking) while_asking();
        return pop(confirm_answers, false);
    }
    bool question(const QString &title, const QString &text) override {
        calls.push_back({"question", title, text, {}});
        if (while_asking) while_asking();
        return pop(question_answers, false);
    }
    std::optional<QString> ask_text(const QString &title, const QString &label) override {
        calls.push_back({"ask_text", title, label, {}});
        return pop(text_answers, std::optional<QString>());
    }
    QString choose_directory(const QString &title) override {
        calls.push_back({"choose_directory", title, {}, {}});
        return pop(directory_answers, QString());
    }
    QString choose_save_file(const QString &caption, const QString &name, const QString &filter) override {
        calls.push_back({"choose_save_file", caption, name, filter});
        return pop(save_file_answers, QString());
    }
    bool open_externally(const QString &path) override {
        calls.push_back({"open_externally", path, {}, {}});
        return pop(open_answers, true);
    }

    // Calls of one kind, in order.
    std::vector<Call> of_kind(const QString &kind) const {
        std::vector<Call> out;
        for (const auto &c : calls)
            if (c.kind == kind) out.push_back(c);
        return out;
    }

private:
    template <typename T>
    static T pop(std::deque<T> &queue, T fallback) {
        if (queue.empty()) return fallback;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};
