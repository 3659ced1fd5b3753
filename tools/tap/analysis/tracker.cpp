#include "tracker.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace {

// How fast the tag may go when a track starts, and how far off its fix may be at least.
constexpr double StartSpeedCm = 150;
constexpr double StartSigmaCm = 30;
// How far off a fix's height may be when the track starts from it with no height told.
constexpr double StartHeightSigmaCm = 50;
// How far a carried tag's height wanders in a second.
constexpr double HeightDriftCm = 3;
// A tag speeds up or turns at most this many times the settings' spread of its acceleration.
constexpr double HardestAccels = 5;
// From anchors on one plane the height keeps at least this far to the tag's side of it: on the
// plane the ranges do not change with the height.
constexpr double MinSideCm = 10;
// Beyond this dilution of precision the tag is far outside the anchors: there two ranges that
// read long together move a fix along the bearing by metres.
constexpr double FarGdop = 4;
// Fewer ranges than this also fit a wrong place.
constexpr int MinTaken = 3;

} // namespace

void Tracker::start(double seconds, const tools::Fix &fix)
{
    // After a gap in the reports the tag is where it was, higher or lower: its height is better
    // known than from the first fix after it.
    double height = m_state(2), heightVariance = m_covariance(2, 2);
    if (!m_started) {
        height = fix.position.z();
        heightVariance = StartHeightSigmaCm * StartHeightSigmaCm;
    }
    const double sigma = std::max(StartSigmaCm, fix.gdop * m_settings.rangeSigma);
    m_started = true;
    m_state << fix.position.x(), fix.position.y(), height, 0, 0;
    m_covariance = State(sigma * sigma, sigma * sigma, heightVariance, StartSpeedCm * StartSpeedCm,
                         StartSpeedCm * StartSpeedCm)
                       .asDiagonal();
    m_seconds = seconds;
    m_lastTaken = m_lastAgreed = seconds;
    m_agreedSigma = sigma;
    m_widened = 0;
}

double Tracker::reach(double seconds) const
{
    const double lost = seconds - m_lastAgreed;
    return HardestAccels * m_settings.accel * lost * lost / 2;
}

Tracker::Track Tracker::update(double seconds, const tools::Anchors &anchors,
                               const tools::Ranges &ranges, const tools::Fix &fix, bool fits,
                               double side)
{
    // A fix that does not fit its own ranges is no better a place to start from; nor is one
    // further from the track than the tag could have gone since the track last agreed with a
    // frame: far out, ranges a reflection lengthens for a second move fixes by metres, and the
    // track holds its course through them.
    const double since = fits ? std::min(m_lastTaken, m_lastAgreed) : m_lastTaken;
    // Far out, the fix is where the tag may be only near where the track could have gone.
    const bool farOut = fix.gdop > FarGdop;
    const auto believable = [&] {
        const Eigen::Vector2d ahead = m_state.head<2>() + m_state.tail<2>() * (seconds - m_seconds);
        return !farOut
            || (fix.position.head<2>() - ahead).norm() <= 3 * m_agreedSigma + reach(seconds);
    };
    // A frame without any range measured has only the kit's own fix, which starts nothing.
    const bool anyRange
        = std::any_of(ranges.cbegin(), ranges.cend(), [](double range) { return range > 0; });
    if (anyRange && (!m_started || (seconds - since > m_settings.recoverAfter && believable()))) {
        if (fix.position.allFinite())
            start(seconds, fix);
        else if (!m_started)
            return current(0);
    }

    // Prediction: constant velocity over the ground with white acceleration; the height a
    // random walk.
    const double dt = std::max(0.0, seconds - m_seconds);
    m_seconds = seconds;
    Covariance move = Covariance::Identity();
    move(0, 3) = move(1, 4) = dt;
    const double q = m_settings.accel * m_settings.accel;
    Covariance noise = Covariance::Zero();
    for (int axis = 0; axis < 2; ++axis) {
        noise(axis, axis) = q * std::pow(dt, 4) / 4;
        noise(axis, axis + 3) = noise(axis + 3, axis) = q * std::pow(dt, 3) / 2;
        noise(axis + 3, axis + 3) = q * dt * dt;
    }
    noise(2, 2) = HeightDriftCm * HeightDriftCm * dt;
    m_state = move * m_state;
    m_covariance = move * m_covariance * move.transpose() + noise;

    const double variance = m_settings.rangeSigma * m_settings.rangeSigma;
    using Row = Eigen::Matrix<double, 1, 5>;
    // The range to anchor k less the distance the track expects, and how that moves with x, y
    // and the height.
    const auto expected = [&](size_t k, Row &slope) {
        const Eigen::Vector3d d = m_state.head<3>() - anchors[k];
        const double distance = std::max(d.norm(), 1.0);
        slope << d.transpose() / distance, 0, 0;
        return ranges[k] - distance;
    };
    std::array<double, 4> far = {};
    Row h;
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
    if (missed >= 3 || (missed == 2 && fits && believable())) {
        // Far out no harder than a walker can: since the track last agreed with a frame, no
        // further than that acceleration takes it. There two ranges a reflection lengthens move
        // a fix by metres along the bearing, which no tag can do in a tenth of a second.
        const double spread = m_covariance.topLeftCorner<2, 2>().trace() / 2;
        const double left = std::max(0.0, std::pow(reach(seconds), 2) - m_widened);
        const double grow = std::min(far[1] / inside, farOut ? 1 + left / spread : far[1]);
        m_widened += spread * (grow - 1);
        m_covariance *= grow;
    }

    // Each range in turn, unless it lies too far from what the track expects.
    int rejected = 0, measured = 0;
    for (size_t k = 0; k < anchors.size(); ++k) {
        if (ranges[k] <= 0)
            continue;
        ++measured;
        const double innovation = expected(k, h);
        const double spread = h * m_covariance * h.transpose() + variance;
        if (innovation * innovation > gate * spread) {
            ++rejected;
            continue;
        }
        const State gain = m_covariance * h.transpose() / spread;
        m_state += gain * innovation;
        const Covariance keep = Covariance::Identity() - gain * h;
        m_covariance = keep * m_covariance * keep.transpose() + gain * variance * gain.transpose();
    }
    if (side != 0) {
        const Eigen::Vector3d plane = tools::anchorPlane(anchors);
        const double onPlane = plane(0) + plane(1) * m_state(0) + plane(2) * m_state(1);
        if (side * (m_state(2) - onPlane) < MinSideCm)
            m_state(2) = onPlane + side * MinSideCm;
    }
    if (rejected < measured)
        m_lastTaken = seconds;
    const Track track = current(rejected);
    if (measured - rejected >= std::min(measured, MinTaken)) {
        m_lastAgreed = seconds;
        m_agreedSigma = track.sigma;
        m_widened = 0;
    }
    return track;
}

Tracker::Track Tracker::current(int rejected) const
{
    Track track;
    track.position = m_state.head<3>();
    track.velocity = m_state.tail<2>();
    track.sigma = std::sqrt(
        std::max(0.0,
                 Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(m_covariance.topLeftCorner<2, 2>())
                     .eigenvalues()(1)));
    track.rejected = rejected;
    return track;
}
