#ifndef CALIBRATIONINPUT_H
#define CALIBRATIONINPUT_H

#include "analysis/analysis.h"
#include "analysis/calibration.h"

#include <QList>
#include <QString>

// A capture's frames as the calibration takes them: of one tag or all, with the tags numbered
// and the typed layout checked to stay one layout.
class CalibrationInput
{
public:
    using Layout = std::array<std::pair<int, std::array<double, 3>>, calibration::AnchorCount>;

    explicit CalibrationInput(int tag = -1); // every tag when negative

    void add(const StreamAnalysis::Frame &frame);

    // In the order of Observation::tag: numbered by their first frame with every range, then
    // the tags without one.
    QList<int> tags() const;
    QList<calibration::Observation> observations() const;
    const Layout &configured() const { return m_configured; }
    // Why these frames cannot be calibrated as one recording; empty when they can.
    QString error() const;

private:
    int m_tag;
    QList<int> m_heard;
    QList<int> m_complete;
    QList<calibration::Observation> m_observations;
    QList<int> m_tagIds; // each observation's tag identifier
    Layout m_configured = {};
    Layout m_changed = {};
    int m_changedAt = 0; // counted from 1; 0 while the layout stays
};

#endif // CALIBRATIONINPUT_H
