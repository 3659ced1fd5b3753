#include "calibration.h"

#include "statistics.h"
#include "trilateration.h"

#include <Eigen/Eigenvalues>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace calibration {

namespace {

// More frames than this add little but time: the rest are thinned out evenly over the area.
constexpr int MaxFrames = 800;
constexpr double FirstCellCm = 10;
constexpr int MinFrames = 50;
// A tag that spread less than this either way cannot tell one anchor's place from another's.
constexpr double MinSpreadCm = 30;
// Real ranges misfit a well typed layout by a few tens of cm at most in most frames.
constexpr double LayoutMisfitCm = 50;
// Real ranges err alike within about this distance (reflections, people in the way): the
// frames in one square of it count together as one measurement, not as many.
constexpr double AlikeWithinCm = 50;
// How much the offsets of one kit's anchors differ (antenna delays of like modules): a few cm
// about their common part.
constexpr double OffsetSpreadCm = 5;
// Kits' ranges read within a few per cent of the distance.
constexpr double ScaleSigma = 0.02;
// Antenna delays leave the offsets' common part within a few tens of cm.
constexpr double CommonSigmaCm = 30;
// A scale told worse than this turns the far positions, and a common offset told worse than this
// shifts the near ones, more than leaving it out does: they are held instead.
constexpr double MaxScaleSigma = 0.005;
constexpr double MaxCommonSigmaCm = 5;
constexpr double HeldMeanCm = 0.1;
// Tags' antenna delays differ like the anchors' do; this only keeps a tag with no usable frames
// from leaving its offset undetermined.
constexpr double TagOffsetSigmaCm = 50;
// A tag is carried at a steady height, roughly known once tried: a height the ranges cannot tell
// stays within this of it, and the offsets' uncertainty counts that.
constexpr double HeightPriorCm = 50;
// Ranges further than this many sigmas from the fit count linearly, not squared.
constexpr double HuberLimit = 1.5;
// A frame's place where no range misfits by this much is taken without looking elsewhere.
constexpr double FittedCm = 10;
// How much further than its shortest range a frame may place the tag from that range's anchor.
constexpr double ReachMarginCm = 50;
constexpr int ReweightingRounds = 3;
// From a fit already weighted, fewer rounds settle it.
constexpr int WarmRounds = 2;
// Chi-square for two and three degrees of freedom at 1 - 0.001 / 4: a move of any one of the
// four anchors that improves the fit by more than this is not chance, at 99.9 %.
constexpr double Evidence2d = 16.59;
constexpr double Evidence3d = 19.25;
constexpr int MaxMisplaced = 2;
// A correction that fits the stretches it was fitted without better by less than one range at
// 1 sigma does no better than chance there.
constexpr double MinHeldOutGain = 1;
// Real ranges err alike over whole stretches of a walk, which the threshold counts as chance
// only in part: two anchors whose moves explain them within this share of each other are
// told apart no better.
constexpr double AlikeShare = 0.7;
constexpr int JackknifeBlocks = 4;
// An anchor placed no better than this many typed-layout sigmas is not pinned by the recording.
constexpr double LooseSigmas = 3;
// Above this, an anchor's offset and its place move together in the fit.
constexpr double InseparableCorrelation = 0.95;
// A tag height told worse than this is not told.
constexpr double MaxHeightSigmaCm = 10;
constexpr double Radius95 = 2.4477; // sqrt of chi-square at 95 % for two degrees of freedom

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;
// One value per range of every frame.
using PerRange = std::vector<std::array<double, AnchorCount>>;

int measured(const Observation &o)
{
    return int(std::count_if(o.ranges.begin(), o.ranges.end(), [](double r) { return r > 0; }));
}

// The square of side `cell` cm that the tag's fit lies in, apart for each tag.
std::array<int, 3> squareOf(const Observation &o, double cell)
{
    return { o.tag, int(std::floor(o.fit[0] / cell)), int(std::floor(o.fit[1] / cell)) };
}

// Every unknown besides the tag's positions, named: one place says which element of a vector
// is which. Each anchor's x, y, z and range offset, the offsets' common part, the ranges'
// scale, each tag's height, then each tag's range offset over the first tag's. Anchor heights
// move only when asked.
class Unknowns
{
public:
    Unknowns(int tags, bool freeHeights)
        : m_tags(tags)
    {
        for (int c = 0; c < count(); ++c) {
            // The first tag's offset is the anchors' own.
            if (c != tagOffset(0) && (freeHeights || c >= commonOffset() || c % 4 != 2))
                m_free.push_back(c);
        }
    }

    static int x(int anchor) { return 4 * anchor; }
    static int y(int anchor) { return 4 * anchor + 1; }
    static int z(int anchor) { return 4 * anchor + 2; }
    static int offset(int anchor) { return 4 * anchor + 3; }
    static int commonOffset() { return 4 * AnchorCount; }
    static int scale() { return 4 * AnchorCount + 1; }
    static int tagHeight(int tag) { return 4 * AnchorCount + 2 + tag; }
    int tagOffset(int tag) const { return tagHeight(m_tags) + tag; }
    int count() const { return tagOffset(m_tags); }
    int tags() const { return m_tags; }
    const std::vector<int> &free() const { return m_free; }

