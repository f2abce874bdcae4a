#include "ui/SymbolImage.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace SymbolImage {

namespace {

QString path(const QString& name)
{
    return QStringLiteral(":/vestibrook/symbols/") + name + QStringLiteral(".svg");
}

void drawFallback(QPainter& painter, const QColor& color, int side)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const double radius = side / 5.0;
    painter.drawEllipse(QPointF(side / 2.0, side / 2.0), radius, radius);
}

}  // namespace

bool has(const QString& name)
{
    return !name.contains(u'/') && QFile::exists(path(name));
}

QImage render(const QString& name, const QColor& color, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFile file(path(name));
    if (!has(name) || !file.open(QIODevice::ReadOnly)) {
        drawFallback(painter, color, side);
        return image;
    }
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (renderer.isValid())
        renderer.render(&painter);
    else
        drawFallback(painter, color, side);
    return image;
}

}  // namespace SymbolImage
