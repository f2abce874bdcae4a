#include "ui/UiQml.h"

#include "shared/CharacterRenderer.h"
#include "ui/OnboardingCanvas.h"
#include "ui/PairingQRImage.h"
#include "ui/ShimmerOverlay.h"
#include "ui/ShimmerText.h"
#include "ui/SymbolImage.h"

#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QQuickImageProvider>

namespace {

/// "image://character/<style>/<mood>": a mascot drawn at the requested size.
class CharacterImageProvider final : public QQuickImageProvider {
public:
    CharacterImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override
    {
        const QStringList parts = id.split(u'/');
        const auto style = CharacterStyles::fromRawValue(parts.value(0));
        const auto mood = ClaudeMoods::fromRawValue(parts.value(1));
        const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 40;
        QImage image;
        if (style && mood)
            image = CharacterRenderer::render(*style, *mood, side);
        if (size)
            *size = image.size();
        return image;
    }
};

/// "image://symbol/<name>/<rrggbb>": a symbol in one colour, at the requested size.
class SymbolImageProvider final : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override
    {
        const qsizetype slash = id.lastIndexOf(u'/');
        const QColor color(u'#' + id.mid(slash + 1));
        const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 16;
        QImage image = SymbolImage::render(id.left(slash), color.isValid() ? color : QColor(Qt::white), side);
        if (size)
            *size = image.size();
        return image;
    }
};

}  // namespace

namespace UiQml {

QUrl url(const QString& fileName)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Vestibrook/Ui/qml/") + fileName);
}

void prepareEngine(QQmlEngine& engine)
{
    static const int canvasType = qmlRegisterType<OnboardingCanvas>("Vestibrook.Onboarding", 1, 0, "OnboardingCanvas");
    Q_UNUSED(canvasType);
    static const int shimmerType = qmlRegisterType<ShimmerText>("Vestibrook.Island", 1, 0, "ShimmerText");
    Q_UNUSED(shimmerType);
    static const int overlayType = qmlRegisterType<ShimmerOverlay>("Vestibrook.Island", 1, 0, "ShimmerOverlay");
    Q_UNUSED(overlayType);
    if (!engine.imageProvider(QStringLiteral("pairingqr")))
        engine.addImageProvider(QStringLiteral("pairingqr"), new PairingQRImageProvider);
    if (!engine.imageProvider(QStringLiteral("character")))
        engine.addImageProvider(QStringLiteral("character"), new CharacterImageProvider);
    if (!engine.imageProvider(QStringLiteral("symbol")))
        engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
}

}  // namespace UiQml