    // Unknown `column` stays where it is from now on, or moves again.
    void hold(int column)
    {
        m_free.erase(std::remove(m_free.begin(), m_free.end(), column), m_free.end());
    }
    void release(int column)
    {
        if (std::find(m_free.begin(), m_free.end(), column) == m_free.end())
            m_free.insert(std::upper_bound(m_free.begin(), m_free.end(), column), column);
    }

private:
    int m_tags;
    std::vector<int> m_free;
};

// The ranges to a tag at `at` from the layout in `v`, as the kit would measure them.
struct Layout
{
    const Vector &v;
    const Unknowns &u;
    Eigen::Vector3d anchor(int k) const
    {
        return { v(Unknowns::x(k)), v(Unknowns::y(k)), v(Unknowns::z(k)) };
    }
    // What every range from anchor `k` to tag `tag` reads beyond the distance times the scale.
    double offset(int k, int tag) const { return v(Unknowns::offset(k)) + v(u.tagOffset(tag)); }
    double scale() const { return v(Unknowns::scale()); }
};

// The tag's x and y for one frame at height `height`: Gauss-Newton with the ranges' weights from
// where the tap's own fit put the tag and, when a range misfits there, also from a linear guess
// from the range differences, keeping the better. Never starts from a trial layout's last
// answer, which can lie on the wrong side of an anchor.
Eigen::Vector2d locate(const Layout &l, const Observation &o, double height,
                       std::array<double, AnchorCount> weight)
{
    // A frame left out of a fit is still placed, its ranges alike.
    if (std::all_of(weight.begin(), weight.end(), [](double w) { return w <= 0; })) {
        for (int k = 0; k < AnchorCount; ++k)
            weight[size_t(k)] = o.ranges[size_t(k)] > 0 ? 1 : 0;
    }
    std::array<double, AnchorCount> flat = {};
    int first = -1;
    // The tag is no further from any anchor than its range: ranges that disagree with each
    // other (a reflection among three) would otherwise place it kilometres away.
    int nearest = -1;
    double reach = 0;
    Eigen::Matrix<double, AnchorCount, 2> a;
    Eigen::Matrix<double, AnchorCount, 1> b;
    a.setZero();
    b.setZero();
    for (int k = 0; k < AnchorCount; ++k) {
        if (o.ranges[size_t(k)] <= 0)
            continue;
        const Eigen::Vector3d at = l.anchor(k);
        const double range = (o.ranges[size_t(k)] - l.offset(k, o.tag)) / l.scale();
        flat[size_t(k)] = range * range - std::pow(height - at.z(), 2);
        if (nearest < 0 || range < reach) {
            nearest = k;
            reach = std::max(0.0, range);
        }
        if (first < 0) {
            first = k;
            continue;
        }
        const Eigen::Vector3d ref = l.anchor(first);
        a.row(k) = 2 * (at - ref).head<2>().transpose();
        b(k) = flat[size_t(first)] - flat[size_t(k)] + at.head<2>().squaredNorm()
            - ref.head<2>().squaredNorm();
    }
    const Eigen::Vector2d centre
        = nearest < 0 ? Eigen::Vector2d::Zero() : Eigen::Vector2d(l.anchor(nearest).head<2>());
    const auto within = [&](Eigen::Vector2d &p) {
        const Eigen::Vector2d out = p - centre;
        if (!p.allFinite())
            p = centre;
        else if (out.norm() > reach + ReachMarginCm)
            p = centre + out * (reach + ReachMarginCm) / out.norm();
    };
    // From where the ranges meet, and from where the tap's own fit put the tag: either may lie in
    // a local minimum (a frame far out, anchors that line up), so the better is kept.
    // How well a place fits: the weighted cost, and the worst range's misfit in cm.
    const auto refine = [&](Eigen::Vector2d p, double &cost, double &worst) {
        within(p);
        for (int i = 0; i < 8; ++i) {
            Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
            Eigen::Vector2d gradient = Eigen::Vector2d::Zero();
            for (int k = 0; k < AnchorCount; ++k) {
                if (weight[size_t(k)] <= 0)
                    continue;
                const Eigen::Vector3d d = Eigen::Vector3d(p.x(), p.y(), height) - l.anchor(k);
                const double distance = std::max(d.norm(), 1e-6);
                const Eigen::Vector2d row = l.scale() * d.head<2>() / distance;
                const double e = l.scale() * distance + l.offset(k, o.tag) - o.ranges[size_t(k)];
                const double w = weight[size_t(k)] * weight[size_t(k)];
                normal += w * row * row.transpose();
                gradient += w * row * e;
            }
            const Eigen::Vector2d step = -normal.ldlt().solve(gradient);
            if (!step.allFinite())
                break;
            p += step;
            within(p);
            if (step.norm() < 1e-3)
                break;
        }
        cost = worst = 0;
        for (int k = 0; k < AnchorCount; ++k) {
            if (weight[size_t(k)] <= 0)
                continue;
            const double e
                = l.scale() * (Eigen::Vector3d(p.x(), p.y(), height) - l.anchor(k)).norm()
                + l.offset(k, o.tag) - o.ranges[size_t(k)];
            cost += std::pow(weight[size_t(k)] * e, 2);
            worst = std::max(worst, std::abs(e));
        }
        return p;
    };
    double fitCost = 0, meetCost = 0, worst = 0;
    const Eigen::Vector2d fitted = Eigen::Vector2d(o.fit[0], o.fit[1]);
    const Eigen::Vector2d near
        = fitted.allFinite() ? refine(fitted, fitCost, worst) : Eigen::Vector2d::Zero();
    // Ranges that all fit there leave no other place to look for.
    if (fitted.allFinite() && worst < FittedCm)
        return near;
    const Eigen::Vector2d meet
        = refine((a.transpose() * a).ldlt().solve(a.transpose() * b), meetCost, worst);
    return fitted.allFinite() && fitCost <= meetCost ? near : meet;
}

// Where anchor `k` stands by its ranges alone: each frame placed by the other anchors, then the
// point whose distances to those places best match its ranges. A start for freeing it that is
// not where it was typed, which can lie in another valley of the misfit.
Eigen::Vector2d relocate(const QList<Observation> &frames, const Layout &l, int k)
{
    std::vector<Eigen::Vector2d> places;
    std::vector<double> reach;
    const Eigen::Vector3d anchor = l.anchor(k);
    for (const Observation &o : frames) {
        if (measured(o) < AnchorCount)
            continue;
        std::array<double, AnchorCount> others = { 1, 1, 1, 1 };
        others[size_t(k)] = 0;
        const double height = l.v(Unknowns::tagHeight(o.tag));
        const double range = (o.ranges[size_t(k)] - l.offset(k, o.tag)) / l.scale();
        const double flat = range * range - std::pow(height - anchor.z(), 2);
        if (flat <= 0)
            continue;
        places.push_back(locate(l, o, height, others));
        reach.push_back(flat);
    }
    // |p - a|^2 = d^2 is linear in a and |a|^2.
    Eigen::MatrixXd a(Eigen::Index(places.size()), 3);
    Eigen::VectorXd b(Eigen::Index(places.size()));
    for (size_t i = 0; i < places.size(); ++i) {
        a.row(Eigen::Index(i)) << 2 * places[i].x(), 2 * places[i].y(), -1;
        b(Eigen::Index(i)) = places[i].squaredNorm() - reach[i];
    }
    if (places.size() < 3)
        return anchor.head<2>();
    const Eigen::Vector3d solved = a.colPivHouseholderQr().solve(b);
    return solved.allFinite() ? Eigen::Vector2d(solved.head<2>())
                              : Eigen::Vector2d(anchor.head<2>());
}

// What the fit minimises: every range's misfit, weighted, and how far the layout strays from
// what was typed. `held` anchors are held near their typed place; the others are free.
class Model
{
public:
    Model(const QList<Observation> &frames, const Unknowns &unknowns, const tools::Anchors &told,
          double layoutSigma)
        : m_frames(frames)
        , m_unknowns(unknowns)
        , m_told(told)
        , m_layoutSigma(layoutSigma)
    { }

