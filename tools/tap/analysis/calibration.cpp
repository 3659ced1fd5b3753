#include "calibration.h"

#include "trilateration.h"

#include <Eigen/Eigenvalues>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace calibration {

namespace {

// More frames than this add little but time: the rest are thinned out evenly over the area.
constexpr int MaxFrames = 2400;
constexpr double FirstCellCm = 10;
constexpr int MinFrames = 50;
// A tag that spread less than this either way cannot tell one anchor's place from another's.
constexpr double MinSpreadCm = 30;
constexpr double MisplacedCm = 10;
constexpr double MisplacedSigmas = 3;
// Above this, an anchor's offset and its place move together in the fit: the capture cannot
// tell one from the other.
constexpr double InseparableCorrelation = 0.95;

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

// Every unknown besides the tag's positions, named: one place says which element of a vector
// is which. The full set, in the order of the Jacobian's columns, is each anchor's x and y,
// each anchor's range offset, each anchor's height, then each tag's height. The fit moves only
// some of them: anchor 0 stays at the origin and anchor 1 on +x, since ranges fix only the
// layout's shape; heights move only when asked, and anchor 0's never, as the ranges cannot
// tell a lift of everything.
class Unknowns
{
public:
    Unknowns(int tags, bool freeHeights)
        : m_tags(tags)
    {
        m_free = { x(1), x(2), y(2), x(3), y(3) };
        for (int k = 0; k < AnchorCount; ++k)
            m_free.push_back(offset(k));
        for (int t = 0; t < tags; ++t)
            m_free.push_back(tagHeight(t));
        if (freeHeights) {
            for (int k = 1; k < AnchorCount; ++k)
                m_free.push_back(z(k));
        }
    }

    static int x(int anchor) { return 2 * anchor; }
    static int y(int anchor) { return 2 * anchor + 1; }
    static int offset(int anchor) { return 2 * AnchorCount + anchor; }
    static int z(int anchor) { return 3 * AnchorCount + anchor; }
    static int tagHeight(int tag) { return 4 * AnchorCount + tag; }
    static bool isHeight(int column) { return column >= z(0) && column < tagHeight(0); }
    int count() const { return tagHeight(m_tags); }
    int tags() const { return m_tags; }

    // The unknowns the fit moves, as indices into the full set.
    const std::vector<int> &free() const { return m_free; }

private:
    int m_tags;
    std::vector<int> m_free;
};

struct Layout
{
    tools::Anchors anchors;
    std::array<double, AnchorCount> offsets = {};
    std::vector<double> tagHeights;

    Vector full(const Unknowns &u) const
    {
        Vector v(u.count());
        for (int k = 0; k < AnchorCount; ++k) {
            v(u.x(k)) = anchors[size_t(k)].x();
            v(u.y(k)) = anchors[size_t(k)].y();
            v(u.offset(k)) = offsets[size_t(k)];
            v(u.z(k)) = anchors[size_t(k)].z();
        }
        for (int t = 0; t < u.tags(); ++t)
            v(u.tagHeight(t)) = tagHeights[size_t(t)];
        return v;
    }

    static Layout of(const Unknowns &u, const Vector &v)
    {
        Layout l;
        for (int k = 0; k < AnchorCount; ++k) {
            l.anchors[size_t(k)] = { v(u.x(k)), v(u.y(k)), v(u.z(k)) };
            l.offsets[size_t(k)] = v(u.offset(k));
        }
        for (int t = 0; t < u.tags(); ++t)
            l.tagHeights.push_back(v(u.tagHeight(t)));
        return l;
    }
};

// The anchors in a frame of their own, anchor 0 at the origin and anchor 1 on +x. Each tag is
// taken to stay at one height, solved with the rest: with the anchors nearly level, a height
// free in every frame would let the layout's scale drift with the noise.
class Model
{
public:
    Model(const QList<Observation> &frames, const Layout &start, const Unknowns &unknowns)
        : m_frames(frames)
        , m_unknowns(unknowns)
        , m_start(start.full(unknowns))
    { }

    const Unknowns &unknowns() const { return m_unknowns; }
    int parameters() const { return int(m_unknowns.free().size()); }
    int values() const { return AnchorCount * int(m_frames.size()); }

