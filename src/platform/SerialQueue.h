#pragma once

#include <QString>

#include <chrono>
#include <functional>

class QObject;
class QThread;

/// A named serial queue: one worker thread that runs submitted work one item at a time,
/// in submission order. Timers and notifiers that belong to the queue are parented to
/// `context()` so that they fire on its thread.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    /// Runs the work already submitted, then stops the thread.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
    /// Runs `work` on the queue and waits for it (directly when called from the queue itself).
    void sync(const std::function<void()>& work);

    [[nodiscard]] bool isCurrent() const;
    [[nodiscard]] QObject* context() const { return m_context; }
    [[nodiscard]] const QString& label() const { return m_label; }

private:
    QString m_label;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

/// The main thread's queue (the GUI thread's event loop).
namespace MainQueue {
/// Posts `work` to run on the main thread's event loop; dropped when no application object exists.
void post(std::function<void()> work);
[[nodiscard]] bool isCurrent();
/// Runs `work` on the main thread and waits for it (directly when called there). Answers false
/// without running it when the main thread stops taking calls first (the application quits or
/// has none): at quit the main thread waits for the other threads, never for this call.
bool runAndWait(const std::function<void()>& work);
}  // namespace MainQueue