    const Unknowns &unknowns() const { return m_unknowns; }
    Unknowns &unknowns() { return m_unknowns; }
    int frames() const { return int(m_frames.size()); }
    int parameters() const { return int(m_unknowns.free().size()); }
    int values() const { return AnchorCount * frames() + priorRows(); }

    std::array<bool, AnchorCount> held = { true, true, true, true };
    // Each range's weight over its sigma; 0 for a range not measured.
    PerRange weights;
    // Where each tag's height was first settled: a height the ranges barely tell stays near it.
    QList<double> heights;
    // How closely the offsets' mean keeps to their common part.
    double meanSigma = 1e6;

    // The misfits of `v`, whitened, and with `jacobian` their derivatives by every unknown.
    // Each frame's own position moves with the layout, so its part of each derivative is
    // projected out. `errors` gets each range's misfit in cm.
    void evaluate(const Vector &v, Vector &residuals, Matrix *jacobian, PerRange *errors) const
    {
        const Unknowns &u = m_unknowns;
        const Layout l { v, u };
        residuals.setZero(values());
        if (jacobian)
            jacobian->setZero(values(), u.count());
        if (errors)
            errors->assign(size_t(frames()), {});
        Eigen::Matrix<double, AnchorCount, Eigen::Dynamic> byLayout(AnchorCount, u.count());
        for (int i = 0; i < frames(); ++i) {
            const Observation &o = m_frames[i];
            const std::array<double, AnchorCount> &w = weights[size_t(i)];
            const double height = v(u.tagHeight(o.tag));
            const Eigen::Vector2d p = locate(l, o, height, w);
            Eigen::Matrix<double, AnchorCount, 2> towards = Eigen::Matrix<double, 4, 2>::Zero();
            byLayout.setZero();
            for (int k = 0; k < AnchorCount; ++k) {
                if (o.ranges[size_t(k)] <= 0)
                    continue;
                const Eigen::Vector3d d = Eigen::Vector3d(p.x(), p.y(), height) - l.anchor(k);
                const double distance = d.norm();
                const double e = l.scale() * distance + l.offset(k, o.tag) - o.ranges[size_t(k)];
                if (errors)
                    (*errors)[size_t(i)][size_t(k)] = e;
                const double c = w[size_t(k)];
                residuals(AnchorCount * i + k) = c * e;
                const Eigen::Vector3d unit
                    = distance > 0 ? Eigen::Vector3d(d / distance) : Eigen::Vector3d::Zero();
                towards.row(k) = c * l.scale() * unit.head<2>().transpose();
                byLayout(k, u.x(k)) = -c * l.scale() * unit.x();
                byLayout(k, u.y(k)) = -c * l.scale() * unit.y();
                byLayout(k, u.z(k)) = -c * l.scale() * unit.z();
                byLayout(k, u.offset(k)) = c;
                byLayout(k, u.tagOffset(o.tag)) = c;
                byLayout(k, u.scale()) = c * distance;
                byLayout(k, u.tagHeight(o.tag)) = c * l.scale() * unit.z();
            }
            if (!jacobian)
                continue;
            const Eigen::Matrix2d normal = towards.transpose() * towards;
            const Eigen::Matrix4d projection
                = Eigen::Matrix4d::Identity() - towards * normal.ldlt().solve(towards.transpose());
            jacobian->middleRows<AnchorCount>(AnchorCount * i) = projection * byLayout;
        }
        priors(v, AnchorCount * frames(), residuals, jacobian);
    }

    // The misfit of the layout's place against what was typed: the prior's share of the cost.
    double priorCost(const Vector &v) const
    {
        Vector residuals = Vector::Zero(priorRows());
        priors(v, 0, residuals, nullptr);
        return residuals.squaredNorm();
    }

private:
    int priorRows() const { return 4 * AnchorCount + 2 * m_unknowns.tags() + 2; }

    // Held anchors near their typed place, offsets near their common part, scale near 1, the
    // other tags' offsets loosely near the first's: the rows from `row` on.
    void priors(const Vector &v, int row, Vector &residuals, Matrix *jacobian) const
    {
        const Unknowns &u = m_unknowns;
        const auto prior = [&](int column, double value, double sigma, int other = -1) {
            residuals(row) = (v(column) - value - (other >= 0 ? v(other) : 0)) / sigma;
            if (jacobian) {
                (*jacobian)(row, column) = 1 / sigma;
                if (other >= 0)
                    (*jacobian)(row, other) = -1 / sigma;
            }
            ++row;
        };
        for (int k = 0; k < AnchorCount; ++k) {
            for (int axis = 0; axis < 3; ++axis) {
                if (held[size_t(k)])
                    prior(4 * k + axis, m_told[size_t(k)](axis), m_layoutSigma);
                else
                    ++row;
            }
            prior(u.offset(k), 0, OffsetSpreadCm, u.commonOffset());
        }
        // The offsets' mean is their common part, exactly so once that is held.
        residuals(row) = 0;
        for (int k = 0; k < AnchorCount; ++k) {
            residuals(row) += (v(u.offset(k)) - v(u.commonOffset())) / AnchorCount / meanSigma;
            if (jacobian) {
                (*jacobian)(row, u.offset(k)) = 1.0 / AnchorCount / meanSigma;
                (*jacobian)(row, u.commonOffset()) -= 1.0 / AnchorCount / meanSigma;
            }
        }
        ++row;
        prior(u.scale(), 1, ScaleSigma);
        prior(u.commonOffset(), 0, CommonSigmaCm);
        for (int t = 1; t < u.tags(); ++t)
            prior(u.tagOffset(t), 0, TagOffsetSigmaCm);
        for (int t = 0; t < u.tags(); ++t)
            prior(Unknowns::tagHeight(t), heights.value(t), HeightPriorCm);
    }

