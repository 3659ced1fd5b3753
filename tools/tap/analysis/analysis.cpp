#include "analysis.h"

#include "trilateration.h"

#include <cmath>

StreamAnalysis::StreamAnalysis(int maxRmsCm)
    : m_maxRms(maxRmsCm)
{ }

void StreamAnalysis::fromKit(qint64 micros, const QByteArray &bytes)
{
    m_totals.bytes += bytes.size();
    m_reader.append(bytes);
    PositionReport report;
    while (const char *data = m_reader.nextFrame()) {
        decodePositionReport(data, ReportFrame::Size, report);
        Frame frame;
        frame.micros = micros;
        frame.tagId = report.tagId;
        frame.tag
            = { centimetres(report.tagX), centimetres(report.tagY), centimetres(report.tagZ) };
        tools::Anchors anchors;
        tools::Ranges ranges;
        const Eigen::Vector3d tag(frame.tag[0], frame.tag[1], frame.tag[2]);
        for (size_t k = 0; k < size_t(AnchorCount); ++k) {
            frame.anchorId[k] = report.anchorId[k];
            frame.range[k] = report.range[k];
            frame.anchor[k] = { centimetres(report.anchorX[k]), centimetres(report.anchorY[k]),
                                centimetres(report.anchorZ[k]) };
            anchors[k] = { double(frame.anchor[k][0]), double(frame.anchor[k][1]),
                           double(frame.anchor[k][2]) };
            // A range the kit did not measure is taken as the kit's own fix has it, so that
            // it neither pulls the fit nor counts against the layout.
            ranges[k] = frame.range[k] > 0 ? double(frame.range[k]) : (tag - anchors[k]).norm();
            frame.residual[k] = int(std::lround((tag - anchors[k]).norm() - ranges[k]));
        }
        const tools::Fix fix = tools::trilaterate(anchors, ranges, tools::startBelow(anchors));
        frame.fit = { fix.position.x(), fix.position.y(), fix.position.z() };
        frame.rms = fix.rms;
        frame.gdop = fix.gdop;
        frame.offset = (fix.position - tag).norm();
        frame.inconsistent = fix.rms > m_maxRms;

        TagTotals &tagTotals = m_totals.tags[frame.tagId];
        frame.seq = ++tagTotals.frames;
        tagTotals.inconsistent += frame.inconsistent;
        ++m_totals.frames;
        m_totals.inconsistent += frame.inconsistent;
        if (onFrame)
            onFrame(frame);
    }
    m_totals.junk = m_totals.bytes - m_totals.frames * ReportFrame::Size - m_reader.pendingSize();
}

void StreamAnalysis::toKit(qint64 micros, const QByteArray &bytes)
{
    m_commands.append(bytes);
    AnchorConfigCommand::Decoded command;
    while (m_commands.next(command)) {
        ++m_totals.commands;
        if (onCommand)
            onCommand(micros, command);
    }
}

void analyseCapture(capture::Reader &reader, StreamAnalysis &analysis,
                    const std::function<void(const capture::Record &)> &onRecord)
{
    capture::Record record;
    while (reader.next(record)) {
        if (onRecord)
            onRecord(record);
        if (record.direction == capture::Direction::FromKit)
            analysis.fromKit(record.micros, record.bytes);
        else if (record.direction == capture::Direction::ToKit)
            analysis.toKit(record.micros, record.bytes);
    }
}

Verdict layoutVerdict(const StreamAnalysis::TagTotals &totals)
{
    return 2 * totals.inconsistent > totals.frames ? Verdict::Inconsistent : Verdict::Consistent;
}
