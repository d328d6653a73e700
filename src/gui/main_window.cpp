// SPDX-License-Identifier: GPL-3.0-or-later
// Window frame: header with brand and theme chooser, sidebar navigation over
// the page stack, console footer, dashboard page, themes and the console.
#include "gui/main_window.h"

#include <exception>

#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "common/errors.h"
#include "common/text_format.h"
#include "common/version.h"
#include "database/manager.h"
#include "database/run_history.h"
#include "gui/record_meta.h"
#include "gui/splash_background.h"
#include "gui/workers.h"

namespace {

const QString WINDOW_TITLE = QString("QuillMere ") + qm::VERSION + " - Data Backup Utility.";
const char *const THEMES[] = {"dark", "python", "neutral"};

// Labels never interpret their text as markup: some show paths and patterns.
QLabel *plain_label(const QString &text, const QString &object_name = {}) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

}  // namespace

MainWindow::MainWindow(QString root_dir, qm::DatabaseManager &store, std::shared_ptr<Dialogs> dialog_seam,
                       QWidget *parent)
    : MainWindow(qm::portable_paths(QFile::encodeName(root_dir).toStdString()), store, std::move(dialog_seam),
                 parent) {}

MainWindow::MainWindow(qm::AppPaths app_paths, qm::DatabaseManager &store, std::shared_ptr<Dialogs> dialog_seam,
                       QWidget *parent)
    : QMainWindow(parent),
      root(QFile::decodeName(QByteArray::fromStdString(app_paths.root))),
      paths(std::move(app_paths)),
      db(store),
      dialogs(std::move(dialog_seam)) {
    qm::register_record_meta_type();
    if (!dialogs) dialogs = std::make_shared<QtDialogs>(this);
    if (QFileInfo::exists(icon_path())) setWindowIcon(QIcon(icon_path()));

    // Batches are taken at most every DELIVERY_MS: a pass over the widgets
    // costs a relayout and a repaint, and on a slow disk the engine sends a
    // few events at a time, which made one pass per file.
    delivery_timer_ = new QTimer(this);
    delivery_timer_->setSingleShot(true);
    connect(delivery_timer_, &QTimer::timeout, this, [this] { deliver_batch(worker.data()); });
    fs_timer = new QTimer(this);
    fs_timer->setInterval(1000);
    connect(fs_timer, &QTimer::timeout, this, &MainWindow::sample_destination_activity);

    setWindowTitle(WINDOW_TITLE);
    // The designed sizes, but never beyond the screen's available area: a
    // window larger than a laptop screen hides its own edges.
    const QScreen *display = screen() ? screen() : QGuiApplication::primaryScreen();
    const QSize room = display ? display->availableGeometry().size() : QSize(1420, 900);
    setMinimumSize(QSize(1050, 700).boundedTo(room));
    resize(QSize(1420, 900).boundedTo(room));

    _build();
    refresh_sets();
    refresh_browser();
    refresh_dashboard_status();
    apply_theme(QString::fromStdString(db.setting("theme", "dark")));
}

MainWindow::~MainWindow() {
    // The dashboard's device lookup touches no widget, but its end does.
    if (status_thread) {
        status_thread->wait();
        delete status_thread;
    }
}

const char *const MainWindow::BUSY_TEXT = "The catalogue is busy with the running backup; try again when it ends.";

bool MainWindow::attempt(const QString &title, CatalogueUse use, const std::function<void()> &step) {
    // Asked before the step: a write waits up to the busy timeout, and the run
    // holding the catalogue may end meanwhile.
    const bool running = operation_running();
    try {
        step();
        return true;
    } catch (const qm::RequestError &e) {
        dialogs->information(title, QString::fromUtf8(e.what()));
    } catch (const qm::DatabaseError &e) {
        if (qm::constraint_failed(e)) {
            dialogs->critical(title, QString::fromUtf8(e.what()));
            return false;
        }
        // The engine holds the write lock for a whole baseline or backup; a
        // write from here waits for it and then fails with SQLite's terse "locked".
        const bool busy = qm::catalogue_busy(e) && running;
        const QString cause = busy ? QString::fromUtf8(BUSY_TEXT) : QString::fromUtf8(e.what());
        log((use == CatalogueUse::write ? "Could not save: " : "Could not read the catalogue: ") + cause);
        if (busy) dialogs->information(title, cause);
    } catch (const std::exception &e) {
        dialogs->critical(title, QString::fromUtf8(e.what()));
    }
    return false;
}

QString MainWindow::icon_path() const { return asset("images/icon_64.png"); }

QString MainWindow::asset(const QString &relative) const {
    return QFile::decodeName(QByteArray::fromStdString(paths.assets_dir)) + "/" + relative;
}

QString MainWindow::human_size(std::int64_t n) { return QString::fromStdString(qm::human_size(n)); }

QString MainWindow::human_size(double n) { return QString::fromStdString(qm::human_size(n)); }

bool MainWindow::operation_running() const { return worker && worker->isRunning(); }

void MainWindow::_build() {
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_header());
    layout->addWidget(build_body(), 1);
    layout->addWidget(build_footer());
    setCentralWidget(central);
}