    QList<Observation> m_frames;
    Unknowns m_unknowns;
    tools::Anchors m_told;
    double m_layoutSigma;
};

struct Functor : Eigen::DenseFunctor<double>
{
    Functor(const Model &model, const Vector &start)
        : Eigen::DenseFunctor<double>(model.parameters(), model.values())
        , model(model)
        , start(start)
    { }

    Vector full(const InputType &p) const
    {
        Vector v = start;
        for (int i = 0; i < model.parameters(); ++i)
            v(model.unknowns().free()[size_t(i)]) = p(i);
        return v;
    }

    int operator()(const InputType &p, ValueType &residuals) const
    {
        model.evaluate(full(p), residuals, nullptr, nullptr);
        return 0;
    }

    int df(const InputType &p, JacobianType &jacobian) const
    {
        Vector residuals;
        Matrix all;
        model.evaluate(full(p), residuals, &all, nullptr);
        jacobian.resize(all.rows(), model.parameters());
        for (int c = 0; c < model.parameters(); ++c)
            jacobian.col(c) = all.col(model.unknowns().free()[size_t(c)]);
        return 0;
    }

    const Model &model;
    Vector start;
};

// Moves the layout until the weighted ranges fit it best; false when that did not converge.
bool minimise(const Model &model, int evaluations, Vector &v, QString *why)
{
    Functor functor(model, v);
    Vector p(model.parameters());
    for (int i = 0; i < model.parameters(); ++i)
        p(i) = v(model.unknowns().free()[size_t(i)]);
    Eigen::LevenbergMarquardt<Functor> lm(functor);
    lm.setMaxfev(evaluations);
    const Eigen::LevenbergMarquardtSpace::Status status = lm.minimize(p);
    if (!p.allFinite()) {
        *why = QStringLiteral("the fit of the anchors diverged");
        return false;
    }
    v = functor.full(p);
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

// The robust spread of the misfits: each frame's misfits are smaller than its ranges' errors
// by the two coordinates fitted to them.
double spreadOf(const PerRange &errors, const QList<Observation> &frames)
{
    QList<double> sizes;
    for (int i = 0; i < frames.size(); ++i) {
        const int n = measured(frames[i]);
        const double grow = std::sqrt(double(n) / std::max(1, n - 2));
        for (int k = 0; k < AnchorCount; ++k) {
            if (frames[i].ranges[size_t(k)] > 0)
                sizes << std::abs(errors[size_t(i)][size_t(k)]) * grow;
        }
    }
    return std::max(0.5, 1.4826 * tools::percentile(sizes, 0.5));
}

// A range's weight over its sigma: full within the Huber limit, less beyond it.
double weightOf(double error, double sigma, double share)
{
    const double size = std::abs(error) / sigma;
    const double robust = size <= HuberLimit ? 1 : HuberLimit / size;
    return std::sqrt(share * robust) / sigma;
}

double lossOf(double error, double sigma)
{
    const double size = std::abs(error) / sigma;
    return size <= HuberLimit ? size * size : 2 * HuberLimit * size - HuberLimit * HuberLimit;
}

// One account of where the anchors stand: which anchors are free, and the fit under it.
struct Hypothesis
{
    std::array<bool, AnchorCount> held = { true, true, true, true };
    Vector v;
    PerRange errors;
    double sigma = 0;
};

class Estimator
{
public:
    Estimator(const QList<Observation> &frames, const Unknowns &unknowns,
              const tools::Anchors &told, const Options &options)
        : m_frames(frames)
        , m_model(frames, unknowns, told, options.layoutSigma)
        , m_options(options)
    {
        // Each square of the area, per tag, weighs as one measurement.
        std::map<std::array<int, 3>, int> counts;
        for (const Observation &o : frames)
            ++counts[squareOf(o, AlikeWithinCm)];
        for (const Observation &o : frames)
            m_share.push_back(1.0 / counts[squareOf(o, AlikeWithinCm)]);
    }

    // Fits with the ranges reweighted by their misfits `rounds` times, the first time by the
    // misfits `h` comes with, if any; false when a fit failed.
    bool fit(Hypothesis &h, QString *why, int rounds = ReweightingRounds)
    {
        m_model.held = h.held;
        if (h.errors.empty()) {
            // Weighted from the start by the misfits where the fit starts: a few ranges far off
            // (a reflection, a range of another tag) would otherwise pull the first round.
            reweight(nullptr, 0);
            Vector residuals;
            m_model.evaluate(h.v, residuals, nullptr, &h.errors);
            h.sigma = spreadOf(h.errors, m_frames);
        }
        for (int round = 0; round < rounds; ++round) {
            reweight(h.errors.empty() ? nullptr : &h.errors, h.sigma);
            if (!minimise(m_model, m_options.maxEvaluations, h.v, why))
                return false;
            Vector residuals;
            m_model.evaluate(h.v, residuals, nullptr, &h.errors);
            h.sigma = spreadOf(h.errors, m_frames);
        }
        return true;
    }

    Unknowns &unknowns() { return m_model.unknowns(); }
    QList<double> &heights() { return m_model.heights; }
    // The offsets' mean is held to their common part from now on.
    void holdMean() { m_model.meanSigma = HeldMeanCm; }

    // How much `h`'s unknowns move when each of `blocks` stretches of the recording in turn is
    // left out: errors that persist over a stretch of the walk (a reflection, a person in the
    // way) show here, where the formal covariance takes them for independent noise.
    bool jackknife(const Hypothesis &h, int blocks, Matrix &covariance, QString *why)
    {
        const std::vector<double> share = m_share;
        std::vector<Vector> estimates;
        for (int b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < share.size(); ++i)
                m_share[i] = int(i) * blocks / int(share.size()) == b ? 0 : share[i];
            Hypothesis left = h;
            const bool fitted = fit(left, why, WarmRounds);
            if (!fitted) {
                m_share = share;
                return false;
            }
            estimates.push_back(left.v);
        }
        m_share = share;
        Vector mean = Vector::Zero(h.v.size());
        for (const Vector &v : estimates)
            mean += v / double(blocks);
        covariance = Matrix::Zero(h.v.size(), h.v.size());
        for (const Vector &v : estimates)
            covariance += (v - mean) * (v - mean).transpose() * double(blocks - 1) / blocks;
        return true;
    }

    // How much better `h` explains the ranges of each of `blocks` stretches of the recording
    // than `plain` does, `h` fitted again without that stretch each time: the sum of the robust
    // costs' differences over the stretches, with every range's sigma `sigma`.
    bool heldOut(const Hypothesis &h, const Hypothesis &plain, int blocks, double sigma,
                 double &gain, QString *why)
    {
        const std::vector<double> share = m_share;
        const auto blockOf = [&](size_t i) { return int(i) * blocks / int(share.size()); };
        PerRange plainErrors;
        Vector residuals;
        reweight(nullptr, 0);
        m_model.evaluate(plain.v, residuals, nullptr, &plainErrors);
        gain = 0;
        for (int b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < share.size(); ++i)
                m_share[i] = blockOf(i) == b ? 0 : share[i];
            Hypothesis left = h;
            const bool fitted = fit(left, why, WarmRounds);
            m_share = share;
            if (!fitted)
                return false;
            for (size_t i = 0; i < share.size(); ++i) {
                for (int k = 0; blockOf(i) == b && k < AnchorCount; ++k) {
                    if (m_frames[int(i)].ranges[size_t(k)] > 0)
                        gain += share[i]
                            * (lossOf(plainErrors[i][size_t(k)], sigma)
                               - lossOf(left.errors[i][size_t(k)], sigma));
                }
            }
        }
        return true;
    }

