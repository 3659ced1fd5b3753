/*
 * Main window that lists the serial ports, hosts a GraphicsView on a PlanScene and turns received
 * bytes into position reports. Bytes go through deliverFrames into a FrameReader, and each whole
 * frame is decoded into the shared report member. Each frame is then announced by sendAnalyzeData,
 * which the window connects to its own receiveAnalyzeData. The view's zoom and fit signals and the
 * scene's gridRebuilt signal are wired here too.
 */
#include "app/mainwindow.h"

#include "app/tablesetup.h"
#include "display/planscene.h"
#include "ui_mainwindow.h"
#include "view/graphicsview.h"
#include "view/repaintpacer.h"

#include <QSerialPort>
#include <QSerialPortInfo>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    view = new GraphicsView;
    view->setGeometry(0, 0, 1000, 900);
    view->setParent(this);
    view->hide();

    // Stays disabled unless listSerialPorts finds a port that opens.
    ui->serialPushBtn->setEnabled(false);
    stretchTableHeaders(ui->anchorMestableWidget);
    stretchTableHeaders(ui->rangeDisplaytableWidget);

    view->setDragMode(QGraphicsView::ScrollHandDrag);
    view->setRenderHint(QPainter::Antialiasing);

    setUpAnchorTable(ui->anchorMestableWidget);
    setUpRangeTable(ui->rangeDisplaytableWidget);
    ui->anchorMestableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->rangeDisplaytableWidget->setSelectionMode(QAbstractItemView::SingleSelection);

    listSerialPorts();

    // Registered so that signals carrying a socket error can be queued.
    qRegisterMetaType<QAbstractSocket::SocketError>();
    connect(ui->serialPushBtn, SIGNAL(clicked()), this, SLOT(serialOpenOrClose()));
    connect(ui->wifiPushBtn, SIGNAL(clicked()), this, SLOT(wifiOpenOrClose()));
    // Sender and receiver are the same object, so when emitted from the window's own thread the
    // slot runs at once, before the next frame overwrites report.
    connect(this, SIGNAL(sendAnalyzeData()), this, SLOT(receiveAnalyzeData()));
    connect(ui->setPushButton, SIGNAL(clicked()), this, SLOT(sendConfigMes()));
    connect(view, SIGNAL(sceneMaxtrixChanged()), this, SLOT(sceneMaxtrixReceiver()));
    connect(view, SIGNAL(sceneFitView()), this, SLOT(sceneFitgraphicsView()));

    scene = new PlanScene(this);
    // A report moves the range circles, whose bounding rectangles cover nearly the whole view.
    view->setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    view->setScene(scene);
    // A new grid makes the view's cached layers stale.
    connect(scene, &PlanScene::gridRebuilt, view, &GraphicsView::invalidateLayer);
    new RepaintPacer(this);
    // Shown only now that it has its scene.
    view->show();
}

MainWindow::~MainWindow()
{
    delete ui;
    // The port has no parent: an open one would otherwise stay open and leak.
    delete serialPort;
}

// Only ports that open now are offered: a port held by another program would fail later.
void MainWindow::listSerialPorts()
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        QSerialPort port;
        port.setPort(info);
        if (port.open(QIODevice::ReadWrite)) {
            ui->serialComboBox->addItem(port.portName());
            port.close();
            ui->serialPushBtn->setEnabled(true);
        }
    }
}

void MainWindow::deliverFrames(FrameReader &reader, const QByteArray &bytes)
{
    reader.append(bytes);
    while (const char *frame = reader.nextFrame()) {
        // Overwrites every member of report from one frame of ReportFrame::Size bytes.
        decodePositionReport(frame, ReportFrame::Size, report);
        emit sendAnalyzeData();
    }
}