    // The layout with the fit's parameters `p` in place; the rest stay where they started.
    Layout layout(const Vector &p) const
    {
        Vector v = m_start;
        for (int i = 0; i < parameters(); ++i)
            v(m_unknowns.free()[size_t(i)]) = p(i);
        return Layout::of(m_unknowns, v);
    }

    Vector parametersOf(const Layout &l) const
    {
        const Vector v = l.full(m_unknowns);
        Vector p(parameters());
        for (int i = 0; i < parameters(); ++i)
            p(i) = v(m_unknowns.free()[size_t(i)]);
        return p;
    }

    // Each frame's four misfits once its tag's x and y are solved for this layout; with
    // `jacobian`, their derivatives by every unknown of the full set. A frame's own position
    // moves with the layout, so its part of each derivative is projected out.
    void evaluate(const Layout &l, Vector &residuals, Matrix *jacobian) const
    {
        const Unknowns &u = m_unknowns;
        residuals.resize(values());
        if (jacobian)
            jacobian->setZero(values(), u.count());
        for (int i = 0; i < m_frames.size(); ++i) {
            const Observation &o = m_frames[i];
            tools::Ranges ranges;
            for (size_t k = 0; k < size_t(AnchorCount); ++k)
                ranges[k] = o.ranges[k] - l.offsets[k];
            // Each solve starts where the tap first put the tag, never where a trial layout
            // left it: a far trial can leave it on the wrong side of an anchor.
            const Eigen::Vector3d tag
                = tools::trilaterateAtHeight(l.anchors, ranges,
                                             { o.fit[0], o.fit[1], l.tagHeights[size_t(o.tag)] })
                      .position;
            Eigen::Matrix<double, 4, 2> towards;
            Matrix byLayout = Matrix::Zero(AnchorCount, u.count());
            for (int k = 0; k < AnchorCount; ++k) {
                const Eigen::Vector3d d = tag - l.anchors[size_t(k)];
                const double distance = d.norm();
                residuals(AnchorCount * i + k) = distance - ranges[size_t(k)];
                const Eigen::Vector3d unit
                    = distance > 0 ? Eigen::Vector3d(d / distance) : Eigen::Vector3d::Zero();
                towards.row(k) = unit.head<2>().transpose();
                byLayout(k, u.x(k)) = -unit.x();
                byLayout(k, u.y(k)) = -unit.y();
                byLayout(k, u.offset(k)) = 1;
                byLayout(k, u.z(k)) = -unit.z();
                byLayout(k, u.tagHeight(o.tag)) = unit.z();
            }
            if (!jacobian)
                continue;
            const Eigen::Matrix2d normal = towards.transpose() * towards;
            const Eigen::Matrix4d projection
                = Eigen::Matrix4d::Identity() - towards * normal.ldlt().solve(towards.transpose());
            jacobian->middleRows<AnchorCount>(AnchorCount * i) = projection * byLayout;
        }
    }

private:
    const QList<Observation> &m_frames;
    Unknowns m_unknowns;
    Vector m_start;
};

struct Functor : Eigen::DenseFunctor<double>
{
    explicit Functor(const Model &model)
        : Eigen::DenseFunctor<double>(model.parameters(), model.values())
        , model(model)
    { }

    int operator()(const InputType &p, ValueType &residuals) const
    {
        model.evaluate(model.layout(p), residuals, nullptr);
        return 0;
    }

    int df(const InputType &p, JacobianType &jacobian) const
    {
        Vector residuals;
        Matrix full;
        model.evaluate(model.layout(p), residuals, &full);
        jacobian.resize(full.rows(), model.parameters());
        for (int c = 0; c < model.parameters(); ++c)
            jacobian.col(c) = full.col(model.unknowns().free()[size_t(c)]);
        return 0;
    }

