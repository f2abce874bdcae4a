#include "platform/Pasteboard.h"

#include "platform/SerialQueue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

// QClipboard lives on the main thread. A call from another thread waits for the main thread,
// which must therefore never wait for a caller of this class; once the application quits, the
// clipboard answers nothing.
template <typename Work>
auto onMainThread(Work work) -> decltype(work())
{
    if constexpr (std::is_void_v<decltype(work())>) {
        MainQueue::runAndWait(work);
    } else {
        decltype(work()) result{};
        MainQueue::runAndWait([&] { result = work(); });
        return result;
    }
}

class QtPasteboard final : public Pasteboard {
public:
    std::optional<Contents> contents() override
    {
        return onMainThread([]() -> std::optional<Contents> {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            Contents contents;
            if (data)
                for (const QString& format : data->formats())
                    contents.formats.append({format, data->data(format)});
            return contents;
        });
    }

    std::optional<QString> text() override
    {
        return onMainThread([]() -> std::optional<QString> {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            if (!data || !data->hasText())
                return std::nullopt;
            return data->text();
        });
    }

    bool setText(const QString& text) override
    {
        return onMainThread([&] {
            QGuiApplication::clipboard()->setText(text);
            return QGuiApplication::clipboard()->text() == text;
        });
    }

    void restore(const Contents& contents) override
    {
        onMainThread([&] {
            if (contents.formats.isEmpty()) {
                QGuiApplication::clipboard()->clear();
                return;
            }
            auto* data = new QMimeData;
            for (const auto& [format, bytes] : contents.formats)
                data->setData(format, bytes);
            QGuiApplication::clipboard()->setMimeData(data);
        });
    }
};

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::system()
{
    static const auto pasteboard = std::make_shared<QtPasteboard>();
    return pasteboard;
}
