// SPDX-License-Identifier: GPL-3.0-or-later
// One engine operation on a thread of its own, with its own catalogue
// connection, so the window stays responsive while files are scanned and copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QSemaphore>
#include <QString>
#include <QThread>

#include "common/record.h"
#include "core/engine/backup_engine.h"
#include "core/engine/operation_kind.h"
#include "core/operations/operation_runner.h"
#include "core/scan/compare_rows.h"
#include "gui/record_meta.h"

// A comparison's rows on their way to the window, shared rather than copied.
using CompareRowsPtr = std::shared_ptr<const qm::CompareRows>;
Q_DECLARE_METATYPE(CompareRowsPtr)

class OperationWorker : public QThread {
    Q_OBJECT
public:
    // db_path and destination are byte paths; destination is used by
    // "incremental" and "zip" only.
    OperationWorker(std::string db_path, QString operation, std::int64_t set_id,
                    std::optional<std::string> destination = std::nullopt,
                    std::optional<std::int64_t> source_id = std::nullopt, QObject *parent = nullptr);
    // Never destroys a running thread: asks it to stop and waits for it.
    ~OperationWorker() override;

    // Safe from any thread, any number of times; takes effect at the engine's next poll.
    void request_cancel() {
        _cancel.store(true);
        batch_taken_.notify_all();
    }
    bool cancel_requested() const { return _cancel.load(); }
    // The answer to space_short: true copies anyway, false stops before the
    // first copy. Safe from any thread.
    void answer_space(bool go_on);

    // Several lines of call context; the last line is "{ErrorKind}: {message}".
    static QString failure_text(const QString &operation, const std::string &stage, const std::exception &error);
    // The error's own message from a failure text, without the call context
    // and the error kind: what a user is shown.
    static QString failure_reason(const QString &text);

    const std::string db_path;
    const QString operation;
    // What `operation` names; none for a text that names no operation, which
    // the run reports as its failure.
    const std::optional<qm::OperationKind> kind;
    const std::int64_t set_id;
    const std::optional<std::string> destination;
    const std::optional<std::int64_t> source_id;
    // "restore" and "restore-zip": the target folder and what to take; set
    // before start(). `destination` holds the backup folder or the archive.
    std::string restore_target;
    qm::RestoreOptions restore_options;

    // One progress event or console line, in the order the engine produced it.
    // Bytes as the engine wrote them: the window turns them into text, so
    // the conversion is not on the run's own thread.
    struct Delivery {
        bool is_event = true;
        std::string text;    // the event name, or the console line
        qm::Record payload;  // events only
    };
    // Everything produced since the last call, oldest first. Called on the
    // interface thread after `batch_ready`; the next item produced after this
    // call announces itself with a new `batch_ready`.
    std::vector<Delivery> take_batch();
    // True once the engine has returned: the window should take what is left
    // at once rather than at its next paced pass.
    bool finishing() const { return finishing_.load(); }
    // What went wrong in a run that still sent its result (a source folder
    // that was not there); read when `result_ready` arrives.
    const qm::RunEnding &ending() const { return ending_; }

signals:
    // Named to stay clear of QObject::event.
    void progress_event(const QString &name, const qm::Record &payload);
    void log_line(const QString &line);
    void result_ready(const QString &kind, const qm::Record &result);
    // A comparison's rows in their compact form, sent just before its
    // `result_ready`. While something is connected here the result record
    // carries no `rows`: a million of them as records would cost gigabytes.
    void compare_rows_ready(CompareRowsPtr rows);
    void failed(const QString &kind, const QString &text);
    // Items wait in take_batch(): one queued call stands for all of them, so
    // the interface thread is woken once per batch instead of once per event.
    void batch_ready();
    // The planned bytes exceed the destination's free space. When something
    // is connected the run waits, before copying, for answer_space() or a
    // cancel request; otherwise it goes on.
    void space_short(qint64 free_bytes, qint64 needed_bytes);

protected:
    void run() override;

private:
    void _progress(const std::string &name, qm::Record payload);
    qm::OperationRequest _request() const;

    void _deliver(bool is_event, std::string text, qm::Record payload);
    // Waits until the window has taken the batch down to `limit` items, for
    // at most `patience`, or until cancelled.
    void _await_taken(std::size_t limit, std::chrono::milliseconds patience);

    std::atomic_bool _cancel{false};
    std::atomic_bool finishing_{false};
    std::mutex batch_mutex_;
    std::vector<Delivery> batch_;
    std::condition_variable batch_taken_;
    void _ask_space(std::int64_t free_bytes, std::int64_t needed_bytes);
    QSemaphore space_answered_;
    std::atomic_bool space_go_on_{false};
    // Written on the run's thread before `result_ready`, read after it arrives.
    qm::RunEnding ending_;
};

