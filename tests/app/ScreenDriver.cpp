/*
 * Works an X display through one connection: it copies the root window into an image, sends
 * pointer events through XTest, and finds a gradient button by colour alone. The connection lasts
 * from constructor to destructor and is null if the display can't be opened; capture() and click()
 * need it open. The button search needs only an image, and its result is in the same pixel
 * coordinates that click() takes.
 */
#include "ScreenDriver.h"

// Xlib's macros (None, Bool, Status...) stay inside this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

// The button's gradient runs from (235, 252, 255) to (128, 240, 224).
bool isButtonPixel(QRgb pixel)
{
    return qGreen(pixel) >= 225 && qBlue(pixel) >= 210 && qRed(pixel) >= 110;
}

bool isTealEnd(QRgb pixel)
{
    return isButtonPixel(pixel) && qRed(pixel) < 170;
}

/// The longest run of button pixels in the row that reaches the teal end: first column and length.
std::pair<int, int> buttonRun(const QImage& screen, int y)
{
    std::pair<int, int> best{0, 0};
    int start = 0, teal = 0;
    const auto* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
    // Runs one step past the last column so that a run touching the right edge is closed as well;
    // the width test comes first and keeps that step from reading a pixel.
    for (int x = 0; x <= screen.width(); ++x) {
        if (x < screen.width() && isButtonPixel(row[x])) {
            teal += isTealEnd(row[x]) ? 1 : 0;
            continue;
        }
        // White passes isButtonPixel() too, so length alone would pick a blank area. At least ten
        // pixels with red below 170 are required.
        if (teal >= 10 && x - start > best.second)
            best = {start, x - start};
        start = x + 1;
        teal = 0;
    }
    return best;
}

}  // namespace

ScreenDriver::ScreenDriver(const QString& display) : m_display(XOpenDisplay(display.toLatin1().constData())) {}

ScreenDriver::~ScreenDriver()
{
    if (m_display)
        XCloseDisplay(m_display);
}

QImage ScreenDriver::capture() const
{
    const Window root = DefaultRootWindow(m_display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_display, root, &attributes);
    XImage* image = XGetImage(m_display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    QImage copy(attributes.width, attributes.height, QImage::Format_RGB32);
    // Format_RGB32 expects 0xff in the top byte, hence the OR.
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            copy.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xff000000u);
    XDestroyImage(image);
    return copy;
}

void ScreenDriver::click(QPoint at) const
{
    XTestFakeMotionEvent(m_display, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    // The events are only queued until now; XSync sends them and waits until the server has
    // processed them.
    XSync(m_display, False);
}

std::optional<QPoint> ScreenDriver::primaryButton(const QImage& screen)
{
    constexpr int minimumWidth = 80;
    constexpr int labelRows = 30;  // the rows through the label break the runs
    int top = -1, bottom = -1;
    std::pair<int, int> widest{0, 0};
    for (int y = 0; y < screen.height(); ++y) {
        const auto run = buttonRun(screen, y);
        if (run.second < minimumWidth) {
            // If the last matching row is 100, the search bridges a gap up to row 130 and stops at
            // 131.
            if (top >= 0 && y - bottom > labelRows)
                break;  // the first button only
            continue;
        }
        if (top < 0)
            top = y;
        bottom = y;
        if (run.second > widest.second)
            widest = run;
    }
    if (top < 0)
        return std::nullopt;
    return QPoint(widest.first + widest.second / 2, (top + bottom) / 2);
}
