// SPDX-License-Identifier: GPL-3.0-or-later
// The single main window: header, sidebar, page stack and console. One class
// over several files: main_window.cpp holds the frame, navigation, theme and
// console; each page keeps its builder and handlers in main_window_<page>.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTextCursor>

#include "common/record.h"
#include "core/system/app_paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/operation_kind.h"
#include "common/record_fields.h"
#include "gui/record_meta.h"  // before moc sees Record in slot signatures
#include "gui/dialogs.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QThread;
class QTableView;
class QTableWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

// gui/activity_graph.h, gui/compare_table_model.h and gui/workers.h
class ActivityGraph;
class CompareTableModel;
class OperationWorker;

namespace qm {
class DatabaseManager;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Builds the whole window, fills the set list and the browser and applies
    // the stored theme. A null `dialogs` means the real Qt dialogs.
    MainWindow(QString root, qm::DatabaseManager &db, std::shared_ptr<Dialogs> dialogs = nullptr,
               QWidget *parent = nullptr);
    // The same with the layout decided by core/app_paths (the program's start).
    MainWindow(qm::AppPaths paths, qm::DatabaseManager &db, std::shared_ptr<Dialogs> dialogs = nullptr,
               QWidget *parent = nullptr);
    ~MainWindow() override;

    // Byte counts for people (factor 1024, B to PB); rates come in as doubles.
    static QString human_size(std::int64_t n);
    static QString human_size(double n);
    // Any other whole number (int, file sizes as uintmax_t) counts as bytes.
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static QString human_size(T n) {
        return human_size(static_cast<std::int64_t>(n));
    }

    // A file under the assets folder in use: "css/dark.css", "images/splash.png".
    QString asset(const QString &relative) const;

    // ---- Frame (main_window.cpp) ----
    QString root;                  // application root: the executable's folder
    qm::AppPaths paths;            // where the assets and the manifests are (portable under root by default)
    qm::DatabaseManager &db;       // the interface thread's catalogue connection
    std::shared_ptr<Dialogs> dialogs;
    std::optional<qm::Record> last_report;  // last incremental or ZIP report, never stored

    // The running operation (gui/workers.h), held while its thread runs and
    // cleared by on_worker_finished; QPointer so a deleted worker reads null.
    QPointer<OperationWorker> worker;

    QComboBox *theme_combo = nullptr;
    QStackedWidget *stack = nullptr;
    QPlainTextEdit *console = nullptr;
    QLabel *status_label = nullptr;

    // The one error policy of page actions: runs `step` and says what went
    // wrong. A request error shows an information box titled `title`; a
    // catalogue error writes "Could not save: ..." (or "Could not read the
    // catalogue: ..." for reads) to the console, and when a running operation
    // holds the catalogue it also tells the user so in a box; a refused value
    // (a constraint) and anything else show a critical box titled `title`.
    // True when the step ran through.
    enum class CatalogueUse { read, write };
    bool attempt(const QString &title, CatalogueUse use, const std::function<void()> &step);
    static const char *const BUSY_TEXT;
    // The console keeps this many of the newest lines (main_window.cpp).
    static const int CONSOLE_LINES;

    // Wraps a page in the shared frame (margins 26/24/26/24) with its PageTitle
    // label as first item, and returns the page's layout for the rest.
    static QVBoxLayout *page_frame(QWidget *page, const QString &title);
    // A titled panel (object name Card) with a word-wrapped text.
    QFrame *card(const QString &title, const QString &text);
    QWidget *page_dashboard();

    // ---- Dashboard status lines (main_window_status.cpp) ----
    // One label per set and source below the cards; object name StatusLine,
    // property "warning" true when overdue or failed.
    QVBoxLayout *status_box = nullptr;
    QFrame *build_status_card();
    // The device lookup of a refresh, off the interface thread; null when idle.
    QThread *status_thread = nullptr;
    bool status_refresh_again = false;

    // ---- Backup Sets page (main_window_sets.cpp) ----
    QComboBox *set_combo = nullptr;
    QListWidget *sources = nullptr;
    QListWidget *exclusions = nullptr;
    QLineEdit *exclusion_edit = nullptr;
    QLineEdit *destination_edit = nullptr;
    QTabWidget *tabs = nullptr;
    QPushButton *incremental_button = nullptr;
    QPushButton *zip_button = nullptr;
    QPushButton *cancel_button = nullptr;
    QPushButton *verify_button = nullptr;
    std::optional<std::int64_t> active_source_id;
    QString active_source_path;
    // The controls that change a set (sets, sources, exclusions, the
    // destination): off while an operation runs, whose catalogue lock would
    // make their writes wait and fail.
    std::vector<QPointer<QWidget>> set_editing_controls;
    void set_editing_enabled(bool on);
    // True while set editing is off; the handlers then do nothing.
    bool set_editing_locked() const;

