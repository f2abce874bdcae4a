#pragma once

#include <cstdint>

class QWindow;
struct xcb_connection_t;

/// Window manager hints that Qt's window flags do not cover.
namespace X11WindowState {

/// Puts the window on every workspace and out of task bars and pagers: properties written
/// directly while it is unmapped (the window manager reads them when it maps the window), a
/// request to the window manager once it is mapped. False where there is no X11 connection.
bool showOnAllWorkspaces(xcb_connection_t* connection, uint32_t root, uint32_t window);
/// The same for a Qt window on the xcb platform; false on any other platform.
bool showOnAllWorkspaces(QWindow& window);

}  // namespace X11WindowState