    // Fits `h` again from where it is, and gives the covariance of its unknowns, grown by how
    // much they move when each of `blocks` stretches is left out.
    bool settle(Hypothesis &h, int blocks, Matrix &covariance, QString *why)
    {
        Matrix spread;
        if (!fit(h, why, WarmRounds) || !jackknife(h, blocks, spread, why))
            return false;
        covariance = this->covariance(h) + spread;
        return true;
    }

    // Where anchor `k` stands by its ranges alone under `h`'s account of the rest.
    Eigen::Vector2d relocate(const Hypothesis &h, int k) const
    {
        return calibration::relocate(m_frames, Layout { h.v, m_model.unknowns() }, k);
    }

    // The robust cost of `h`'s fit with every range's sigma `sigma`, prior included.
    double cost(const Hypothesis &h, double sigma)
    {
        double total = 0;
        for (int i = 0; i < m_frames.size(); ++i) {
            for (int k = 0; k < AnchorCount; ++k) {
                if (m_frames[i].ranges[size_t(k)] > 0)
                    total += m_share[size_t(i)] * lossOf(h.errors[size_t(i)][size_t(k)], sigma);
            }
        }
        m_model.held = h.held;
        return total + m_model.priorCost(h.v);
    }

    // The covariance of every unknown under `h`, weighted as its last fit was.
    Matrix covariance(const Hypothesis &h)
    {
        m_model.held = h.held;
        reweight(&h.errors, h.sigma);
        Vector residuals;
        Matrix all;
        m_model.evaluate(h.v, residuals, &all, nullptr);
        const std::vector<int> &free = m_model.unknowns().free();
        Matrix reduced(all.rows(), Eigen::Index(free.size()));
        for (size_t c = 0; c < free.size(); ++c)
            reduced.col(Eigen::Index(c)) = all.col(free[c]);
        Eigen::SelfAdjointEigenSolver<Matrix> eigen(reduced.transpose() * reduced);
        const Vector values = eigen.eigenvalues();
        Vector inverse = Vector::Zero(values.size());
        for (Eigen::Index i = 0; i < values.size(); ++i)
            inverse(i) = values(i) > 1e-12 * values(values.size() - 1) ? 1 / values(i) : 0;
        const Matrix small
            = eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
        Matrix out = Matrix::Zero(m_model.unknowns().count(), m_model.unknowns().count());
        for (size_t a = 0; a < free.size(); ++a) {
            for (size_t b = 0; b < free.size(); ++b)
                out(free[a], free[b]) = small(Eigen::Index(a), Eigen::Index(b));
        }
        return out;
    }

private:
    void reweight(const PerRange *errors, double sigma)
    {
        // The first round has no misfits yet: every range alike, at a few cm.
        const double s = errors ? sigma : 5;
        m_model.weights.assign(size_t(m_frames.size()), {});
        for (int i = 0; i < m_frames.size(); ++i) {
            for (int k = 0; k < AnchorCount; ++k) {
                if (m_frames[i].ranges[size_t(k)] > 0)
                    m_model.weights[size_t(i)][size_t(k)] = weightOf(
                        errors ? (*errors)[size_t(i)][size_t(k)] : 0, s, m_share[size_t(i)]);
            }
        }
    }

    const QList<Observation> &m_frames;
    Model m_model;
    Options m_options;
    std::vector<double> m_share;
};

// One frame per square of the area the tag visited, so that a tag that lingers somewhere
// does not outweigh the rest; the squares grow until few enough frames are left. Only frames
// with all four ranges come here.
QList<Observation> spreadOut(const QList<Observation> &usable)
{
    if (usable.size() <= MaxFrames)
        return usable;
    for (double cell = FirstCellCm;; cell *= 2) {
        std::set<std::array<int, 3>> taken;
        QList<Observation> kept;
        for (const Observation &o : usable) {
            if (taken.insert(squareOf(o, cell)).second)
                kept << o;
        }
        if (kept.size() <= MaxFrames)
            return kept;
    }
}

// The anchors that measured no range in any frame, named; empty when none did or all were silent.
QString
silentAnchors(const QList<Observation> &observations,
              const std::array<std::pair<int, std::array<double, 3>>, AnchorCount> &configured)
{
    QStringList silent;
    for (size_t k = 0; k < size_t(AnchorCount); ++k) {
        if (std::none_of(observations.begin(), observations.end(),
                         [k](const Observation &o) { return o.ranges[k] > 0; }))
            silent << QString::number(configured[k].first);
    }
    if (silent.isEmpty() || silent.size() == AnchorCount)
        return {};
    const QString last = silent.takeLast();
    return (silent.isEmpty()
                ? QStringLiteral("anchor %1").arg(last)
                : QStringLiteral("anchors %1 and %2").arg(silent.join(QStringLiteral(", ")), last))
        + QStringLiteral(" measured no range in %1 frames").arg(observations.size());
}

