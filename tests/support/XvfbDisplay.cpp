/*
 * Starts an X server, connects to it and performs the few window manager actions a test needs. The
 * constructor leaves m_connection null when Xvfb is missing, does not start or cannot be reached,
 * and the other methods use the connection unchecked, so isRunning() has to be asked first. xcb
 * only queues requests; window() and activate() end in sync() so that their effect is in place
 * when they return.
 */
#include "support/XvfbDisplay.h"

#include <cstdlib>
#include <cstring>

XvfbDisplay::XvfbDisplay()
{
    if (!XvfbServer::isInstalled() || !m_server.start())
        return;
    xcb_connection_t* connection = xcb_connect(m_server.display().toLatin1().constData(), nullptr);
    // xcb_connect() hands back an object even on failure, so the error has to be asked for and the
    // object still has to be released.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    m_connection = connection;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

XvfbDisplay::~XvfbDisplay()
{
    // This body runs before m_server is destroyed, so the client leaves before its server is
    // stopped.
    if (m_connection)
        xcb_disconnect(m_connection);
}

xcb_atom_t XvfbDisplay::atom(const char* name) const
{
    // The 0 is only_if_exists: a name the server does not know yet is created rather than answered
    // with none.
    auto* reply = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

xcb_window_t XvfbDisplay::window(std::optional<uint32_t> pid) const
{
    const xcb_window_t w = xcb_generate_id(m_connection);
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, w, m_root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    if (pid)
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*pid);
    xcb_map_window(m_connection, w);
    sync();
    return w;
}

void XvfbDisplay::activate(xcb_window_t window) const
{
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                        &window);
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

void XvfbDisplay::sync() const
{
    xcb_flush(m_connection);
    // The focus itself is of no interest. The server handles one connection's requests in order,
    // so this reply shows that the earlier ones are done.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}
