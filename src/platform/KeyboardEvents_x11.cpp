// Keyboard events through the XTest extension. Xlib is used from several threads, so every
// call on the connection happens under one mutex.
#include "platform/KeyboardEvents.h"

#include <QByteArray>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <vector>

namespace {

// A key with the modifiers held around it, pressed in the listed order and released in reverse.
struct Chord {
    std::vector<KeySym> modifiers;
    KeySym key;
};

Chord chordFor(KeyboardEvents::Key key)
{
    using K = KeyboardEvents::Key;
    switch (key) {
    case K::paste: return {{XK_Control_L, XK_Shift_L}, XK_v};
    case K::returnKey: return {{}, XK_Return};
    case K::controlReturn: return {{XK_Control_L}, XK_Return};
    case K::escape: return {{}, XK_Escape};
    case K::controlU: return {{XK_Control_L}, XK_u};
    case K::controlA: return {{XK_Control_L}, XK_a};
    case K::controlK: return {{XK_Control_L}, XK_k};
    case K::up: return {{}, XK_Up};
    case K::down: return {{}, XK_Down};
    case K::right: return {{}, XK_Right};
    case K::left: return {{}, XK_Left};
    }
    // Reached only with a value outside the enumeration.
    return {{}, NoSymbol};
}

// Latin-1 keysyms equal their code points; every other character has the Unicode keysym range.
// Xlib's default handler ends the process; a window that vanishes between two requests is an
// ordinary event here and just leaves the request without an answer.
int ignoreXError(Display*, XErrorEvent*)
{
    // Xlib ignores the result; returning at all is what keeps the process alive.
    return 0;
}

// For example, U+00E9 stays 0xe9, while U+20AC becomes 0x010020ac.
KeySym keysymFor(char32_t codePoint)
{
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return KeySym(codePoint);
    return KeySym(0x01000000 | codePoint);
}

// Opens its connection on first use and keeps it until destruction. The public methods take
// m_mutex, and those ending in Locked expect it to be held already: the mutex is not recursive, so
// a Locked method must not call a public one.
class XTestKeyboard final : public KeyboardEvents {
public:
    explicit XTestKeyboard(QString displayName) : m_displayName(std::move(displayName)) {}

    ~XTestKeyboard() override
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool isAvailable() override
    {
        std::lock_guard lock(m_mutex);
        return connectLocked();
    }

    bool post(const KeyEvent& event, std::optional<pid_t> target) override
    {
        std::lock_guard lock(m_mutex);
        if (!connectLocked())
            return false;
        // A focused window that names no process gives an empty value, which differs from every
        // pid, so the event is refused. The check runs right before the press because the focus
        // can move at any time.
        if (target && activeWindowPidLocked() != *target)
            return false;
        const bool posted = event.key ? pressChordLocked(chordFor(*event.key)) : typeTextLocked(event.text);
        // Sends the queued requests and waits until the server has handled them, so the events are
        // out before the call returns.
        XSync(m_display, False);
        return posted;
    }

    bool activate(pid_t pid) override
    {
        std::lock_guard lock(m_mutex);
        if (!connectLocked())
            return false;
        const auto window = clientWindowOfLocked(pid);
        if (!window)
            return false;
        // Focus is requested, not set: the message goes to the root window, where the window
        // manager listens for it.
        XEvent message {};
        message.xclient.type = ClientMessage;
        message.xclient.window = *window;
        message.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2;  // source: a pager-like tool acting for the user
        message.xclient.data.l[1] = CurrentTime;
        const Window root = DefaultRootWindow(m_display);
        const bool sent = XSendEvent(m_display, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                                     &message) != 0;
        XSync(m_display, False);
        // True says the message was sent, not that the window manager raised the window.
        return sent;
    }

private:
    bool connectLocked()
    {
        if (m_display)
            return true;
        // A failed attempt is final for this object; later calls return false at once instead of
        // trying the display again.
        if (m_triedToConnect)
            return false;
        m_triedToConnect = true;
        static std::once_flag handlerInstalled;
        // The error handler belongs to the whole process, not to one connection, so it is
        // installed once for all objects, and before the first display is opened.
        std::call_once(handlerInstalled, [] { XSetErrorHandler(ignoreXError); });
        const QByteArray name = m_displayName.toLocal8Bit();
        // An empty name means the display $DISPLAY names; with neither there is nothing to open.
        if (name.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
            return false;
        Display* display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
        if (!display)
            return false;
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        // m_display is set only after this check, so a non-null m_display also means that XTest is
        // there.
        if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
            XCloseDisplay(display);
            return false;
        }
        m_display = display;
        return true;
    }

    // Reads a window property that holds one 32-bit item; empty when the property is absent, has
    // another type or the window is gone.
    std::optional<unsigned long> cardinalLocked(Window window, const char* atomName, Atom type)
    {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom atom = XInternAtom(m_display, atomName, False);
        // The length is counted in 32-bit units, so 1 asks for a single item.
        const int status = XGetWindowProperty(m_display, window, atom, 0, 1, False, type, &actualType, &format,
                                              &count, &after, &data);
        std::optional<unsigned long> value;
        // Xlib hands out items of format 32 as unsigned long, 8 bytes each on 64-bit Linux, so
        // reading them through a 32-bit type would be wrong.
        if (status == Success && data && format == 32 && count == 1)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data)
            XFree(data);
        return value;
    }

