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

// One tag's track: a constant-velocity Kalman filter over x and y, updated by each range in
// turn, each gated by its innovation; when two or more ranges miss, the tag moved harder than
// expected, and the filter widens its uncertainty to follow. The height follows the frame's own
// fit slowly, as ranges from anchors at one height barely tell it, and only from frames whose
// ranges it took all of. No smoothing window: each report's track is final when it is made.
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
    // its own fix, which (re)starts the track; the height follows the fix only when `fits`
    // and the track took every range, so that a reflected range cannot drag it.
    Track update(double seconds, const tools::Anchors &anchors, const tools::Ranges &ranges,
                 const Eigen::Vector3d &fix, bool fits);

private:
    void start(double seconds, const Eigen::Vector3d &fix, bool keepHeight);
    Track current(int rejected) const;

    TrackSettings m_settings;
    bool m_started = false;
    Eigen::Vector4d m_state = Eigen::Vector4d::Zero(); // x, y, vx, vy
    Eigen::Matrix4d m_covariance = Eigen::Matrix4d::Identity();
    double m_height = 0;
    double m_seconds = 0;
    // When the track last took a range, and last took at least three of a frame's.
    double m_lastTaken = 0;
    double m_lastAgreed = 0;
};

#endif // TRACKER_H