// The median frame's RMS misfit of its ranges at the tap's own fix from the typed layout.
double typedMisfit(const QList<Observation> &observations, const tools::Anchors &told)
{
    QList<double> misfits;
    for (const Observation &o : observations) {
        const Eigen::Vector3d at(o.fit[0], o.fit[1], o.fit[2]);
        double squares = 0;
        for (size_t k = 0; k < size_t(AnchorCount); ++k)
            squares += std::pow((at - told[k]).norm() - o.ranges[k], 2);
        misfits << std::sqrt(squares / AnchorCount);
    }
    return tools::percentile(misfits, 0.5);
}

// How far the tag's positions spread about their middle along their widest and narrowest
// direction; false, with `result.error`, when that cannot fix the layout.
bool spreadEnough(const QList<Observation> &observations, const tools::Anchors &told,
                  Result &result)
{
    if (observations.size() < MinFrames) {
        result.error = QStringLiteral("only %1 of %2 frames have all four ranges measured, and "
                                      "placing the anchors takes at least %3. Record longer, "
                                      "with the tag in range of every anchor.")
                           .arg(observations.size())
                           .arg(result.framesRead)
                           .arg(MinFrames);
        return false;
    }
    std::vector<Eigen::Vector2d> places;
    for (const Observation &o : observations)
        places.emplace_back(o.fit[0], o.fit[1]);
    const Eigen::Vector2d spread = tools::spreadOf(places);
    result.spreadMinor = spread(0);
    result.spreadMajor = spread(1);
    if (result.spreadMinor >= MinSpreadCm)
        return true;
    // The spread is of the tap's own fixes, which a badly typed layout piles up: then that is
    // what to mend, not the walk.
    const double misfit = typedMisfit(observations, told);
    if (misfit > LayoutMisfitCm) {
        result.error = QStringLiteral("the ranges do not fit the typed layout: half the frames "
                                      "misfit it by %1 cm or more. Check each anchor's typed "
                                      "place and identifier, and calibrate again.")
                           .arg(misfit, 0, 'f', 0);
        return false;
    }
    result.error
        = QStringLiteral("the tag's positions spread only %1 by %2 cm (1 sigma) over %3 frames "
                         "with all four ranges measured: it "
                         "barely moved or moved along a line, which cannot fix where the anchors "
                         "stand. Carry the tag about the whole area between the anchors, in both "
                         "directions, and record again.")
              .arg(result.spreadMajor, 0, 'f', 0)
              .arg(result.spreadMinor, 0, 'f', 0)
              .arg(observations.size());
    return false;
}

// Frees anchors one at a time while the recording says, beyond chance, that one more stands
// elsewhere. Returns the account kept; `undecided` gets the anchors between which it cannot
// choose.
bool decide(Estimator &estimator, Hypothesis &kept, double threshold, double layoutSigma,
            Result &result)
{
    for (int round = 0; round < MaxMisplaced; ++round) {
        std::array<Hypothesis, AnchorCount> freed;
        std::array<double, AnchorCount> gain = {};
        // Each account weighted afresh, the kept one too: the kept account's misfits would hold
        // a freed anchor back, and accounts weighted from different starts differ by more than
        // where any anchor stands.
        Hypothesis fresh = kept;
        fresh.errors.clear();
        if (!estimator.fit(fresh, &result.error))
            return false;
        double sigma = fresh.sigma;
        for (int k = 0; k < AnchorCount; ++k) {
            if (!kept.held[size_t(k)])
                continue;
            freed[size_t(k)] = kept;
            freed[size_t(k)].held[size_t(k)] = false;
            freed[size_t(k)].errors.clear();
            if (!estimator.fit(freed[size_t(k)], &result.error))
                return false;
            // Also from where its ranges alone put it, when that is elsewhere: the better of the
            // two is kept.
            const Eigen::Vector2d alone = estimator.relocate(kept, k);
            if ((alone - freed[size_t(k)].v.segment<2>(Unknowns::x(k))).norm()
                > LooseSigmas * layoutSigma) {
                Hypothesis moved = freed[size_t(k)];
                moved.v.segment<2>(Unknowns::x(k)) = alone;
                moved.errors.clear();
                if (!estimator.fit(moved, &result.error))
                    return false;
                if (estimator.cost(moved, fresh.sigma)
                    < estimator.cost(freed[size_t(k)], fresh.sigma))
                    freed[size_t(k)] = moved;
            }
            sigma = std::min(sigma, freed[size_t(k)].sigma);
        }
        const double base = estimator.cost(fresh, sigma);
        int best = -1;
        for (int k = 0; k < AnchorCount; ++k) {
            if (!kept.held[size_t(k)])
                continue;
            gain[size_t(k)] = base - estimator.cost(freed[size_t(k)], sigma);
            // A move the typed layout's own uncertainty allows is no misplacement.
            const double moved = (freed[size_t(k)].v.segment<2>(Unknowns::x(k))
                                  - kept.v.segment<2>(Unknowns::x(k)))
                                     .norm();
            if (moved <= LooseSigmas * layoutSigma)
                gain[size_t(k)] = std::min(gain[size_t(k)], 0.0);
            result.anchors[size_t(k)].evidence = gain[size_t(k)] / threshold;
            if (best < 0 || gain[size_t(k)] > gain[size_t(best)])
                best = k;
        }
        if (best < 0 || gain[size_t(best)] <= threshold)
            return true;
        for (int k = 0; k < AnchorCount; ++k) {
            if (k != best && kept.held[size_t(k)] && gain[size_t(k)] > threshold
                && (gain[size_t(best)] - gain[size_t(k)] <= threshold
                    || gain[size_t(k)] >= AlikeShare * gain[size_t(best)]))
                result.undecided << k;
        }
        if (!result.undecided.isEmpty()) {
            result.undecided.prepend(best);
            return true;
        }
        kept = freed[size_t(best)];
        result.anchors[size_t(best)].misplaced = true;
    }
    return true;
}