    const Model &model;
};

// One frame per square of the area the tag visited, so that a tag that lingers somewhere
// does not outweigh the rest; the squares grow until few enough frames are left.
QList<Observation> spreadOut(const QList<Observation> &observations)
{
    if (observations.size() <= MaxFrames)
        return observations;
    for (double cell = FirstCellCm;; cell *= 2) {
        QHash<QPair<int, int>, int> taken;
        QList<Observation> kept;
        for (const Observation &o : observations) {
            const QPair<int, int> square(int(std::floor(o.fit[0] / cell)),
                                         int(std::floor(o.fit[1] / cell)));
            if (!taken.contains(square)) {
                taken.insert(square, 1);
                kept << o;
            }
        }
        if (kept.size() <= MaxFrames)
            return kept;
    }
}

struct Rigid
{
    Eigen::Matrix2d rotation = Eigen::Matrix2d::Identity();
    Eigen::Vector2d translation = Eigen::Vector2d::Zero();
    Eigen::Vector2d apply(const Eigen::Vector2d &p) const { return rotation * p + translation; }
};

// The rotation and translation, never a scale, that best lay `from` onto `to` over `which`.
Rigid fitRigid(const std::array<Eigen::Vector2d, AnchorCount> &from,
               const std::array<Eigen::Vector2d, AnchorCount> &to, const std::vector<int> &which)
{
    Eigen::Vector2d a = Eigen::Vector2d::Zero(), b = Eigen::Vector2d::Zero();
    for (int k : which) {
        a += from[size_t(k)] / double(which.size());
        b += to[size_t(k)] / double(which.size());
    }
    double sine = 0, cosine = 0;
    for (int k : which) {
        const Eigen::Vector2d p = from[size_t(k)] - a, q = to[size_t(k)] - b;
        cosine += p.dot(q);
        sine += p.x() * q.y() - p.y() * q.x();
    }
    Rigid rigid;
    rigid.rotation = Eigen::Rotation2Dd(std::atan2(sine, cosine)).toRotationMatrix();
    rigid.translation = b - rigid.rotation * a;
    return rigid;
}

struct Alignment
{
    Rigid rigid;
    bool mirrored = false;
    bool pinned = false;
    std::array<double, AnchorCount> distance = {};
};

// Lays the estimate onto the configured layout so that a misplaced anchor does not drag the
// others: every set of three anchors is tried, and all four, in both handednesses. The
// estimate is pinned when at least three anchors agree within their limits.
Alignment align(const std::array<Eigen::Vector2d, AnchorCount> &estimated,
                const std::array<Eigen::Vector2d, AnchorCount> &configured,
                const std::array<double, AnchorCount> &limit)
{
    const std::vector<std::vector<int>> sets
        = { { 0, 1, 2, 3 }, { 1, 2, 3 }, { 0, 2, 3 }, { 0, 1, 3 }, { 0, 1, 2 } };
    Alignment best;
    double bestScore = std::numeric_limits<double>::infinity();
    for (const bool mirrored : { false, true }) {
        std::array<Eigen::Vector2d, AnchorCount> from = estimated;
        if (mirrored) {
            for (Eigen::Vector2d &p : from)
                p.y() = -p.y();
        }
        for (const std::vector<int> &set : sets) {
            Alignment candidate;
            candidate.rigid = fitRigid(from, configured, set);
            candidate.mirrored = mirrored;
            candidate.pinned = true;
            double worst = 0;
            for (int k = 0; k < AnchorCount; ++k) {
                candidate.distance[size_t(k)]
                    = (candidate.rigid.apply(from[size_t(k)]) - configured[size_t(k)]).norm();
            }
            for (int k : set) {
                worst = std::max(worst, candidate.distance[size_t(k)] / limit[size_t(k)]);
                candidate.pinned
                    = candidate.pinned && candidate.distance[size_t(k)] <= limit[size_t(k)];
            }
            // All four agreeing beats any three; among the rest, the closest fit wins.
            const double score = worst - (set.size() == AnchorCount && candidate.pinned ? 1e9 : 0);
            if (score < bestScore) {
                bestScore = score;
                best = candidate;
            }
        }
    }
    return best;
}

// How far the tag's positions spread about their middle along their widest and narrowest
// direction; false, with `result.error`, when that cannot fix the layout.
bool spreadEnough(const QList<Observation> &observations, Result &result)
{
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    for (const Observation &o : observations)
        mean += Eigen::Vector2d(o.fit[0], o.fit[1]) / double(observations.size());
    Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
    for (const Observation &o : observations) {
        const Eigen::Vector2d d = Eigen::Vector2d(o.fit[0], o.fit[1]) - mean;
        scatter += d * d.transpose() / double(observations.size());
    }
    const Eigen::Vector2d spread = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(scatter)
                                       .eigenvalues()
                                       .cwiseMax(0)
                                       .cwiseSqrt();
    result.spreadMinor = spread(0);
    result.spreadMajor = spread(1);
    if (observations.size() >= MinFrames && result.spreadMinor >= MinSpreadCm)
        return true;
    result.error
        = QStringLiteral("the tag's positions spread only %1 by %2 cm (1 sigma) over %3 frames: it "
                         "barely moved or moved along a line, which cannot fix where the anchors "
                         "stand. Carry the tag about the whole area between the anchors, in both "
                         "directions, and record again.")
              .arg(result.spreadMajor, 0, 'f', 0)
              .arg(result.spreadMinor, 0, 'f', 0)
              .arg(observations.size());
    return false;
}

// The configured layout moved into the model's frame (anchor 0 at the origin, anchor 1 on +x),
// and the frames with it.
struct ModelFrame
{
    Eigen::Vector2d origin;
    Eigen::Matrix2d toModel;

