/*
 * Drives a main window's graphics view through wheel events and key clicks, and checks the zoom
 * factor, the view transform and the signals the view emits. Each test gets a fresh window from
 * init, which also finds its view, and cleanup deletes it, so zoom and scene content never carry
 * over between tests. The wheel helper always aims at one viewport point with only a vertical
 * angle delta. addArea gives the scene an invisible rectangle whose size decides what fitting and
 * scrolling can do. The last test runs a cached and an uncached window side by side and compares
 * their pixels after every step.
 */
#include "app/mainwindow.h"
#include "display/planscene.h"
#include "kitframes.h"
#include "view/graphicsview.h"

#include <QGraphicsScene>
#include <QScrollBar>
#include <QtTest>

#include <functional>

namespace {

// Sends one wheel event straight to the viewport at a fixed point, with the given vertical angle
// delta and no horizontal part; 120 is one notch of a standard mouse wheel.
void wheel(GraphicsView *view, int delta, Qt::KeyboardModifiers modifiers)
{
    const QPointF at(500, 450);
    QWheelEvent event(at, view->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &event);
}

// With no pen and the default empty brush, the rectangle draws nothing and only gives the scene
// its extent.
void addArea(QGraphicsScene *scene, qreal width, qreal height)
{
    scene->addRect(QRectF(0, 0, width, height), QPen(Qt::NoPen));
}

} // namespace

class ZoomTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void wheelSteps_data();
    void wheelSteps();
    void wheelWithoutCtrlScrolls();
    void fit_data();
    void fit();
    void fitWithNothingDrawn();
    void spaceFitsWhateverTheModifiers();
    void cachedGridLooksTheSame();

private:
    MainWindow *window = nullptr;
    GraphicsView *view = nullptr;
};

void ZoomTest::init()
{
    // Built before every test function and data row; the test fails here if the window holds no
    // graphics view.
    window = new MainWindow;
    view = window->findChild<GraphicsView *>();
    QVERIFY(view);
}

void ZoomTest::cleanup()
{
    delete window;
    window = nullptr;
}

void ZoomTest::wheelSteps_data()
{
    QTest::addColumn<float>("start");
    QTest::addColumn<QList<int>>("deltas");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QList<float>>("expected");

    const int ctrl = Qt::ControlModifier;
    // Each row gives the starting factor, the wheel deltas sent one by one, the modifiers held,
    // and the factor expected after each delta.
    QTest::newRow("forward twice")
        << 1.0f << QList<int> { 120, 120 } << ctrl << QList<float> { 1.1f, 1.2f };
    // Steps are 0.1 and stop at 0.1: 0.15 less a step would be 0.05, so the first notch lands on
    // 0.1 and the second stays there.
    QTest::newRow("back from 0.15 hits the floor")
        << 0.15f << QList<int> { -120, -120 } << ctrl << QList<float> { 0.1f, 0.1f };
    // Only the sign of the delta counts: zero goes back a step, and 15, an eighth of a notch, goes
    // forward a whole 0.1.
    QTest::newRow("zero delta steps back")
        << 1.0f << QList<int> { 0 } << ctrl << QList<float> { 0.9f };
    QTest::newRow("a small delta is a whole step")
        << 1.0f << QList<int> { 15 } << ctrl << QList<float> { 1.1f };
    QTest::newRow("ctrl+shift zooms")
        << 1.0f << QList<int> { 120 } << int(Qt::ControlModifier | Qt::ShiftModifier)
        << QList<float> { 1.1f };
}