    QWidget *page_backups();
    std::optional<std::int64_t> current_set_id() const;
    std::optional<std::int64_t> current_source_id() const;
    QString current_source_path() const;
    // Refills the set selector and makes `select` current (the first set
    // when it is gone or absent), loading its sources and destination.
    void fill_sets(std::optional<std::int64_t> select);

    // ---- Live monitor inside the Backup Sets page (main_window_sets.cpp or
    //      its own main_window_monitor.cpp) ----
    QLabel *monitor_phase = nullptr;
    QLabel *monitor_current = nullptr;
    QLabel *monitor_stats = nullptr;
    QLabel *monitor_fs = nullptr;
    QProgressBar *overall_progress = nullptr;
    QProgressBar *file_progress = nullptr;
    ActivityGraph *activity_graph = nullptr;
    std::optional<std::int64_t> destination_last_used;
    std::optional<std::int64_t> destination_session_start;
    double destination_peak_rate = 0.0;
    std::optional<QString> destination_path_monitored;
    QTimer *fs_timer = nullptr;  // 1000 ms, owned by the window, started per operation
    // The monitor card, the last item of the "Run Backup" tab (main_window_monitor.cpp).
    QFrame *build_monitor_card();
    // Used bytes of the filesystem holding a path (statvfs); throws qm::SystemError.
    static std::int64_t filesystem_used_bytes(const QString &path);
    // The sampler's reading; tests replace it to feed readings.
    std::function<std::int64_t(const QString &)> read_used_bytes = &MainWindow::filesystem_used_bytes;
    // Milliseconds since the running operation started, or -1 when none runs;
    // the time-left estimate reads it, and tests replace it.
    std::function<qint64()> run_elapsed_ms = [this] { return run_clock_.isValid() ? run_clock_.elapsed() : -1; };

    // ---- Live browser page (main_window_browser.cpp) ----
    QLineEdit *browser_root = nullptr;
    QTreeWidget *tree = nullptr;

    QAction *restore_action = nullptr;  // "Restore To…" in the tree's context menu

    QWidget *page_browser();
    // Restore To… for a path of the destination tree (main_window_restore.cpp):
    // a source's copies (the whole source, a folder or a file) or a ZIP archive.
    void restore_from(const std::string &path);
    void _populate_tree(QTreeWidgetItem *parent, const QString &folder, int depth, int max_depth);
    std::optional<QString> selected_path() const;
    void open_with_desktop(const QString &path);

    // ---- Compare page and operation control (main_window_operations.cpp) ----
    QLabel *compare_summary = nullptr;
    QTableView *compare_table = nullptr;
    CompareTableModel *compare_model = nullptr;  // the table's rows

    QWidget *page_compare();
    void start_operation(const QString &kind, std::int64_t set_id, const std::optional<QString> &destination,
                         std::optional<std::int64_t> source_id);
    // True while a worker is held and its thread runs.
    bool operation_running() const;

    // ---- Reports page (main_window_reports.cpp) ----
    QPlainTextEdit *report_preview = nullptr;

    QWidget *page_reports();
    // Runs of the selected set, newest first; column 0 carries the run id.
    QTableWidget *run_list = nullptr;

    // ---- Settings page (main_window_settings.cpp) ----
    QCheckBox *schedule_enabled = nullptr;
    QComboBox *schedule_frequency = nullptr;
    QLineEdit *schedule_time = nullptr;
    QComboBox *schedule_mode = nullptr;
    QLabel *latest_version_label = nullptr;
    // Below the designed form: the schedules bound to systemd user units.
    QCheckBox *schedule_plug = nullptr;
    QPushButton *schedule_apply_button = nullptr;
    QLabel *schedule_state_label = nullptr;
    QWidget *settings_page_ = nullptr;

    QWidget *page_schedule();
    // Shows the selected set's stored schedule in the form, or the form's
    // initial values when it has none.
    void load_schedule();

    // Versions and retention box of the Settings page (main_window_retention.cpp)
    QGroupBox *retention_box = nullptr;
    QLabel *retention_set_label = nullptr;
    QCheckBox *versions_keep = nullptr;
    QSpinBox *versions_days_box = nullptr;
    QCheckBox *zips_keep = nullptr;
    QSpinBox *zips_count_box = nullptr;
    QGroupBox *build_retention_box();
    // Shows the selected set's stored values (disabled without a set).
    void load_retention();

public slots:
    // Frame
    void apply_theme(const QString &name);
    void log(const QString &message);

    // Backup Sets page
    void refresh_sets();
    void refresh_sources();
    void on_set_changed();
    void on_source_changed(QListWidgetItem *current, QListWidgetItem *previous);
    void new_set();
    void delete_set();
    void add_source();
    void remove_source();
    void add_exclusion();
    void remove_exclusion();
    void choose_destination();
    void load_saved_destination();

    // Live monitor
    void on_worker_event(const QString &name, const qm::Record &payload);
    // The worker's batch of events and console lines: each handled in order,
    // the monitor's widgets written once for the whole batch.
    void on_worker_batch();
    void reset_monitor();
    void start_destination_monitor(const QString &destination);
    void sample_destination_activity();