    explicit ModelFrame(const tools::Anchors &told)
        : origin(told[0].head<2>())
        , toModel(
              Eigen::Rotation2Dd(-std::atan2(told[1].y() - origin.y(), told[1].x() - origin.x()))
                  .toRotationMatrix())
    { }

    Eigen::Vector2d operator()(const Eigen::Vector2d &p) const { return toModel * (p - origin); }
};

// Moves the layout until the ranges fit it best; false when the fit did not converge.
bool fit(const Model &model, int evaluations, Vector &p, QString *why)
{
    Functor functor(model);
    Eigen::LevenbergMarquardt<Functor> lm(functor);
    lm.setMaxfev(evaluations);
    const Eigen::LevenbergMarquardtSpace::Status status = lm.minimize(p);
    if (!p.allFinite()) {
        *why = QStringLiteral("the fit of the anchors diverged");
        return false;
    }
    switch (status) {
    case Eigen::LevenbergMarquardtSpace::TooManyFunctionEvaluation:
        *why = QStringLiteral("the fit of the anchors did not converge in %1 steps")
                   .arg(evaluations);
        return false;
    case Eigen::LevenbergMarquardtSpace::ImproperInputParameters:
        *why = QStringLiteral("the fit of the anchors could not start");
        return false;
    default:
        return true;
    }
}

// The covariance of the full set of unknowns, in a frame that no anchor defines: the inverse
// over what the ranges fix, leaving out the moves of the whole layout that they cannot see.
// Fixed anchor heights drop out.
Matrix covarianceOf(const Model &model, const Layout &layout, bool freeHeights, Vector &residuals)
{
    const Unknowns &u = model.unknowns();
    Matrix full;
    model.evaluate(layout, residuals, &full);
    std::vector<int> kept;
    for (int c = 0; c < u.count(); ++c) {
        if (freeHeights || !Unknowns::isHeight(c))
            kept.push_back(c);
    }
    const int columns = int(kept.size());
    Matrix reduced(full.rows(), columns);
    for (int c = 0; c < columns; ++c)
        reduced.col(c) = full.col(kept[size_t(c)]);
    Eigen::SelfAdjointEigenSolver<Matrix> eigen(reduced.transpose() * reduced);
    const Vector values = eigen.eigenvalues();
    Vector inverse = Vector::Zero(columns);
    for (int i = 0; i < columns; ++i)
        inverse(i) = values(i) > 1e-9 * values(columns - 1) ? 1 / values(i) : 0;
    const double freedom = std::max(1, model.values() / 2 - model.parameters());
    const double variance = residuals.squaredNorm() / freedom;
    const Matrix reducedCovariance
        = variance * eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
    Matrix covariance = Matrix::Zero(u.count(), u.count());
    for (int a = 0; a < columns; ++a) {
        for (int b = 0; b < columns; ++b)
            covariance(kept[size_t(a)], kept[size_t(b)]) = reducedCovariance(a, b);
    }
    return covariance;
}

// Each anchor's estimate with its uncertainty, laid onto the configured layout, and whether it
// stands where it was configured.
void judge(const Layout &layout, const Matrix &covariance, const tools::Anchors &told,
           bool freeHeights, Result &result)
{
    std::array<Eigen::Vector2d, AnchorCount> estimated, configured;
    std::array<double, AnchorCount> limit;
    for (int k = 0; k < AnchorCount; ++k) {
        AnchorEstimate &a = result.anchors[size_t(k)];
        const auto sd = [&](int c) { return std::sqrt(std::max(0.0, covariance(c, c))); };
        a.sigma = { sd(Unknowns::x(k)), sd(Unknowns::y(k)), freeHeights ? sd(Unknowns::z(k)) : 0 };
        a.offset = layout.offsets[size_t(k)];
        a.offsetSigma = sd(Unknowns::offset(k));
        for (int c : { Unknowns::x(k), Unknowns::y(k) }) {
            const double scale = sd(c) * a.offsetSigma;
            if (scale > 0
                && std::abs(covariance(c, Unknowns::offset(k))) / scale > InseparableCorrelation)
                a.separable = false;
        }
        estimated[size_t(k)] = layout.anchors[size_t(k)].head<2>();
        configured[size_t(k)] = told[size_t(k)].head<2>();
        limit[size_t(k)] = std::max(
            MisplacedCm,
            MisplacedSigmas * Eigen::Vector3d(a.sigma[0], a.sigma[1], a.sigma[2]).norm());
    }

    const Alignment alignment = align(estimated, configured, limit);
    result.pinned = alignment.pinned;
    for (int k = 0; k < AnchorCount; ++k) {
        AnchorEstimate &a = result.anchors[size_t(k)];
        Eigen::Vector2d at = estimated[size_t(k)];
        if (alignment.mirrored)
            at.y() = -at.y();
        if (alignment.pinned)
            at = alignment.rigid.apply(at);
        a.estimated = { at.x(), at.y(), layout.anchors[size_t(k)].z() };
        const double difference
            = Eigen::Vector3d(a.estimated[0] - a.configured[0], a.estimated[1] - a.configured[1],
                              a.estimated[2] - a.configured[2])
                  .norm();
        a.misplaced = alignment.pinned && a.separable && difference > limit[size_t(k)];
    }
}

} // namespace

