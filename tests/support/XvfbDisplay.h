#pragma once

#include "support/XvfbServer.h"

#include <QString>

#include <xcb/xcb.h>

#include <optional>

/// A private X server for one test, with one xcb connection through which the test plays the
/// window manager. Stopped with the object.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    Q_DISABLE_COPY_MOVE(XvfbDisplay)

    /// Whether the server runs and the connection is up (Xvfb may be missing).
    [[nodiscard]] bool isRunning() const { return m_connection != nullptr; }
    /// ":N"
    [[nodiscard]] const QString& name() const { return m_server.display(); }
    [[nodiscard]] xcb_connection_t* connection() const { return m_connection; }
    [[nodiscard]] xcb_window_t root() const { return m_root; }

    [[nodiscard]] xcb_atom_t atom(const char* name) const;
    /// A mapped top-level window whose _NET_WM_PID is `pid`, listening for key events.
    [[nodiscard]] xcb_window_t window(std::optional<uint32_t> pid) const;
    /// Sets _NET_ACTIVE_WINDOW on the root and gives the window the input focus.
    void activate(xcb_window_t window) const;
    /// Waits until the server has carried out every request sent so far.
    void sync() const;

private:
    XvfbServer m_server;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};
