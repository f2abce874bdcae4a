/*
 * Makes an X11 window sticky and hides it from task bars and pagers. The Qt overload finds the
 * connection, root and native id, then hands over to the xcb overload, which resolves the two
 * property atoms and asks the server whether the window is mapped. An unmapped window gets its
 * properties written directly; a mapped one is changed through client messages to the root window.
 * Requests are only queued along the way, so the flush at the end is what sends the last of them.
 */
#include "platform/X11WindowState.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr uint32_t kNetWmStateAdd = 1;
constexpr std::array<const char*, 3> kStates{"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                                             "_NET_WM_STATE_SKIP_PAGER"};

// xcb allocates replies with malloc, so they must be released with free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The 0 argument lets the server create an atom that does not exist yet, so XCB_ATOM_NONE comes
// back here only when no reply arrived.
xcb_atom_t intern(xcb_connection_t* connection, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool isMapped(xcb_connection_t* connection, xcb_window_t window)
{
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    // A window that is mapped under an unmapped parent is reported as unviewable, and it counts as
    // mapped here.
    return reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
}

/// Adds the states to what the window's property already lists, keeping what Qt put there.
void writeUnmapped(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t stateAtom, xcb_atom_t desktopAtom)
{
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, desktopAtom, XCB_ATOM_CARDINAL, 32, 1,
                        &kAllDesktops);
    // Reads up to 64 atoms without deleting the property.
    Reply<xcb_get_property_reply_t> current(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 64), nullptr));
    const auto* listed = current ? static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get())) : nullptr;
    // The length is in bytes: two listed atoms give 8 / 4 = 2. A missing property has format 0 and
    // counts as empty, and with no reply the search below runs over an empty null range.
    const int count = current && current->format == 32 ? xcb_get_property_value_length(current.get()) / 4 : 0;
    for (const char* name : kStates) {
        const xcb_atom_t state = intern(connection, name);
        // Appending only what is absent keeps a repeated call from listing a state twice.
        if (std::find(listed, listed + count, state) == listed + count)
            xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, stateAtom, XCB_ATOM_ATOM, 32, 1, &state);
    }
}

void sendToWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                         std::array<uint32_t, 5> data)
{
    // Zeroed because xcb_send_event sends a fixed 32 bytes, including fields not set here.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data32, data.data(), sizeof(event.data.data32));
    // The window manager selects substructure redirection on the root, so this mask is what makes
    // the event reach it.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

void requestMapped(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t stateAtom,
                   xcb_atom_t desktopAtom)
{
    // The source sits at a different index in each message: second for the desktop, fourth for the
    // states.
    constexpr uint32_t kSourceApplication = 1;
    sendToWindowManager(connection, root, window, desktopAtom, {kAllDesktops, kSourceApplication, 0, 0, 0});
    // One message names at most two states.
    sendToWindowManager(connection, root, window, stateAtom,
                        {kNetWmStateAdd, intern(connection, kStates[0]), 0, kSourceApplication, 0});
    sendToWindowManager(connection, root, window, stateAtom,
                        {kNetWmStateAdd, intern(connection, kStates[1]), intern(connection, kStates[2]),
                         kSourceApplication, 0});
}

}  // namespace

namespace X11WindowState {

bool showOnAllWorkspaces(xcb_connection_t* connection, uint32_t root, uint32_t window)
{
    if (!connection || xcb_connection_has_error(connection))
        return false;
    const xcb_atom_t stateAtom = intern(connection, "_NET_WM_STATE");
    const xcb_atom_t desktopAtom = intern(connection, "_NET_WM_DESKTOP");
    if (stateAtom == XCB_ATOM_NONE || desktopAtom == XCB_ATOM_NONE)
        return false;
    if (isMapped(connection, window))
        requestMapped(connection, root, window, stateAtom, desktopAtom);
    else
        writeUnmapped(connection, window, stateAtom, desktopAtom);
    xcb_flush(connection);
    // True means the requests were queued and flushed, not that the window manager acted on them.
    return true;
}

bool showOnAllWorkspaces(QWindow& window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform answers the interface without a connection.
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // Creates the native window without showing it, so there is an id to work on even before the
    // first show.
    window.create();
    return showOnAllWorkspaces(connection, screen->root, uint32_t(window.winId()));
}

}  // namespace X11WindowState