// Each tag's height, found by trying heights between the floor and the highest anchor and
// keeping the one the ranges fit best. A free height would wander: from nearly level anchors
// the ranges cannot tell a tag below them from its mirror image above, and barely from one
// lower down with ranges that read a little long. The height found is then held while the
// anchors are judged, so that every account of them is judged with the same tags.
bool settleHeight(Estimator &estimator, Hypothesis &kept, int tag, double top, TagEstimate &out,
                  QString *why)
{
    const int column = Unknowns::tagHeight(tag);
    QList<double> heights;
    for (double depth : { 0, 10, 25, 50, 100, 150, 200, 300 }) {
        if (depth < top)
            heights << top - depth;
    }
    heights << 0;
    std::vector<Hypothesis> tried;
    double sigma = std::numeric_limits<double>::infinity();
    for (double height : heights) {
        Hypothesis h = tried.empty() ? kept : tried.back();
        h.v(column) = height;
        // Weighted afresh: misfits at another height would weigh the ranges for that one.
        h.errors.clear();
        if (!estimator.fit(h, why, ReweightingRounds))
            return false;
        sigma = std::min(sigma, h.sigma);
        tried.push_back(h);
    }
    QList<double> costs;
    for (const Hypothesis &h : tried)
        costs << estimator.cost(h, sigma);
    const int best = int(std::min_element(costs.begin(), costs.end()) - costs.begin());
    // A parabola through the best and its neighbours: its lowest point, and its curvature as
    // the uncertainty (the cost grows by 1 at 1 sigma).
    const int a = std::max(0, std::min(best - 1, int(heights.size()) - 3));
    const double x0 = heights[a], x1 = heights[a + 1], x2 = heights[a + 2];
    const double y0 = costs[a], y1 = costs[a + 1], y2 = costs[a + 2];
    const double curvature = ((y2 - y1) / (x2 - x1) - (y1 - y0) / (x1 - x0)) / (x2 - x0);
    double height = heights[best];
    if (curvature > 0) {
        const double slope = (y1 - y0) / (x1 - x0) - curvature * (x0 + x1);
        height = std::clamp(-slope / (2 * curvature), std::min(x0, x2), std::max(x0, x2));
    }
    out.sigma = curvature > 0 ? 1 / std::sqrt(curvature) : std::numeric_limits<double>::infinity();
    out.observable = out.sigma <= MaxHeightSigmaCm;
    int chosen = best;
    if (!out.observable) {
        // Held level with the highest anchor: the ranges then depend least on the height, so
        // the guess misleads the rest least. The lowest misfit among heights the ranges barely
        // tell apart is mostly the ranges' own bias at short range, not where the tag is.
        chosen = 0;
        height = heights[0];
    }
    out.height = height;
    kept = tried[size_t(chosen)];
    kept.v(column) = height;
    return estimator.fit(kept, why);
}

// Each anchor's estimate with its uncertainty, what the walk cannot tell, and the ranges'
// scale; with `places` false, the places' uncertainty is left as a fit with every anchor held near
// its typed place told it.
void describe(const Hypothesis &h, const Matrix &covariance, Result &result, bool places = true)
{
    const auto variance = [&](int c) { return std::max(0.0, covariance(c, c)); };
    for (int k = 0; k < AnchorCount; ++k) {
        AnchorEstimate &a = result.anchors[size_t(k)];
        const int x = Unknowns::x(k), y = Unknowns::y(k), b = Unknowns::offset(k);
        a.estimated = { h.v(x), h.v(y), h.v(Unknowns::z(k)) };
        a.offset = h.v(b);
        a.offsetSigma = std::sqrt(variance(b));
        if (!places)
            continue;
        a.sigma = { std::sqrt(variance(x)), std::sqrt(variance(y)),
                    std::sqrt(variance(Unknowns::z(k))) };
        Eigen::Matrix2d place;
        place << covariance(x, x), covariance(x, y), covariance(y, x), covariance(y, y);
        const Eigen::Vector2d withOffset(covariance(x, b), covariance(y, b));
        a.radius = Radius95
            * std::sqrt(std::max(
                0.0,
                Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(place).eigenvalues()(1)
                    + variance(Unknowns::z(k))));
        // The largest correlation of the offset with any move of the anchor, and that move.
        const Eigen::Vector2d along = place.ldlt().solve(withOffset);
        const double correlation
            = variance(b) > 0 ? std::sqrt(std::max(0.0, withOffset.dot(along) / variance(b))) : 0;
        a.separable = correlation <= InseparableCorrelation;
        if (!a.separable && along.norm() > 0)
            a.blind = { along.x() / along.norm(), along.y() / along.norm() };
    }
    result.scale = h.v(Unknowns::scale());
    result.scaleSigma = std::sqrt(variance(Unknowns::scale()));
    result.commonOffset = h.v(Unknowns::commonOffset());
    result.commonOffsetSigma = std::sqrt(variance(Unknowns::commonOffset()));
}

} // namespace