QWidget *MainWindow::build_header() {
    auto *header = new QFrame;
    header->setObjectName("AppHeader");
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(28, 20, 28, 20);

    auto *brand = new QHBoxLayout;
    brand->setSpacing(14);
    auto *icon = plain_label({}, "AppBrandIcon");
    icon->setFixedSize(64, 64);
    icon->setAlignment(Qt::AlignCenter);
    if (QFileInfo::exists(icon_path())) {
        QPixmap pixmap(icon_path());
        if (!pixmap.isNull())
            icon->setPixmap(pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    brand->addWidget(icon, 0, Qt::AlignVCenter);

    auto *titles = new QVBoxLayout;
    auto *title_row = new QHBoxLayout;
    title_row->setSpacing(0);
    title_row->addWidget(plain_label("QUILL", "AppTitleWhite"));
    title_row->addWidget(plain_label("MERE", "AppTitleGold"));
    title_row->addStretch();
    titles->addLayout(title_row);
    titles->addWidget(plain_label("Data Backup Utility.", "AppSubtitle"));
    brand->addLayout(titles);

    row->addLayout(brand);
    row->addStretch();
    row->addWidget(plain_label("Theme"));
    theme_combo = new QComboBox;
    for (const char *name : THEMES) theme_combo->addItem(QString::fromUtf8(name));
    // Connected only after filling, so building the list applies nothing.
    connect(theme_combo, &QComboBox::currentTextChanged, this, &MainWindow::apply_theme);
    row->addWidget(theme_combo);
    return header;
}

QWidget *MainWindow::build_body() {
    auto *body = new QWidget;
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *sidebar = new QFrame;
    sidebar->setObjectName("Sidebar");
    sidebar->setFixedWidth(215);
    auto *nav = new QVBoxLayout(sidebar);
    nav->setContentsMargins(14, 18, 14, 18);
    nav->setSpacing(8);

    stack = new QStackedWidget;
    // Pages first, buttons after: a page builder may rely on earlier pages.
    const std::pair<const char *, QWidget *> pages[] = {
        {"Dashboard", page_dashboard()}, {"Backup Sets", page_backups()}, {"Live Browser", page_browser()},
        {"Compare", page_compare()},     {"Reports", page_reports()},     {"Settings", page_schedule()},
    };
    for (int i = 0; i < 6; ++i) {
        auto *button = new QPushButton(QString::fromUtf8(pages[i].first));
        button->setObjectName("NavButton");
        connect(button, &QPushButton::clicked, this, [this, i] { stack->setCurrentIndex(i); });
        nav->addWidget(button);
        nav_buttons_.push_back(button);
        stack->addWidget(pages[i].second);
    }
    nav->addStretch();
    stack->setCurrentIndex(0);
    // The open page's button carries current=true for the style sheets; the
    // buttons stay plain push buttons, not checkable ones.
    connect(stack, &QStackedWidget::currentChanged, this, &MainWindow::mark_current_page);
    connect(stack, &QStackedWidget::currentChanged, this, [this] { refresh_schedule_state(); });
    mark_current_page(stack->currentIndex());
    // Pages that show the history read it afresh whenever they come into view.
    connect(stack, &QStackedWidget::currentChanged, this, [this](int index) {
        if (index == 0) refresh_dashboard_status();
        if (index == 4) refresh_run_list();
    });

    row->addWidget(sidebar, 0);
    row->addWidget(stack, 1);
    return body;
}

void MainWindow::mark_current_page(int index) {
    for (int i = 0; i < int(nav_buttons_.size()); ++i) {
        QPushButton *button = nav_buttons_[std::size_t(i)];
        if (button->property("current").toBool() == (i == index)) continue;
        button->setProperty("current", i == index);
        // A property selector is only re-read on a new polish.
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
}

QWidget *MainWindow::build_footer() {
    auto *footer = new QFrame;
    footer->setObjectName("ResponseFooter");
    auto *column = new QVBoxLayout(footer);
    column->setContentsMargins(16, 8, 16, 8);
    console = new QPlainTextEdit;
    console->setObjectName("Console");
    console->setReadOnly(true);
    // A read-only log has nothing to undo; an undo history would keep a copy
    // of every line.
    console->setUndoRedoEnabled(false);
    console->setMaximumHeight(118);
    status_label = plain_label("READY", "StatusLabel");
    column->addWidget(console);
    column->addWidget(status_label);
    return footer;
}

QVBoxLayout *MainWindow::page_frame(QWidget *page, const QString &title) {
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->addWidget(plain_label(title, "PageTitle"));
    // Below its title a page scrolls when its content needs more height than
    // the window has (a laptop screen), instead of squeezing every field.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto *content = new QWidget;
    scroll->setWidget(content);
    // setWidget() makes the content paint its own background; the page's
    // (and the dashboard's picture) must show through instead.
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    auto *inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    return inner;
}

QFrame *MainWindow::card(const QString &title, const QString &text) {
    auto *frame = new QFrame;
    frame->setObjectName("Card");
    auto *layout = new QVBoxLayout(frame);
    auto *heading = plain_label(title, "CardTitle");
    // Panels side by side share one height: the text takes the spare room
    // below itself, so titles line up.
    heading->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(heading);
    auto *body = plain_label(text);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(body);
    return frame;
}

QWidget *MainWindow::page_dashboard() {
    auto *page = new SplashBackground(asset("images/splash.png"));
    page->setObjectName("BackupCommandCenter");
    auto *layout = page_frame(page, "Backup Command Center");
    const char *const panels[2][2][2] = {
        {{"Incremental",
          "Copies only new and modified files. Backups remain ordinary files you can browse and open live."},
         {"ZIP", "Creates a timestamped ZIP archive for portable snapshots and offline storage."}},
        {{"SQLite Manifest", "Thousands of files stay queryable without dragging giant JSON documents through memory."},
         {"JSON Transport",
          "Export configuration, manifests, and reports for testing, comparison, migration, and inspection."}},
    };
    for (const auto &panel_row : panels) {
        auto *row = new QHBoxLayout;
        for (const auto &panel : panel_row)
            row->addWidget(card(QString::fromUtf8(panel[0]), QString::fromUtf8(panel[1])));
        layout->addLayout(row);
    }
    layout->addWidget(build_status_card());
    layout->addStretch();
    return page;
}

void MainWindow::apply_theme(const QString &name) {
    if (theme_combo) {
        const QSignalBlocker blocker(theme_combo);
        const int index = theme_combo->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
        theme_combo->setCurrentIndex(index >= 0 ? index : 0);
    }

    const QString path = asset("css/" + name + ".css");
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log("Theme not applied: cannot read " + path);
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString sheet = decoder.decode(file.readAll());
    if (decoder.hasError()) {
        // A half-decoded sheet could style the window unpredictably.
        log("Theme not applied: " + path + " is not UTF-8 text");
        return;
    }
    // Images in a sheet are named relative to the assets folder, wherever it is installed.
    setStyleSheet(QString(sheet).replace(QLatin1String("url(\"images/"), "url(\"" + asset("images/")));
    try {
        db.set_setting("theme", name.toStdString());
    } catch (const std::exception &e) {
        log(QString("Theme not saved: ") + QString::fromUtf8(e.what()));
    }
}

void MainWindow::log(const QString &message) {
    if (!console) return;
    QTextDocument *document = console->document();
    if (!console_batch) {
        QScrollBar *bar = console->verticalScrollBar();
        console_batch_at_bottom = bar->value() >= bar->maximum();
        console_batch = std::make_unique<QTextCursor>(document);
        console_batch->beginEditBlock();
        QTimer::singleShot(0, this, &MainWindow::end_console_batch);
    }
    // Positioned, not moved: inside an edit block setPosition lays nothing
    // out, where movePosition(End) laid out the last line for every line added.
    const int end = document->characterCount() - 1;
    if (console_batch->position() != end) console_batch->setPosition(end);
    // As appendPlainText: a new paragraph at the end, plain text, line breaks
    // becoming paragraphs of their own.
    if (!document->isEmpty()) console_batch->insertBlock();
    console_batch->insertText(message);
    trim_console();
}

const int MainWindow::CONSOLE_LINES = 20000;

// Keeps the newest CONSOLE_LINES lines under one note line at the top: a
// console that kept every line grew by megabytes per run. The run reports
// keep every error. Runs inside the batch's edit block, where the cursor's
// jumps lay nothing out.
void MainWindow::trim_console() {
    QTextDocument *document = console->document();
    static const QString NOTE = QStringLiteral("\u2026 Older lines were dropped");
    if (document->blockCount() <= CONSOLE_LINES) return;
    // Asked of the text, not remembered: the console can be cleared.
    const QTextBlock first = document->firstBlock();
    const int note = document->characterAt(0) == NOTE.front() && first.text().startsWith(NOTE) ? 1 : 0;
    const int excess = document->blockCount() - note - CONSOLE_LINES;
    if (excess <= 0) return;
    QTextCursor cursor(document);
    cursor.setPosition(note ? first.next().position() : 0);
    cursor.setPosition(document->findBlockByNumber(note + excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!note) {
        cursor.setPosition(0);
        cursor.insertText(NOTE + QStringLiteral(": the console keeps the newest %1 lines. "
                                                "The run reports keep every error.")
                                     .arg(QString::fromStdString(qm::with_commas(CONSOLE_LINES))));
        cursor.insertBlock();
    }
}

void MainWindow::end_console_batch() {
    if (!console_batch) return;
    console_batch->endEditBlock();
    console_batch.reset();
    if (console_batch_at_bottom && console) console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // A worker whose end is not handled yet still counts: its result is on its way.
    if (worker && !close_when_stopped_) {
        const QString kind = worker->operation.toUpper();
        if (!dialogs->confirm("Close QuillMere",
                              kind + " is running. Cancel it and close the window?\n\nWork completed so far is "
                                     "kept; the file being written is removed.")) {
            event->ignore();
            return;
        }
        close_when_stopped_ = true;
        if (operation_running() && !worker->cancel_requested()) cancel_operation();
    }
    // The question's own event loop may have seen the run end; otherwise the
    // end handler closes the window again.
    if (worker) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
