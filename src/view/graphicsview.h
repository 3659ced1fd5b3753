#ifndef GRAPHICSVIEW_H
#define GRAPHICSVIEW_H

#include <QGraphicsView>
#include <QPixmap>

#include <vector>

// The plan's view. It only keeps the zoom factor and asks the window to apply it;
// the window owns the transformation.
//
// Items marked with true at CachedLayerKey, which must be stacked above every other item, are
// drawn once into layers and laid over the other items on each paint, when enough of them show
// that this costs less than painting them (many thin grid lines, far out). The layers are drawn
// again only when the view is zoomed, scrolled or resized, or when invalidateLayer() says those
// items changed. No two items of one layer touch a pixel, so that laying the layers over the
// other items in turn blends every pixel as painting the items one by one does, to the bit.
class GraphicsView : public QGraphicsView
{
    Q_OBJECT

public:
    static constexpr int CachedLayerKey = 0x5a4c;

    explicit GraphicsView(QWidget *parent = nullptr);

    float zoomFactor;

    // With fewer marked items in view, or more layers than MaxLayers, laying the layers costs
    // more than painting the items (measured under Xvfb: a few whole-pixel lines are cheap).
    static constexpr int MinLayerItems = 50;
    static constexpr int MaxLayers = 6;

    // On by default; off paints the marked items with the others, as a plain view does.
    void setLayerCached(bool cached);
    // Whether the marked items are drawn from the layers now, not painted one by one.
    bool drawsLayers() const { return m_layerCached && !m_layers.empty(); }

public slots:
    void invalidateLayer();

signals:
    void sceneMaxtrixChanged();
    void sceneFitView();

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void drawForeground(QPainter *painter, const QRectF &rect) override;

private:
    void renderLayers(const QTransform &transform, qreal ratio);

    // The rectangle a layer's items cover in the viewport, and nothing around it.
    struct Layer
    {
        QPixmap pixmap;
        QPoint origin; // its top left corner in the viewport
    };

    bool m_layerCached = true;
    bool m_layersValid = false;
    std::vector<Layer> m_layers;
    QTransform m_layerTransform;
    QSize m_layerSize;
};

// The transformation that shows the plan at `factor` times its size on both axes.
QTransform zoomTransform(float factor);

// The factor that fits `sceneRect` into the view's fixed 1000 by 900 pixels, never below the
// lowest zoom; false when nothing has been drawn yet and there is nothing to fit.
bool fitFactor(const QRectF &sceneRect, float &factor);

#endif // GRAPHICSVIEW_H