Result calibrate(const QList<Observation> &observations,
                 const std::array<std::pair<int, std::array<double, 3>>, AnchorCount> &configured,
                 const Options &options)
{
    Result result;
    result.framesRead = int(observations.size());
    if (!spreadEnough(observations, result))
        return result;

    // The configured layout in the model's own frame is the first guess, and so are the
    // tag's positions as the tap fitted them.
    tools::Anchors told;
    for (size_t k = 0; k < size_t(AnchorCount); ++k) {
        told[k] = { configured[k].second[0], configured[k].second[1], configured[k].second[2] };
        result.anchors[k].id = configured[k].first;
        result.anchors[k].configured = configured[k].second;
    }
    const ModelFrame frame(told);
    QList<Observation> used = spreadOut(observations);
    for (Observation &o : used) {
        const Eigen::Vector2d p = frame(Eigen::Vector2d(o.fit[0], o.fit[1]));
        o.fit = { p.x(), p.y(), o.fit[2] };
    }
    result.framesUsed = int(used.size());
    int tags = 0;
    for (const Observation &o : used)
        tags = std::max(tags, o.tag + 1);

    Layout start;
    for (size_t k = 0; k < size_t(AnchorCount); ++k)
        start.anchors[k] << frame(told[k].head<2>()), told[k].z();
    // Each tag starts below the anchors, where it is: its fits from a wrong layout may put it
    // above them, on the mirror image.
    start.tagHeights.assign(size_t(tags), tools::startBelow(told).z());
    const Model model(used, start, Unknowns(tags, options.freeHeights));
    Vector p = model.parametersOf(start);
    if (!fit(model, options.maxEvaluations, p, &result.error)) {
        result.error += QStringLiteral(
            ": the ranges do not agree with any one layout. Check that every anchor's "
            "identifier is where it was typed, and record again.");
        return result;
    }

    const Layout layout = model.layout(p);
    Vector residuals;
    const Matrix covariance = covarianceOf(model, layout, options.freeHeights, residuals);
    result.tagHeights = QList<double>(layout.tagHeights.begin(), layout.tagHeights.end());
    result.rms = std::sqrt(residuals.squaredNorm() / double(residuals.size()));
    judge(layout, covariance, told, options.freeHeights, result);
    return result;
}

} // namespace calibration