    // Takes two lookups: the root window names the active window, and that window names its
    // process. Either one may be missing.
    std::optional<pid_t> activeWindowPidLocked()
    {
        const auto window = cardinalLocked(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!window || *window == None)
            return std::nullopt;
        const auto pid = cardinalLocked(Window(*window), "_NET_WM_PID", XA_CARDINAL);
        return pid ? std::optional<pid_t>(pid_t(*pid)) : std::nullopt;
    }

    std::optional<Window> clientWindowOfLocked(pid_t pid)
    {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom list = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
        // Room for 65,536 windows, as the length counts 32-bit units.
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), list, 0, 1 << 16, False, XA_WINDOW,
                               &actualType, &format, &count, &after, &data) != Success || !data)
            return std::nullopt;
        std::optional<Window> found;
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        // The first listed window of the process wins. One without a pid yields an empty value,
        // which equals no pid, and is passed over.
        for (unsigned long i = 0; i < count && format == 32 && !found; ++i)
            if (cardinalLocked(Window(windows[i]), "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(pid))
                found = Window(windows[i]);
        XFree(data);
        return found;
    }

    bool pressChordLocked(const Chord& chord)
    {
        // Every key code is looked up before the first press, so a key missing from the layout
        // fails the chord without leaving a modifier held down.
        std::vector<KeyCode> modifiers;
        for (KeySym sym : chord.modifiers) {
            const KeyCode code = XKeysymToKeycode(m_display, sym);
            if (!code)
                return false;
            modifiers.push_back(code);
        }
        const KeyCode code = XKeysymToKeycode(m_display, chord.key);
        if (!code)
            return false;
        for (KeyCode modifier : modifiers)
            XTestFakeKeyEvent(m_display, modifier, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        // Released in reverse, as a hand would: Control, Shift, V down, then V, Shift, Control up.
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
        return true;
    }

    // A character without a key of its own is typed through a spare key code bound to it for
    // the moment of the press, the way on-screen keyboards do it.
    bool typeTextLocked(const QString& text)
    {
        for (const char32_t codePoint : text.toUcs4()) {
            const KeySym sym = keysymFor(codePoint);
            KeyCode code = XKeysymToKeycode(m_display, sym);
            bool shifted = false;
            // The key code may carry the character on a level that needs another modifier. Only
            // the plain and the Shift level are typed directly: "A" on a key with "a" and "A" is
            // typed with Shift, while a character on a third level falls through to the spare key.
            if (code && XkbKeycodeToKeysym(m_display, code, 0, 0) != sym) {
                shifted = XkbKeycodeToKeysym(m_display, code, 0, 1) == sym;
                if (!shifted)
                    code = 0;
            }
            bool remapped = false;
            if (!code) {
                code = spareKeycodeLocked();
                // Characters before this one have already been typed when this fails.
                if (!code)
                    return false;
                // Bound on both levels, so the character comes out the same with or without Shift.
                KeySym syms[2] = {sym, sym};
                XChangeKeyboardMapping(m_display, code, 2, syms, 1);
                // The server must have the new binding before the key is pressed.
                XSync(m_display, False);
                remapped = true;
            }
            const KeyCode shift = shifted ? XKeysymToKeycode(m_display, XK_Shift_L) : 0;
            if (shift)
                XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
            XTestFakeKeyEvent(m_display, code, True, CurrentTime);
            XTestFakeKeyEvent(m_display, code, False, CurrentTime);
            if (shift)
                XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
            // The press has to be handled before the binding is taken away below.
            XSync(m_display, False);
            if (remapped) {
                // Unbinding makes the key code free again, so the next character without a key can
                // reuse it.
                KeySym none[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(m_display, code, 2, none, 1);
                XSync(m_display, False);
            }
        }
        return true;
    }

    // Finds a key code with no symbol on any level, or 0 when all are taken; 0 can stand for none
    // because X key codes start at 8.
    KeyCode spareKeycodeLocked()
    {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(m_display, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return 0;
        KeyCode spare = 0;
        // Searches from the highest code down and stops at the first free one.
        for (int code = maxCode; code >= minCode && !spare; --code) {
            bool empty = true;
            // The map is one flat table with perCode entries per key code: with minCode 8 and
            // perCode 4, code 10 owns entries 8 to 11.
            for (int i = 0; i < perCode && empty; ++i)
                empty = map[(code - minCode) * perCode + i] == NoSymbol;
            if (empty)
                spare = KeyCode(code);
        }
        XFree(map);
        return spare;
    }

    QString m_displayName;
    std::mutex m_mutex;
    Display* m_display = nullptr;
    bool m_triedToConnect = false;
};

}  // namespace

std::shared_ptr<KeyboardEvents> KeyboardEvents::system()
{
    // One keyboard for the whole process, so all callers share its connection, its mutex and the
    // outcome of its single connection attempt.
    static const auto keyboard = std::make_shared<XTestKeyboard>(QString());
    return keyboard;
}

std::shared_ptr<KeyboardEvents> KeyboardEvents::connectToDisplay(const QString& displayName)
{
    // Each call makes a separate object with its own connection, which opens on first use, so a
    // bad display name shows only then.
    return std::make_shared<XTestKeyboard>(displayName);
}
