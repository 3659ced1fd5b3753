/*
 * Gathers the run's rows in a recorder on the calling thread. On each second, and once more at
 * finish, it moves them as a batch to a HistoryWriter that runs on its own QThread. start creates
 * the writer and routes its stopped, overflowed and resumed signals through m_context, so they are
 * handled on the tap's thread. It then starts the thread and blocks until the writer has tried to
 * open. A failed open is not refused: m_stopped records it, and health reports it until the writer
 * says it has resumed. finish hands over the last batch, queues close, and then quits and waits on
 * the thread, whose finished signal deletes the writer.
 */
#include "historyoutput.h"

#include <QDateTime>

#include <memory>

HistoryOutput::HistoryOutput(const HistorySettings &settings)
    : m_settings(settings)
    , m_recorder(settings.rateHz)
{ }

HistoryOutput::~HistoryOutput()
{
    finish();
}

bool HistoryOutput::start(QString *)
{
    m_writer = new HistoryWriter(m_settings);
    m_writer->moveToThread(&m_thread);
    // The writer is deleted by deleteLater once its thread has finished, so nothing here deletes
    // it directly.
    QObject::connect(&m_thread, &QThread::finished, m_writer, &QObject::deleteLater);
    // Said on the tap's thread, as every output's lines are.
    QObject::connect(m_writer, &HistoryWriter::stopped, &m_context, [this](const QString &why) {
        m_stopped = true;
        failed(why);
    });
    QObject::connect(m_writer, &HistoryWriter::overflowed, &m_context, [this](int seconds) {
        say(QStringLiteral("the history's buffer of %1 s is full: its oldest rows are dropped "
                           "until the history can be written again")
                .arg(seconds));
    });
    QObject::connect(m_writer, &HistoryWriter::resumed, &m_context, [this] {
        m_stopped = false;
        say(QStringLiteral("history written again, into %1").arg(m_settings.path));
        resumed();
    });
    m_thread.setObjectName(QStringLiteral("history"));
    m_thread.start();
    QStringList notes;
    QString why;
    bool opened = false;
    // The lambda writes through references to the locals above, which is why the call must block
    // until it has run. It also has to come after m_thread.start(), since a queued call to a
    // thread with no running event loop would never return.
    QMetaObject::invokeMethod(
        m_writer, [&] { opened = m_writer->open(&notes, &why); }, Qt::BlockingQueuedConnection);
    for (const QString &note : std::as_const(notes))
        say(note);
    // A history that cannot be had now (a full disk at boot) is tried again with each batch.
    if (!opened) {
        m_stopped = true;
        failed(why);
    }
    if (!m_settings.calibration.isEmpty())
        m_recorder.calibration(QDateTime::currentMSecsSinceEpoch(), m_settings.calibration);
    // Returns true even when the open failed, so the output is kept; the failure is carried by
    // m_stopped and health.
    return true;
}

void HistoryOutput::frame(const Report &report)
{
    m_recorder.frame(report.frame, report.time.toMSecsSinceEpoch());
}

void HistoryOutput::zone(const ZoneWatch::Event &event, const QDateTime &time)
{
    m_recorder.zone(event, time.toMSecsSinceEpoch());
}

void HistoryOutput::state(qint64 micros, const TapState &state, const QString &why)
{
    using Of = history::StateRow::Of;
    const auto kitWord = [](const TapState &s) {
        return !s.kitUp   ? QStringLiteral("lost")
            : s.kitSilent ? QStringLiteral("silent")
                          : QStringLiteral("up");
    };
    // A kit row is written the first time and whenever the word changes. For example, kitUp true
    // with kitSilent true gives "silent". A recording row is written only on a change after the
    // first state, so the first state never writes one.
    if (!m_stateKnown || kitWord(state) != kitWord(m_state))
        m_recorder.state(Of::Kit, msAt(micros), kitWord(state), why);
    if (m_stateKnown && state.recordingStopped != m_state.recordingStopped)
        m_recorder.state(Of::Recording, msAt(micros),
                         state.recordingStopped ? QStringLiteral("stopped")
                                                : QStringLiteral("resumed"));
    m_state = state;
    m_stateKnown = true;
}

void HistoryOutput::second(const Second &)
{
    hand();
}

void HistoryOutput::hand()
{
    if (!m_writer)
        return;
    // Sent even empty: a writer that waits for room tries again, and retention runs.
    auto batch = std::make_shared<history::Batch>(m_recorder.take());
    HistoryWriter *writer = m_writer;
    QMetaObject::invokeMethod(
        writer,
        [writer, batch] {
            writer->write(std::move(*batch));
            writer->prune(QDateTime::currentMSecsSinceEpoch());
        },
        Qt::QueuedConnection);
}

QStringList HistoryOutput::health() const
{
    return m_stopped ? QStringList { QStringLiteral("history stopped") } : QStringList {};
}

void HistoryOutput::finish()
{
    // m_writer is null before start and after finish, so the destructor's call after an explicit
    // finish does nothing.
    if (!m_writer)
        return;
    hand();
    HistoryWriter *writer = m_writer;
    QMetaObject::invokeMethod(
        writer, [writer] { writer->close(); }, Qt::QueuedConnection);
    // Cleared before the thread stops, so a later hand or finish returns at once instead of
    // queuing to a writer that is being deleted.
    m_writer = nullptr;
    m_thread.quit();
    m_thread.wait();
}
