#include "platform/Pasteboard.h"

#include "platform/SerialQueue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

constexpr std::chrono::seconds kMainThreadLimit{2};

// QClipboard lives on the main thread. A caller on another thread (the terminal injector's
// worker) waits for it there only within a limit and until the application quits; then the
// clipboard answers nothing. `work` owns what it uses: it may run after its caller gave up.
template <typename Work>
auto onMainThread(Work work)
{
    return MainQueue::callOnMain(kMainThreadLimit, std::move(work));
}

class QtPasteboard final : public Pasteboard {
public:
    std::optional<Contents> contents() override
    {
        return onMainThread([] {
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
               })
            .value_or(std::nullopt);
    }

    bool setText(const QString& text) override
    {
        return onMainThread([text] {
                   QGuiApplication::clipboard()->setText(text);
                   return QGuiApplication::clipboard()->text() == text;
               })
            .value_or(false);
    }

    void restore(const Contents& contents) override
    {
        (void)onMainThread([contents] {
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
