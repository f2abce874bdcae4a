#include "platform/Pasteboard.h"
#include "support/EventLoop.h"

#include <QGuiApplication>

#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A worker answers once the main loop takes its call; the main thread itself is answered at once.
TEST(PasteboardTest, AWorkerReachesTheClipboardThroughTheMainThread)
{
    const auto pasteboard = Pasteboard::system();
    ASSERT_TRUE(pasteboard->setText(QStringLiteral("from main")));
    auto read = std::async(std::launch::async, [&] {
        const std::optional<QString> before = pasteboard->text();
        const bool set = pasteboard->setText(QStringLiteral("from worker"));
        return std::pair(before, set);
    });
    ASSERT_TRUE(waitUntil([&] { return read.wait_for(0s) == std::future_status::ready; }));
    const auto [before, set] = read.get();
    EXPECT_EQ(before, QStringLiteral("from main"));
    EXPECT_TRUE(set);
    EXPECT_EQ(pasteboard->text(), QStringLiteral("from worker"));
}

// A main thread busy past the limit leaves the worker with no answer, and its change never lands.
TEST(PasteboardTest, AWorkerGivesUpOnABusyMainThread)
{
    const auto pasteboard = Pasteboard::system();
    ASSERT_TRUE(pasteboard->setText(QStringLiteral("kept")));
    auto write = std::async(std::launch::async, [&] { return pasteboard->setText(QStringLiteral("late")); });
    EXPECT_EQ(write.wait_for(3500ms), std::future_status::ready) << "the worker waited past its limit";
    EXPECT_FALSE(write.get());
    processEventsFor(50ms);
    EXPECT_EQ(pasteboard->text(), QStringLiteral("kept"));
}

}  // namespace
