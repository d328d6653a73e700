// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/desktop_notification.h"

#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace qm {

namespace {

// Without an address in the environment or the usual per-user socket there is
// no session bus; asking Qt then could start an autolaunch helper.
bool session_bus_expected() {
    // A non-empty DBUS_SESSION_BUS_ADDRESS is enough on its own; an exported but empty variable
    // counts as unset and falls through to the socket check.
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    // Only a socket named "bus" directly inside XDG_RUNTIME_DIR counts. A regular file or folder
    // of that name, or a failed stat, gives false.
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Checks run in priority order: failure beats cancellation, and cancellation beats the error
// count. So a failed run with 5 errors still reads "Backup failed", and a count of zero or below
// reads "Backup complete".
std::string run_end_title(bool failed, bool cancelled, std::int64_t errors) {
    if (failed) return "Backup failed";
    if (cancelled) return "Backup cancelled";
    if (errors == 1) return "Backup finished with 1 error";
    if (errors > 1) return "Backup finished with " + std::to_string(errors) + " errors";
    return "Backup complete";
}

bool send_desktop_notification(const std::string &title, const std::string &body, bool wait) {
    // This is checked before any Qt call, so a machine with no session bus never reaches
    // QDBusConnection::sessionBus.
    if (!session_bus_expected()) return false;
    // Qt's D-Bus wants an application object; a command-line run has none.
    std::unique_ptr<QCoreApplication> own_app;
    // These are static because QCoreApplication needs argc and argv to stay valid for as long as
    // it lives.
    static int argc = 1;
    static char name[] = "quillmere-cli";
    static char *argv[] = {name, nullptr};
    // own_app is destroyed when the function returns, after the send or the reply. A process that
    // already has an application object, such as the window, uses that one.
    if (!QCoreApplication::instance()) own_app = std::make_unique<QCoreApplication>(argc, argv);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The Notify arguments, in order: the application name; replaces_id 0, so a new notification
    // is made; no icon; summary; body; no actions; no hints; and expire_timeout -1, which leaves
    // the timeout to the server.
    call << QString("QuillMere") << 0u << QString() << QString::fromStdString(title) << QString::fromStdString(body)
         << QStringList() << QVariantMap() << -1;
    // Without wait, true only means the message was queued, not that a server accepted it.
    if (!wait) return bus.send(call);
    // A timeout after 2000 ms or an error reply gives a message type other than ReplyMessage, so
    // the result is false.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace qm
