#include "agentimages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace AgentImages {

namespace {

constexpr int kButtonSize = 57;
const QColor kButtonFace(0, 0, 0, 140);
const QColor kMark(Qt::white);

// A dark translucent disc that reads on any picture, with `drawMark` painted on it in white.
template <typename DrawMark>
QIcon button(DrawMark drawMark)
{
    QPixmap pixmap(kButtonSize, kButtonSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 200), 2));
    painter.setBrush(kButtonFace);
    painter.drawEllipse(QRectF(1.5, 1.5, kButtonSize - 3, kButtonSize - 3));
    painter.setPen(Qt::NoPen);
    painter.setBrush(kMark);
    drawMark(painter);
    return QIcon(pixmap);
}

QPolygonF triangle(bool pointsRight)
{
    const qreal centre = kButtonSize / 2.0;
    const qreal tip = pointsRight ? centre + 12 : centre - 12;
    const qreal base = pointsRight ? centre - 8 : centre + 8;
    return QPolygonF({QPointF(base, centre - 14), QPointF(tip, centre), QPointF(base, centre + 14)});
}

QPixmap faviconAt(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);
    // A screen on a stand over a rounded tile: the exhibit PC.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb2));
    painter.drawRoundedRect(QRectF(0, 0, 64, 64), 12, 12);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(10, 14, 44, 28), 3, 3);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb2));
    painter.drawRect(QRectF(14, 18, 36, 20));
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(29, 42, 6, 6));
    painter.drawRoundedRect(QRectF(20, 48, 24, 4), 2, 2);
    return pixmap;
}

}  // namespace

QIcon favicon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(faviconAt(size));
    return icon;
}

QIcon nextButton()
{
    return button([](QPainter& painter) { painter.drawPolygon(triangle(true)); });
}

QIcon previousButton()
{
    return button([](QPainter& painter) { painter.drawPolygon(triangle(false)); });
}

QIcon closeButton()
{
    return button([](QPainter& painter) {
        const qreal centre = kButtonSize / 2.0;
        painter.setPen(QPen(kMark, 5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(centre - 11, centre - 11), QPointF(centre + 11, centre + 11));
        painter.drawLine(QPointF(centre - 11, centre + 11), QPointF(centre + 11, centre - 11));
    });
}

}  // namespace AgentImages
