/*
 * Checks how a window is made to show on all workspaces, which depends on its state. An unmapped
 * window gets the properties written on it directly, while for a mapped one messages go to the
 * root window, where the window manager picks them up. Where there is no X connection the answer
 * is false. The fixture and the code under test use the same connection, so a sync covers the
 * requests of both.
 */
#include "platform/X11WindowState.h"

#include "support/XvfbDisplay.h"

#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Replies and events from xcb are allocated with malloc, so they have to go back through free and
// not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

class X11WindowStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display.isRunning())
            GTEST_SKIP() << "Xvfb is not installed";
    }

    xcb_window_t unmappedWindow() const
    {
        const xcb_window_t w = xcb_generate_id(display.connection());
        xcb_create_window(display.connection(), XCB_COPY_FROM_PARENT, w, display.root(), 0, 0, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        return w;
    }

    // Reads at most 64 values of 32 bits. The length comes in bytes, hence the division: 16 bytes
    // are 4 values. A property that is missing or of another type gives an empty list.
    QList<uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) const
    {
        std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(xcb_get_property_reply(
            display.connection(), xcb_get_property(display.connection(), 0, window, display.atom(name), type, 0, 64),
            nullptr));
        if (!reply)
            return {};
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        return QList<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }

    XvfbDisplay display;
};

}  // namespace

TEST_F(X11WindowStateTest, AnUnmappedWindowGetsThePropertiesAndKeepsItsOwnStates)
{
    const xcb_window_t window = unmappedWindow();
    // Set beforehand, to show that a state the window already has is not overwritten.
    const xcb_atom_t above = display.atom("_NET_WM_STATE_ABOVE");
    xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, window, display.atom("_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, 1, &above);

    ASSERT_TRUE(X11WindowState::showOnAllWorkspaces(display.connection(), display.root(), window));
    // Twice lists each state once.
    ASSERT_TRUE(X11WindowState::showOnAllWorkspaces(display.connection(), display.root(), window));
    display.sync();

    // The window manager specification uses this value for a window that is on all desktops.
    EXPECT_EQ(property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), QList<uint32_t>{0xFFFFFFFF});
    // The list is compared in order: the state that was there comes first, then the three added
    // ones, with no repeats after the second call.
    EXPECT_EQ(property(window, "_NET_WM_STATE", XCB_ATOM_ATOM),
              (QList<uint32_t>{above, display.atom("_NET_WM_STATE_STICKY"), display.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                               display.atom("_NET_WM_STATE_SKIP_PAGER")}));
}

TEST_F(X11WindowStateTest, AMappedWindowAsksTheWindowManager)
{
    const xcb_window_t window = display.window(std::nullopt);
    // This test plays the window manager: it receives what is sent to the root window.
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    // Has to be selected before the call below, since the server does not keep events for clients
    // that ask later.
    xcb_change_window_attributes(display.connection(), display.root(), XCB_CW_EVENT_MASK, &redirect);
    display.sync();

    ASSERT_TRUE(X11WindowState::showOnAllWorkspaces(display.connection(), display.root(), window));
    // After this round trip the messages caused by the call are already in the connection's queue,
    // so the loop can poll without waiting.
    display.sync();

    QList<uint32_t> desktop;
    QList<uint32_t> states;
    while (std::unique_ptr<xcb_generic_event_t, FreeDeleter> event{xcb_poll_for_event(display.connection())}) {
        // The top bit marks events sent by a client. These are, so the type arrives as 33 + 128 =
        // 161 and matches only with that bit masked off.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            continue;
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
        EXPECT_EQ(message->window, window);
        // A desktop message has the desktop in its first value. A state message has the action
        // there and room for two states after it, so states from several messages are gathered
        // before they are checked.
        if (message->type == display.atom("_NET_WM_DESKTOP"))
            desktop << message->data.data32[0];
        else if (message->type == display.atom("_NET_WM_STATE"))
            states << message->data.data32[1] << message->data.data32[2];
    }
    EXPECT_EQ(desktop, QList<uint32_t>{0xFFFFFFFF});
    EXPECT_TRUE(states.contains(display.atom("_NET_WM_STATE_STICKY")));
    EXPECT_TRUE(states.contains(display.atom("_NET_WM_STATE_SKIP_PAGER")));
    EXPECT_TRUE(property(window, "_NET_WM_STATE", XCB_ATOM_ATOM).isEmpty()) << "the manager owns a mapped window's state";
}

TEST(X11WindowStateOffscreenTest, OtherPlatformsReportFalse)
{
    // On this platform windows live on an X server, so the call could succeed and the expectation
    // would not hold.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        GTEST_SKIP() << "runs on an X server";
    QWindow window;
    EXPECT_FALSE(X11WindowState::showOnAllWorkspaces(window));
    EXPECT_FALSE(X11WindowState::showOnAllWorkspaces(nullptr, 0, 0));
}
