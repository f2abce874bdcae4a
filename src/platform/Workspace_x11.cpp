// The workspace over X11: applications are the processes named by the _NET_WM_PID of the
// windows in the window manager's _NET_CLIENT_LIST. Talks to the server through xcb, whose
// errors are per request and whose lost connection is a state rather than a process exit.
#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/Workspace.h"

#include <QDesktopServices>
#include <QHash>
#include <QSet>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::chrono::seconds kOpenUrlLimit{2};

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

class X11Workspace final : public Workspace, public std::enable_shared_from_this<X11Workspace> {
public:
    explicit X11Workspace(QString displayName) : m_displayName(std::move(displayName)) {}

    ~X11Workspace() override
    {
        if (m_notifier)
            m_notifier->deleteLater();
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    QList<RunningApplication> runningApplications() override
    {
        QList<RunningApplication> applications;
        {
            std::lock_guard lock(m_mutex);
            if (!connectLocked())
                return {};
            applications = queryLocked();
            if (!m_watching)
                pollClientListChangedLocked();  // events left from a watch that ended
        }
        scheduleDrain();
        return applications;
    }

    std::optional<RunningApplication> frontmostApplication() override
    {
        std::optional<RunningApplication> frontmost;
        {
            std::lock_guard lock(m_mutex);
            if (!connectLocked())
                return std::nullopt;
            const auto window = windowProperty(m_root, m_activeWindowAtom);
            if (!window || *window == XCB_WINDOW_NONE)
                return std::nullopt;
            const auto pid = cardinalProperty(*window, m_pidAtom);
            if (!pid)
                return std::nullopt;
            for (const RunningApplication& app : queryLocked())
                if (app.processIdentifier == pid_t(*pid))
                    frontmost = app;
        }
        scheduleDrain();
        return frontmost;
    }

    // The desktop's URL handlers belong to the main thread; a caller on a worker (a phone's
    // prompt for the Codex desktop app) waits for them there within a limit.
    bool openUrl(const QUrl& url) override
    {
        return MainQueue::callOnMain(kOpenUrlLimit, [url] { return QDesktopServices::openUrl(url); }).value_or(false);
    }

    bool activate(pid_t processIdentifier) override
    {
        std::lock_guard lock(m_mutex);
        if (!connectLocked())
            return false;
        const std::optional<xcb_window_t> window = clientWindowOfLocked(processIdentifier);
        if (!window)
            return false;
        // The window manager's activation request; source 2 says a pager asked, which window
        // managers honour without the focus-stealing checks they apply to applications.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = *window;
        event.type = m_activeWindowAtom;
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(m_connection);
        return true;
    }

protected:
    void observingChanged(bool observing) override
    {
        std::weak_ptr<X11Workspace> weak = weak_from_this();
        auto apply = [weak, observing] {
            if (auto self = weak.lock())
                observing ? self->startWatching() : self->stopWatching();
        };
        if (MainQueue::isCurrent() && !weak.expired())
            apply();
        else
            MainQueue::post(apply);
    }

private:
    // ---- connection (under m_mutex) -------------------------------------------------------

    bool connectLocked()
    {
        if (m_connection)
            return !xcb_connection_has_error(m_connection);
        if (m_triedToConnect)
            return false;
        m_triedToConnect = true;
        if (m_displayName.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
            return false;
        int screenNumber = 0;
        const QByteArray name = m_displayName.toLocal8Bit();
        xcb_connection_t* connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(connection);
            return false;
        }
        m_connection = connection;
        m_root = it.data->root;
        m_clientListAtom = intern("_NET_CLIENT_LIST");
        m_pidAtom = intern("_NET_WM_PID");
        m_activeWindowAtom = intern("_NET_ACTIVE_WINDOW");
        return !xcb_connection_has_error(m_connection);
    }

    xcb_atom_t intern(const char* name)
    {
        const auto cookie = xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name);
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie)
    {
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, &error));
        std::free(error);  // a window that vanished meanwhile: no value
        return reply;
    }

    std::optional<uint32_t> cardinalProperty(xcb_window_t window, xcb_atom_t atom)
    {
        auto reply = property(xcb_get_property(m_connection, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    }

    std::optional<xcb_window_t> windowProperty(xcb_window_t window, xcb_atom_t atom)
    {
        auto reply = property(xcb_get_property(m_connection, 0, window, atom, XCB_ATOM_WINDOW, 0, 1));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    }

    // The newest client window of the process.
    std::optional<xcb_window_t> clientWindowOfLocked(pid_t processIdentifier)
    {
        auto list = property(xcb_get_property(m_connection, 0, m_root, m_clientListAtom, XCB_ATOM_WINDOW, 0, 1 << 16));
        if (!list || list->format != 32)
            return std::nullopt;
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
        for (int i = xcb_get_property_value_length(list.get()) / 4 - 1; i >= 0; --i)
            if (cardinalProperty(windows[i], m_pidAtom) == uint32_t(processIdentifier))
                return windows[i];
        return std::nullopt;
    }

    // One application per process, in the window manager's order (oldest window first).
    QList<RunningApplication> queryLocked()
    {
        QList<RunningApplication> applications;
        auto list = property(xcb_get_property(m_connection, 0, m_root, m_clientListAtom, XCB_ATOM_WINDOW, 0, 1 << 16));
        if (!list || list->format != 32)
            return applications;
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
        const int count = xcb_get_property_value_length(list.get()) / 4;

        // Ask for every window's properties at once, then collect the answers.
        std::vector<xcb_get_property_cookie_t> pidCookies, classCookies;
        pidCookies.reserve(size_t(count));
        classCookies.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            pidCookies.push_back(xcb_get_property(m_connection, 0, windows[i], m_pidAtom, XCB_ATOM_CARDINAL, 0, 1));
            classCookies.push_back(
                xcb_get_property(m_connection, 0, windows[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
        }
        QSet<pid_t> seen;
        const auto table = ProcessTable::system();
        for (int i = 0; i < count; ++i) {
            auto pidReply = property(pidCookies[size_t(i)]);
            auto classReply = property(classCookies[size_t(i)]);
            if (!pidReply || pidReply->format != 32 || xcb_get_property_value_length(pidReply.get()) < 4)
                continue;
            const auto pid = pid_t(*static_cast<const uint32_t*>(xcb_get_property_value(pidReply.get())));
            if (pid <= 0 || seen.contains(pid))
                continue;
            // A window of another machine (a forwarded client) names a pid that is not ours.
            const auto process = table->process(pid);
            if (!process)
                continue;
            seen.insert(pid);
            applications.append(makeApplication(*process, windowClass(classReply.get())));
        }
        return applications;
    }

    // WM_CLASS holds "instance\0class\0"; the class is the application's own name for itself.
    static QString windowClass(const xcb_get_property_reply_t* reply)
    {
        if (!reply || reply->format != 8)
            return {};
        const QByteArray value(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        const QList<QByteArray> parts = value.split('\0');
        return parts.size() >= 2 ? QString::fromUtf8(parts[1]) : QString();
    }

    static RunningApplication makeApplication(const ProcessInfo& process, const QString& wmClass)
    {
        RunningApplication app;
        app.processIdentifier = process.pid;
        app.executablePath = process.executablePath;
        const auto host = HostApplications::lookup(process.executableName());
        const auto hostByName = host ? host : HostApplications::lookup(process.name);
        if (hostByName)
            app.localizedName = hostByName->displayName;
        else if (!wmClass.isEmpty())
            app.localizedName = wmClass;
        else
            app.localizedName = process.executableName();
        return app;
    }

    // ---- launch and terminate notices (main thread) -------------------------------------

    void startWatching()
    {
        if (m_notifier)
            return;
        int fd = -1;
        {
            std::lock_guard lock(m_mutex);
            if (!connectLocked())
                return;
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(m_connection);
            m_known = queryLocked();
            fd = xcb_get_file_descriptor(m_connection);
        }
        m_watching = true;
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        std::weak_ptr<X11Workspace> weak = weak_from_this();
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [weak] {
            if (auto self = weak.lock())
                self->drainEvents();
        });
    }

    void stopWatching()
    {
        m_watching = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_connection && !xcb_connection_has_error(m_connection)) {
                const uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
                xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
                xcb_flush(m_connection);
                pollClientListChangedLocked();
            }
        }
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier->deleteLater();
            m_notifier = nullptr;
        }
        m_known.clear();
    }

    // Another thread's request may have read our events into xcb's queue without the
    // socket becoming readable again: look at the queue on the main thread afterwards.
    void scheduleDrain()
    {
        if (!m_watching)
            return;
        std::weak_ptr<X11Workspace> weak = weak_from_this();
        MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->drainEvents();
        });
    }

    // Whether a queued event says the client list changed.
    bool pollClientListChangedLocked()
    {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY
                && reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == m_clientListAtom)
                changed = true;
            std::free(event);
        }
        return changed;
    }

    void drainEvents()
    {
        if (!m_notifier)
            return;
        std::optional<QList<RunningApplication>> current;
        {
            std::lock_guard lock(m_mutex);
            if (!m_connection || xcb_connection_has_error(m_connection)) {
                lostConnection();
                return;
            }
            // The query itself may read further change events: go round until it does not.
            for (int round = 0; round < 4 && pollClientListChangedLocked(); ++round)
                current = queryLocked();
        }
        if (current)
            announce(*current);
    }

    void lostConnection()
    {
        m_watching = false;
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier->deleteLater();
            m_notifier = nullptr;
        }
    }

    void announce(const QList<RunningApplication>& current)
    {
        QHash<pid_t, RunningApplication> before;
        for (const RunningApplication& app : m_known)
            before.insert(app.processIdentifier, app);
        QSet<pid_t> now;
        for (const RunningApplication& app : current)
            now.insert(app.processIdentifier);
        const QList<RunningApplication> previous = m_known;
        m_known = current;
        for (const RunningApplication& app : current)
            if (!before.contains(app.processIdentifier))
                postLaunch(app);
        for (const RunningApplication& app : previous)
            if (!now.contains(app.processIdentifier))
                postTerminate(app);
    }

    const QString m_displayName;
    std::mutex m_mutex;
    xcb_connection_t* m_connection = nullptr;
    bool m_triedToConnect = false;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_clientListAtom = XCB_ATOM_NONE;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    xcb_atom_t m_activeWindowAtom = XCB_ATOM_NONE;

    // main thread
    QSocketNotifier* m_notifier = nullptr;
    QList<RunningApplication> m_known;
    std::atomic<bool> m_watching{false};
};

}  // namespace

std::shared_ptr<Workspace> Workspace::connectToDisplay(const QString& displayName)
{
    return std::make_shared<X11Workspace>(displayName);
}
