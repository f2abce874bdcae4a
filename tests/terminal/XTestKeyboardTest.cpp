// Synthetic key events on a private X server: they reach the focused window only while it
// belongs to the process they are meant for.
#include "platform/KeyboardEvents.h"

#include "support/XvfbDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Key = KeyboardEvents::Key;

namespace {

struct Press {
    xcb_keysym_t keysym;
    uint16_t modifiers;
    // ElementsAre compares the elements with this operator.
    bool operator==(const Press&) const = default;
};

class XTestKeyboardTest : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running, so the bodies may use keyboard
    // without a null check.
    void SetUp() override
    {
        if (!display.isRunning())
            GTEST_SKIP() << "Xvfb is not available";
        // The window is tagged with the test's own process id, which the tests later pass to post
        // as the intended receiver.
        target = display.window(uint32_t(::getpid()));
        display.activate(target);
        keyboard = KeyboardEvents::connectToDisplay(display.name());
    }

    // The key presses that reached the window, with the keysym of their key code at the time
    // they are read (a key code lent for one character has none by then).
    QList<Press> presses(qsizetype expected)
    {
        // Codes are gathered first and translated after the loop, so all of them are read against
        // one and the same keyboard mapping.
        QList<std::pair<xcb_keycode_t, uint16_t>> codes;
        // If fewer events arrive than expected, the loop ends after five seconds and the short
        // list fails the comparison instead of hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (codes.size() < expected && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(display.connection());
            if (!event) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            // The top bit only marks events sent by another client, so it is masked off before the
            // type is compared.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (press->event == target)
                    codes.append({press->detail, press->state});
            }
            // Events returned by xcb are allocated with malloc and belong to the caller.
            std::free(event);
        }
        const xcb_setup_t* setup = xcb_get_setup(display.connection());
        auto* map = xcb_get_keyboard_mapping_reply(
            display.connection(),
            xcb_get_keyboard_mapping(display.connection(), setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        QList<Press> result;
        // The mapping is a flat table with keysyms_per_keycode entries for each code, starting at
        // min_keycode. Taking the first entry gives the unshifted symbol, so "v" pressed with
        // Shift still reads XK_v. The mask keeps the eight modifier bits and drops the pointer
        // buttons.
        for (const auto& [code, state] : codes)
            result.append({syms[(code - setup->min_keycode) * map->keysyms_per_keycode], uint16_t(state & 0xff)});
        // Must come after the loop, because syms points into this reply.
        std::free(map);
        return result;
    }

    XvfbDisplay display;
    xcb_window_t target = 0;
    std::shared_ptr<KeyboardEvents> keyboard;
};

TEST_F(XTestKeyboardTest, KeysReachTheFocusedWindowOfTheTargetProcess)
{
    ASSERT_TRUE(keyboard->isAvailable());
    EXPECT_TRUE(keyboard->post({std::nullopt, QStringLiteral("hé")}, ::getpid()));
    EXPECT_TRUE(keyboard->post({Key::returnKey, {}}, ::getpid()));
    // Paste adds three presses to "h", "é" and Return, which makes six. An X key event reports the
    // modifiers held just before it, so Control_L shows 0 and Shift_L shows only Control.
    EXPECT_TRUE(keyboard->post({Key::paste, {}}, std::nullopt));
    // Control and Shift go down first, so "v" arrives with both held.
    EXPECT_THAT(presses(6), ElementsAre(Press{XK_h, 0}, Press{XCB_NO_SYMBOL, 0}, Press{XK_Return, 0},
                                        Press{XK_Control_L, 0}, Press{XK_Shift_L, XCB_MOD_MASK_CONTROL},
                                        Press{XK_v, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT}));
}

TEST_F(XTestKeyboardTest, NothingIsPostedWhileAnotherProcessHasTheFocus)
{
    // Tagged with process id 1, so the focused window belongs to someone other than the test
    // process.
    const xcb_window_t other = display.window(1);
    display.activate(other);
    EXPECT_FALSE(keyboard->post({Key::returnKey, {}}, ::getpid()));
    display.activate(target);
    // The refusal does not last: the same keyboard object posts again as soon as the target
    // regains the focus.
    EXPECT_TRUE(keyboard->post({Key::escape, {}}, ::getpid()));
    EXPECT_THAT(presses(1), ElementsAre(Press{XK_Escape, 0}));
}

TEST(XTestKeyboardWithoutDisplayTest, IsUnavailable)
{
    // A failed connection still yields an object that can be called; it reports itself unavailable
    // and refuses to post, even with no process id to check.
    const auto keyboard = KeyboardEvents::connectToDisplay(QStringLiteral(":64998"));
    EXPECT_FALSE(keyboard->isAvailable());
    EXPECT_FALSE(keyboard->post({Key::returnKey, {}}, std::nullopt));
}

}  // namespace