    // Live browser page
    void choose_browser_root();
    void refresh_browser();
    void open_tree_item(QTreeWidgetItem *item, int column);
    void open_selected();
    void open_containing();
    void create_directory();
    void delete_selected();

    // Operation control and compare page
    void baseline();
    void run_incremental();
    void run_zip();
    void run_compare();
    void cancel_operation();
    void run_verify();
    void restore_selected();
    void on_operation_result(const QString &kind, const qm::Record &result);
    void on_operation_failed(const QString &kind, const QString &text);
    void on_worker_finished();

    // Reports page
    void export_manifest();
    void export_config();
    void save_report(const QString &format);
    void refresh_run_list();
    void save_run_report(const QString &format);

    // Dashboard status and the end of a run
    void refresh_dashboard_status();
    void on_space_short(qint64 free_bytes, qint64 needed_bytes);

    // Settings page
    void save_schedule();
    void save_retention();
    void apply_schedules_here();
    void on_schedule_plug_toggled(bool on);
    // The plug checkbox of the selected set, and the state line when the
    // page is in view (it asks systemctl).
    void refresh_schedule_state();

protected:
    // During a run, asks first; on Yes cancels it and closes once its worker
    // has stopped, so no worker is destroyed while it runs.
    void closeEvent(QCloseEvent *event) override;

private:
    // Monitor texts and bar values that events produced but that are not yet
    // on the widgets (main_window_monitor.cpp).
    // What the events of one pass leave for the widgets: the newest figures,
    // turned into texts once, when the pass ends.
    struct MonitorPending {
        enum class Line { none, scan, compare, plan, file, overall };
        std::optional<QString> phase, current;
        std::optional<std::string> current_path;  // a file's path, as bytes until shown
        Line line = Line::none;
        std::int64_t figures[6] = {};
        double rate = 0.0;
        std::optional<int> overall, file;
    };
    MonitorPending monitor_pending_;
    static const int DELIVERY_MS;
    QTimer *delivery_timer_ = nullptr;  // the next pass when the last one was too recent
    QElapsedTimer last_delivery_;       // since the last pass over a batch
    QElapsedTimer run_clock_;                                // since the running operation started
    std::deque<std::pair<qint64, std::int64_t>> rate_samples_;  // (ms since start, bytes done)
    void apply_worker_event(std::string_view name, const qm::Record &payload);
    void flush_monitor();
    QString monitor_line(const MonitorPending &p);
    QString time_left_text(std::int64_t done, std::int64_t total);
    // Hands everything the worker has produced so far to the window.
    void deliver_batch(OperationWorker *from);
    // The phase the finished handler shows when the run did not end well or
    // found nothing to work on ("COMPLETED WITH ERRORS", "FAILED", ...).
    std::optional<QString> end_phase_;
    QString operation_source_path_;  // the source the running operation works on

    // Result handling per operation kind (main_window_operations.cpp).
    void on_baseline_result(const qm::Record &result, const qm::RunEnding &ending);
    void on_compare_result(const qm::Record &result, const qm::RunEnding &ending);
    // The rows of the comparison whose result comes next, as the worker sent them.
    std::shared_ptr<const qm::CompareRows> pending_compare_rows_;
    void on_backup_result(qm::OperationKind kind, const qm::Record &result, const qm::RunEnding &ending);
    void report_run_errors(qm::OperationKind kind, const qm::Record &result, const qm::RunEnding &ending);
    void start_writing_operation(const QString &kind, const QString &verb);
    void on_verify_result(qm::OperationKind kind, const qm::Record &result);
    void on_restore_result(const qm::Record &result);
    // The next restore, handed to its worker at start: what it reads (the
    // backup folder or the archive) and where it writes, as bytes, and what
    // it takes.
    struct PendingRestore {
        std::string from;
        std::string target;
        qm::RestoreOptions options;
    };
    std::optional<PendingRestore> pending_restore;
    // Runs once when the current operation's end has been handled (a repair
    // asked for in a verify's result).
    std::function<void()> after_worker;
    // The user chose to close the window during a run: it closes when the
    // cancelled worker has stopped.
    bool close_when_stopped_ = false;

    // A desktop notification for a backup or snapshot that ended while the
    // window was not the active one (main_window_status.cpp).
    void announce_run_end(std::optional<qm::OperationKind> kind, bool failed, bool cancelled, std::int64_t errors);

    void _build();
    void mark_current_page(int index);
    std::vector<QPushButton *> nav_buttons_;
    QWidget *build_header();
    QWidget *build_body();
    QWidget *build_footer();
    QString icon_path() const;

    // Console lines logged within one pass of the event loop go into the
    // document at once but are laid out together when the pass ends: during
    // a backup one line arrives per file, and laying out each on its own
    // costs more than the copy.
    void end_console_batch();
    void trim_console();
    std::unique_ptr<QTextCursor> console_batch;
    bool console_batch_at_bottom = false;
};
