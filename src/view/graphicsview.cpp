#include "view/graphicsview.h"

#include <QGraphicsItem>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr float ZoomStep = 0.1f;
constexpr float LowestZoom = 0.1f;
// The view's extent as the window lays it out, not its current viewport.
constexpr double FitWidth = 1000;
constexpr double FitHeight = 900;

} // namespace

GraphicsView::GraphicsView(QWidget *parent)
    : QGraphicsView(parent)
    , zoomFactor(1.0f)
{ }

void GraphicsView::wheelEvent(QWheelEvent *event)
{
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    // One step per event, whatever its size; the dominant axis gives the direction.
    const QPoint angle = event->angleDelta();
    const int delta = qAbs(angle.x()) > qAbs(angle.y()) ? angle.x() : angle.y();
    if (delta > 0) {
        zoomFactor = zoomFactor + ZoomStep;
    } else {
        const float candidate = zoomFactor - ZoomStep;
        zoomFactor = candidate < LowestZoom ? LowestZoom : candidate;
    }
    emit sceneMaxtrixChanged();
    event->accept();
}

void GraphicsView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        emit sceneFitView();
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void GraphicsView::setLayerCached(bool cached)
{
    m_layerCached = cached;
    m_layers.clear();
    m_layersValid = false;
    viewport()->update();
}

void GraphicsView::invalidateLayer()
{
    m_layersValid = false;
}

// The layers are made before the items are painted: the items ask drawsLayers() whether to
// paint themselves.
void GraphicsView::paintEvent(QPaintEvent *event)
{
    if (m_layerCached && scene()) {
        const QTransform transform = viewportTransform();
        const qreal ratio = viewport()->devicePixelRatioF();
        const QSize size = viewport()->size() * ratio;
        if (!m_layersValid || transform != m_layerTransform || size != m_layerSize)
            renderLayers(transform, ratio);
    }
    QGraphicsView::paintEvent(event);
}

void GraphicsView::drawForeground(QPainter *painter, const QRectF &rect)
{
    QGraphicsView::drawForeground(painter, rect);
    if (!drawsLayers())
        return;
    painter->save();
    painter->resetTransform();
    // One pixmap each: under X, many small ones cost far more than their pixels.
    for (const Layer &layer : m_layers)
        painter->drawPixmap(layer.origin, layer.pixmap);
    painter->restore();
}

// The marked items in stacking order, a new layer begun at each that would touch a pixel of
// one already in the current layer; each painted as the view paints it, with the same
// transform and hints.
void GraphicsView::renderLayers(const QTransform &transform, qreal ratio)
{
    m_layers.clear();
    m_layerTransform = transform;
    m_layerSize = viewport()->size() * ratio;
    m_layersValid = true;
    const QRect shown(QPoint(0, 0), viewport()->size());
    QList<QList<QGraphicsItem *>> groups;
    QList<QList<QRect>> parts; // the pixels each item of a group may touch
    int shownItems = 0;
    const auto items = scene()->items(Qt::AscendingOrder);
    for (QGraphicsItem *item : items) {
        if (!item->isVisible() || !item->data(CachedLayerKey).toBool())
            continue;
        const QRect pixels = item->deviceTransform(transform)
                                 .mapRect(item->boundingRect())
                                 .toAlignedRect()
                                 .adjusted(-1, -1, 1, 1)
            & shown;
        if (pixels.isEmpty())
            continue;
        const bool touches = !parts.isEmpty()
            && std::any_of(parts.last().cbegin(), parts.last().cend(),
                           [&](const QRect &r) { return r.intersects(pixels); });
        if (groups.isEmpty() || touches) {
            if (groups.size() == MaxLayers)
                return;
            groups.append(QList<QGraphicsItem *>());
            parts.append(QList<QRect>());
        }
        groups.last() << item;
        parts.last() << pixels;
        ++shownItems;
    }
    if (shownItems < MinLayerItems)
        return;
    // Only a whole number of device pixels a point shifts an item's picture exactly.
    const bool crop = ratio == std::floor(ratio);
    QStyleOptionGraphicsItem option;
    for (int g = 0; g < groups.size(); ++g) {
        QRect covered = crop ? QRect() : shown;
        for (const QRect &part : std::as_const(parts[g]))
            covered |= part;
        QPixmap pixmap(covered.size() * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHints(renderHints());
        const QTransform shift = QTransform::fromTranslate(-covered.left(), -covered.top());
        for (QGraphicsItem *item : std::as_const(groups[g])) {
            painter.setWorldTransform(item->deviceTransform(transform) * shift);
            option.exposedRect = item->boundingRect();
            item->paint(&painter, &option, nullptr);
        }
        m_layers.push_back({ pixmap, covered.topLeft() });
    }
}

QTransform zoomTransform(float factor)
{
    QTransform transform;
    transform.scale(factor, factor);
    return transform;
}

bool fitFactor(const QRectF &sceneRect, float &factor)
{
    const double w = sceneRect.width();
    const double h = sceneRect.height();
    if (w <= 0 && h <= 0)
        return false;
    const float a = float(FitWidth / w);
    float s = a > FitHeight / h ? float(FitHeight / h) : a;
    if (s < LowestZoom)
        s = LowestZoom;
    factor = s;
    return true;
}
