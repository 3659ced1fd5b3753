#ifndef TRACKER_H
#define TRACKER_H

#include "trilateration.h"

#include <Eigen/Core>

// How a tracked tag may move and how its ranges err. Lengths in cm, times in s.
struct TrackSettings
{
    // The spread of the tag's acceleration: a walking person's by default.
    double accel = 50; // cm/s²
    double rangeSigma = 6;
    // A range further than this many sigmas from the track's prediction is taken for a
    // reflection and left out.
    double gate = 3;
    // When for this long no range was taken, or no frame had at least three of its ranges
    // taken while a frame fits its own, the track starts again from the frame's fix: two ranges
    // alone also agree with a wrong place, the mirror image through their anchors.
    double recoverAfter = 0.5;
};

// One tag's track: a Kalman filter over x, y and the height, with a constant velocity over the
// ground and a height that wanders slowly, as a carried tag's does. It is updated by each range
// in turn, each gated by its innovation; when two or more ranges miss, the tag moved harder
// than expected, and the filter widens its uncertainty to follow. The ranges tell the height
// only as far as the anchors' geometry lets them: far outside anchors at mixed heights a wrong
// height turns the bearing, so it is held where the ranges last told it. No smoothing window:
// each report's track is final when it is made.
class Tracker
{
public:
    explicit Tracker(const TrackSettings &settings)
        : m_settings(settings)
    { }

    struct Track
    {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector2d velocity = Eigen::Vector2d::Zero(); // cm/s
        double sigma = 0; // 1 sigma, horizontal, the larger axis
        int rejected = 0; // ranges of this frame left out
    };

    // Takes a frame at `seconds` with its ranges to `anchors` (0 where none was measured) and
    // its own fix, which (re)starts the track; `fits` when the fix fits its own ranges. From
    // anchors on one plane the tag's height stays on its `side` of it (-1 below, 1 above; 0 when
    // they do not lie on one), where the ranges alone also fit its mirror image.
    Track update(double seconds, const tools::Anchors &anchors, const tools::Ranges &ranges,
                 const tools::Fix &fix, bool fits, double side = 0);
    // Whether a frame with a range has started the track.
    bool started() const { return m_started; }

private:
    using State = Eigen::Matrix<double, 5, 1>; // x, y, height, vx, vy
    using Covariance = Eigen::Matrix<double, 5, 5>;

    void start(double seconds, const tools::Fix &fix);
    // How far the tag may have strayed from a constant velocity since the track last agreed
    // with a frame, turning as hard as a walker can.
    double reach(double seconds) const;

    Track current(int rejected) const;

    TrackSettings m_settings;
    bool m_started = false;
    State m_state = State::Zero();
    Covariance m_covariance = Covariance::Identity();
    double m_seconds = 0;
    // When the track last took a range, and last took at least three of a frame's.
    double m_lastTaken = 0;
    double m_lastAgreed = 0;
    // The track's horizontal uncertainty then, and the variance it was widened by since.
    double m_agreedSigma = 0;
    double m_widened = 0;
};

#endif // TRACKER_H
