#include "tracker.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace {

// How far a fix may be off, and how fast the tag may go, when a track starts from it.
constexpr double StartSigmaCm = 30;
constexpr double StartSpeedCm = 150;
// How quickly the height follows the frames' own fits.
constexpr double HeightFollows = 0.05;
// Fewer ranges than this also fit a wrong place.
constexpr int MinTaken = 3;

} // namespace

void Tracker::start(double seconds, const Eigen::Vector3d &fix, bool keepHeight)
{
    if (!keepHeight)
        m_height = fix.z();
    m_started = true;
    m_state << fix.x(), fix.y(), 0, 0;
    m_covariance = Eigen::Vector4d(StartSigmaCm * StartSigmaCm, StartSigmaCm * StartSigmaCm,
                                   StartSpeedCm * StartSpeedCm, StartSpeedCm * StartSpeedCm)
                       .asDiagonal();
    m_seconds = seconds;
    m_lastTaken = m_lastAgreed = seconds;
}

Tracker::Track Tracker::update(double seconds, const tools::Anchors &anchors,
                               const tools::Ranges &ranges, const Eigen::Vector3d &fix, bool fits)
{
    // A fix that does not fit its own ranges is no better a place to start from. After a gap
    // in the reports the tag is where it was, higher or lower: its height is better known than
    // from the first fix after it.
    const double since = fits ? std::min(m_lastTaken, m_lastAgreed) : m_lastTaken;
    if (!m_started || !fix.allFinite() || seconds - since > m_settings.recoverAfter)
        start(seconds, fix, m_started && seconds - m_seconds > m_settings.recoverAfter);

    // Prediction: constant velocity, with white acceleration.
    const double dt = std::max(0.0, seconds - m_seconds);
    m_seconds = seconds;
    Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
    move(0, 2) = move(1, 3) = dt;
    const double q = m_settings.accel * m_settings.accel;
    Eigen::Matrix4d noise = Eigen::Matrix4d::Zero();
    for (int axis = 0; axis < 2; ++axis) {
        noise(axis, axis) = q * std::pow(dt, 4) / 4;
        noise(axis, axis + 2) = noise(axis + 2, axis) = q * std::pow(dt, 3) / 2;
        noise(axis + 2, axis + 2) = q * dt * dt;
    }
    m_state = move * m_state;
    m_covariance = move * m_covariance * move.transpose() + noise;

    const double variance = m_settings.rangeSigma * m_settings.rangeSigma;
    // The range to anchor k less the distance the track expects, and how that moves with x, y.
    const auto expected = [&](size_t k, Eigen::RowVector4d &slope) {
        const Eigen::Vector3d d = Eigen::Vector3d(m_state(0), m_state(1), m_height) - anchors[k];
        const double distance = std::max(d.norm(), 1.0);
        slope << d.x() / distance, d.y() / distance, 0, 0;
        return ranges[k] - distance;
    };
    std::array<double, 4> far = {};
    Eigen::RowVector4d h;
    for (size_t k = 0; k < anchors.size(); ++k) {
        if (ranges[k] > 0) {
            const double innovation = expected(k, h);
            far[k] = innovation * innovation / (h * m_covariance * h.transpose() + variance);
        }
    }
    // One range far from what the track expects is a reflection, and so may be two in a frame
    // whose ranges do not agree with each other. More are the tag turning or speeding up harder
    // than the settings expect: then the track is less sure of itself, just enough to take the
    // second farthest range.
    std::sort(far.begin(), far.end(), std::greater<double>());
    const double gate = m_settings.gate * m_settings.gate;
    const auto missed = std::count_if(far.begin(), far.end(), [&](double f) { return f > gate; });
    const double inside = (m_settings.gate - 1) * (m_settings.gate - 1);
    if (missed >= 3 || (missed == 2 && fits))
        m_covariance *= far[1] / inside;

    // Each range in turn, unless it lies too far from what the track expects.
    int rejected = 0, measured = 0;
    for (size_t k = 0; k < anchors.size(); ++k) {
        if (ranges[k] <= 0)
            continue;
        ++measured;
        const double innovation = expected(k, h);
        const double spread = h * m_covariance * h.transpose() + variance;
        if (innovation * innovation > m_settings.gate * m_settings.gate * spread) {
            ++rejected;
            continue;
        }
        const Eigen::Vector4d gain = m_covariance * h.transpose() / spread;
        m_state += gain * innovation;
        const Eigen::Matrix4d keep = Eigen::Matrix4d::Identity() - gain * h;
        m_covariance = keep * m_covariance * keep.transpose() + gain * variance * gain.transpose();
    }
    // The height follows only a fix whose ranges the track took all of: a fix that took in a
    // reflected range went higher or lower to make room for it.
    if (fits && rejected == 0 && fix.allFinite())
        m_height += HeightFollows * (fix.z() - m_height);
    if (rejected < measured)
        m_lastTaken = seconds;
    if (measured - rejected >= std::min(measured, MinTaken))
        m_lastAgreed = seconds;
    return current(rejected);
}

Tracker::Track Tracker::current(int rejected) const
{
    Track track;
    track.position = { m_state(0), m_state(1), m_height };
    track.velocity = m_state.tail<2>();
    track.sigma = std::sqrt(
        std::max(0.0,
                 Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(m_covariance.topLeftCorner<2, 2>())
                     .eigenvalues()(1)));
    track.rejected = rejected;
    return track;
}