Result calibrate(const QList<Observation> &observations,
                 const std::array<std::pair<int, std::array<double, 3>>, AnchorCount> &configured,
                 const Options &options)
{
    Result result;
    result.framesRead = int(observations.size());
    // Only frames with all four ranges measured place the anchors, and only they say how far
    // the tag went.
    QList<Observation> complete;
    bool anyRange = false;
    for (const Observation &o : observations) {
        anyRange = anyRange || measured(o) > 0;
        if (measured(o) == AnchorCount)
            complete << o;
    }
    tools::Anchors told;
    for (size_t k = 0; k < size_t(AnchorCount); ++k) {
        told[k] = { configured[k].second[0], configured[k].second[1], configured[k].second[2] };
        result.anchors[k].id = configured[k].first;
        result.anchors[k].configured = configured[k].second;
    }
    if (complete.isEmpty()) {
        result.error = silentAnchors(observations, configured);
        if (result.error.isEmpty())
            result.error
                = (anyRange ? QStringLiteral("none of %1 frames has all four ranges measured")
                            : QStringLiteral("no ranges measured in %1 frames"))
                      .arg(observations.size());
        result.error += QStringLiteral(", which cannot tell where the anchors stand. Check that "
                                       "every anchor ranges with the tag, and record again.");
        return result;
    }
    if (!spreadEnough(complete, told, result))
        return result;

    const QList<Observation> used = spreadOut(complete);
    result.framesUsed = int(used.size());
    int tags = 0;
    for (const Observation &o : used)
        tags = std::max(tags, o.tag + 1);

    // The typed layout is the first guess.
    const Unknowns unknowns(tags, options.freeHeights);
    Hypothesis kept;
    kept.v = Vector::Zero(unknowns.count());
    for (int k = 0; k < AnchorCount; ++k)
        kept.v.segment<3>(Unknowns::x(k)) = told[size_t(k)];
    kept.v(Unknowns::scale()) = 1;
    for (int t = 0; t < tags; ++t)
        kept.v(Unknowns::tagHeight(t)) = tools::startBelow(told).z();
    Estimator estimator(used, unknowns, told, options);
    const double threshold = options.freeHeights ? Evidence3d : Evidence2d;
    for (int t = 0; t < tags; ++t)
        estimator.unknowns().hold(Unknowns::tagHeight(t));
    double top = 0;
    for (const Eigen::Vector3d &a : told)
        top = std::max(top, a.z());
    bool fitted = true;
    for (int t = 0; t < tags && fitted; ++t) {
        TagEstimate height;
        fitted = settleHeight(estimator, kept, t, top, height, &result.error);
        result.tags << height;
    }
    const auto refused = [&result] {
        result.error += QStringLiteral(
            ": the ranges do not agree with any one layout. Check that every anchor's "
            "identifier is where it was typed, and record again.");
        return result;
    };
    if (!fitted || !decide(estimator, kept, threshold, options.layoutSigma, result))
        return refused();
    // A misplaced anchor held near its typed place spoiled every height tried: they are tried
    // again with it free.
    if (std::any_of(result.anchors.begin(), result.anchors.end(),
                    [](const AnchorEstimate &a) { return a.misplaced; })) {
        for (int t = 0; t < tags && fitted; ++t)
            fitted = settleHeight(estimator, kept, t, top, result.tags[t], &result.error);
        if (!fitted)
            return refused();
    }
    // How closely the recording places each anchor, with every anchor held near its typed place
    // as a tape measure's prior.
    Matrix covariance;
    if (!estimator.settle(kept, JackknifeBlocks, covariance, &result.error))
        return refused();
    describe(kept, covariance, result);
    // From here on an anchor not found misplaced stands where it was typed, so that what is
    // applied is what is said; the heights the ranges tell are free, so that their uncertainty
    // counts with the offsets' and the scale's, which they trade with.
    for (int k = 0; k < AnchorCount; ++k) {
        if (result.anchors[size_t(k)].misplaced)
            continue;
        kept.v.segment<3>(Unknowns::x(k)) = told[size_t(k)];
        for (int c : { Unknowns::x(k), Unknowns::y(k), Unknowns::z(k) })
            estimator.unknowns().hold(c);
    }
    for (int t = 0; t < tags; ++t) {
        estimator.heights() << kept.v(Unknowns::tagHeight(t));
        if (result.tags[t].observable)
            estimator.unknowns().release(Unknowns::tagHeight(t));
    }
    if (!estimator.settle(kept, JackknifeBlocks, covariance, &result.error))
        return refused();
    // What the recording cannot tell is held where an uncalibrated kit has it: a scale of 1
    // (far out it turns into a scale of every position, close by it looks like a common offset)
    // and no common offset (which a walk that never passes near the anchors cannot tell from
    // how far the tag is).
    const auto sigmaOf
        = [&covariance](int c) { return std::sqrt(std::max(0.0, covariance(c, c))); };
    // Each unknown held, with how far it may be from where it is held: first the scale, then,
    // with the scale held, the common offset.
    std::vector<std::pair<int, double>> held;
    result.scaleHeld = sigmaOf(Unknowns::scale()) > MaxScaleSigma;
    if (result.scaleHeld) {
        held.emplace_back(Unknowns::scale(), sigmaOf(Unknowns::scale()));
        kept.v(Unknowns::scale()) = 1;
        estimator.unknowns().hold(Unknowns::scale());
        if (!estimator.settle(kept, JackknifeBlocks, covariance, &result.error))
            return refused();
    }
    result.commonHeld = sigmaOf(Unknowns::commonOffset()) > MaxCommonSigmaCm;
    if (result.commonHeld) {
        held.emplace_back(Unknowns::commonOffset(), sigmaOf(Unknowns::commonOffset()));
        kept.v(Unknowns::commonOffset()) = 0;
        estimator.unknowns().hold(Unknowns::commonOffset());
        estimator.holdMean();
        if (!estimator.settle(kept, JackknifeBlocks, covariance, &result.error))
            return refused();
    }
    for (int t = 0; t < tags; ++t) {
        if (!result.tags[t].observable)
            held.emplace_back(Unknowns::tagHeight(t), HeightPriorCm);
    }
    // What a held unknown is not known to better than moves the rest: the offsets and heights
    // are as unsure as a move of it by its uncertainty makes them.
    for (const auto &[column, sigma] : held) {
        Hypothesis moved = kept;
        moved.v(column) += sigma;
        if (!estimator.fit(moved, &result.error, WarmRounds))
            return refused();
        covariance.diagonal() += (moved.v - kept.v).cwiseAbs2();
    }
    describe(kept, covariance, result, false);
    for (int t = 0; t < tags; ++t) {
        TagEstimate &tag = result.tags[t];
        tag.offset = kept.v(unknowns.tagOffset(t));
        tag.offsetSigma = sigmaOf(unknowns.tagOffset(t));
        tag.held = !tag.observable;
        if (tag.held)
            continue;
        tag.height = kept.v(Unknowns::tagHeight(t));
        tag.sigma = sigmaOf(Unknowns::tagHeight(t));
        tag.observable = tag.sigma <= MaxHeightSigmaCm;
    }
    for (AnchorEstimate &a : result.anchors)
        a.pinned = a.radius <= LooseSigmas * options.layoutSigma;
    // Offered only where it helps: on each stretch of the recording, fitted without it, better
    // than the ranges as they come with the layout as typed.
    Hypothesis plain = kept;
    for (int k = 0; k < AnchorCount; ++k) {
        plain.v.segment<3>(Unknowns::x(k)) = told[size_t(k)];
        plain.v(Unknowns::offset(k)) = 0;
    }
    plain.v(Unknowns::scale()) = 1;
    plain.v(Unknowns::commonOffset()) = 0;
    for (int t = 0; t < tags; ++t)
        plain.v(unknowns.tagOffset(t)) = 0;
    if (!estimator.heldOut(kept, plain, JackknifeBlocks, kept.sigma, result.heldOutGain,
                           &result.error))
        return refused();
    result.helps = result.heldOutGain >= MinHeldOutGain;
    result.noise = kept.sigma;
    double squares = 0;
    int count = 0;
    for (int i = 0; i < used.size(); ++i) {
        // A range not measured has a misfit of 0.
        for (double e : kept.errors[size_t(i)])
            squares += e * e;
        count += measured(used[i]);
    }
    result.rms = std::sqrt(squares / std::max(1, count));
    return result;
}

} // namespace calibration