void ZoomTest::wheelSteps()
{
    QFETCH(float, start);
    QFETCH(QList<int>, deltas);
    QFETCH(int, modifiers);
    QFETCH(QList<float>, expected);

    // Set directly, so each row starts from its own factor rather than the one the window starts
    // with.
    view->zoomFactor = start;
    QSignalSpy changed(view, SIGNAL(sceneMaxtrixChanged()));
    QVERIFY(changed.isValid());
    for (int i = 0; i < deltas.size(); ++i) {
        wheel(view, deltas.at(i), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(view->zoomFactor, expected.at(i));
        QCOMPARE(view->transform(), QTransform::fromScale(expected.at(i), expected.at(i)));
    }
    // One signal per wheel event, including the one that leaves the factor at the 0.1 floor.
    QCOMPARE(changed.count(), deltas.size());
}

void ZoomTest::wheelWithoutCtrlScrolls()
{
    // An area far larger than the window gives the scroll bars room to move, so a wheel that
    // scrolls shows up as a changed value.
    addArea(window->findChild<QGraphicsScene *>(), 20000, 20000);
    window->show();
    // Shown and exposed before the scroll bar is read, so the value compared below comes from a
    // laid-out view.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const int before = view->verticalScrollBar()->value();
    wheel(view, -120, Qt::NoModifier);
    QCOMPARE(view->zoomFactor, 1.0f);
    QVERIFY(view->transform().isIdentity());
    QVERIFY(view->verticalScrollBar()->value() != before);
}

void ZoomTest::fit_data()
{
    QTest::addColumn<QSizeF>("area");
    QTest::addColumn<float>("expected");

    // Each expected factor is the smaller of 1000 / width and 900 / height, raised to 0.1 if below
    // it: 2000 by 900 gives min(0.5, 1) = 0.5, 100 by 100 gives min(10, 9) = 9, and 20000 by 900
    // gives 0.05, raised to 0.1.
    QTest::newRow("wide") << QSizeF(2000, 900) << 0.5f;
    QTest::newRow("small square") << QSizeF(100, 100) << 9.0f;
    QTest::newRow("too wide for the floor") << QSizeF(20000, 900) << 0.1f;
    QTest::newRow("too tall for the floor") << QSizeF(100, 18000) << 0.1f;
    // 1000 by 900 makes both ratios exactly 1.
    QTest::newRow("tie goes to width") << QSizeF(1000, 900) << 1.0f;
}

void ZoomTest::fit()
{
    QFETCH(QSizeF, area);
    QFETCH(float, expected);

    addArea(window->findChild<QGraphicsScene *>(), area.width(), area.height());
    QTest::keyClick(view, Qt::Key_Space);
    QCOMPARE(view->zoomFactor, expected);
    QCOMPARE(view->transform(), QTransform::fromScale(expected, expected));

    // Wheel steps go on from the fitted factor.
    wheel(view, 120, Qt::ControlModifier);
    // One Ctrl notch adds 0.1 to any fitted factor, from the 0.1 floor up to 9.0; QCOMPARE on
    // floats allows for the rounding in the sum.
    QCOMPARE(view->zoomFactor, expected + 0.1f);
}

void ZoomTest::fitWithNothingDrawn()
{
    // With an empty scene there is nothing to fit, so Space must leave both the factor and the
    // transform as set here.
    view->zoomFactor = 1.3f;
    view->setTransform(QTransform::fromScale(1.3, 1.3));
    QTest::keyClick(view, Qt::Key_Space);
    QCOMPARE(view->zoomFactor, 1.3f);
    QCOMPARE(view->transform(), QTransform::fromScale(1.3, 1.3));
}

void ZoomTest::spaceFitsWhateverTheModifiers()
{
    addArea(window->findChild<QGraphicsScene *>(), 2000, 900);
    QSignalSpy fits(view, SIGNAL(sceneFitView()));
    QVERIFY(fits.isValid());
    // Ctrl and Alt held down still fit: one sceneFitView, and the 0.5 that the 2000 by 900 area
    // gives.
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(fits.count(), 1);
    QCOMPARE(view->zoomFactor, 0.5f);
    // Another key must not fit again, so the count stays at one.
    QTest::keyClick(view, Qt::Key_Down);
    QCOMPARE(fits.count(), 1);
}

// A window that keeps its grid in cached layers and one that paints it line by line, fed the
// same reports and moved the same way, show the same pixels at every step.
void ZoomTest::cachedGridLooksTheSame()
{
    // A second window on the stack, freed when the test returns, while the fixture's window goes
    // in cleanup.
    MainWindow plain;
    auto *plainView = plain.findChild<GraphicsView *>();
    plainView->setLayerCached(false);
    window->show();
    plain.show();
    QVERIFY(QTest::qWaitForWindowExposed(window) && QTest::qWaitForWindowExposed(&plain));
    // The lambdas below capture f by reference, so each change to its fields changes the next
    // report both windows get.
    ReportFields f = testsupport::fieldsAmongAnchors(0, 0, 0, 120);
    // Runs a step on the cached window first, then on the plain one, so both get the same input in
    // the same order.
    const auto both = [&](const std::function<void(MainWindow &, GraphicsView *)> &step) {
        step(*window, view);
        step(plain, plainView);
    };
    // Encodes and decodes the fields before the scene sees them, so both windows get a report that
    // went through the encoding.
    const auto report = [&](MainWindow &w, GraphicsView *) {
        PositionReport decoded;
        decodePositionReport(encodePositionReport(f), decoded);
        w.findChild<PlanScene *>()->showReport(decoded);
    };
    // Builds a step of `times` Ctrl notches of `delta`; at 0.1 a notch, 14 back is more than the
    // nine that take 1.0 to the floor, and 12 forward from 0.1 reach 1.3.
    const auto zoom = [](int delta, int times) {
        return [=](MainWindow &, GraphicsView *v) {
            for (int i = 0; i < times; ++i)
                wheel(v, delta, Qt::ControlModifier);
        };
    };
    const auto reports = [&] {
        // Thirty reports move the tag by 13 and -9 each time and set each range to 150 plus 37
        // times ((i + k) mod 9), so from 150 to 446, and the drawn content changes on every
        // report.
        for (int i = 0; i < 30; ++i) {
            f.tagX = 300 + 13 * i;
            f.tagY = 250 - 9 * i;
            for (int k = 0; k < 4; ++k)
                f.range[k] = 150 + 37 * ((i + k) % 9);
            both(report);
        }
    };
    // Each step, and whether the grid is in view densely enough to be drawn from layers.
    struct Step
    {
        QString name;
        std::function<void()> run;
        bool layered;
    };
    const QList<Step> steps {
        { "the first report", [&] { both(report); }, false },
        { "after reports", reports, false },
        { "zoomed out to the floor", [&] { both(zoom(-120, 14)); }, true },
        { "scrolled",
          [&] {
              // Both windows' scroll bars move by the same 137 and -71.
              both([](MainWindow &, GraphicsView *v) {
                  v->horizontalScrollBar()->setValue(v->horizontalScrollBar()->value() + 137);
                  v->verticalScrollBar()->setValue(v->verticalScrollBar()->value() - 71);
              });
          },
          true },
        { "reports far out", reports, true },
        { "the grid grown",
          [&] {
              // Anchor 1 goes out to 8000 here and back to 500 in the next step, each followed by
              // one report.
              f.anchorX[1] = 8000;
              both(report);
          },
          true },
        { "the anchor back",
          [&] {
              f.anchorX[1] = 500;
              both(report);
          },
          true },
        { "zoomed in", [&] { both(zoom(120, 12)); }, false },
        { "fitted",
          [&] { both([](MainWindow &, GraphicsView *v) { QTest::keyClick(v, Qt::Key_Space); }); },
          true },
    };
    // Steps run in order on the same two windows, and a failure stops at the first step whose
    // pixels or layer use differ.
    for (const Step &step : steps) {
        step.run();
        const QImage cached = view->viewport()->grab().toImage();
        const QImage painted = plainView->viewport()->grab().toImage();
        // Both conditions share the step's name as message: the cached view draws from layers
        // exactly where the table says, and its pixels match the plain view's.
        QVERIFY2(view->drawsLayers() == step.layered && cached == painted, qPrintable(step.name));
    }
}

QTEST_MAIN(ZoomTest)
#include "tst_zoom.moc"
