#ifndef SITE_H
#define SITE_H

#include "geometry.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The building around the kit, from a site file: the floor plan drawn under the live plan and
// the zones whose entering and leaving is told. Metres, y up, as the anchors' plan.
struct Site
{
    // A floor plan's image is served from memory; a larger one is refused.
    static constexpr qint64 MaxPlanBytes = 32 << 20;

    struct Plan
    {
        QString image; // a PNG, JPEG or SVG file; empty when there is no plan
        QString type; // its media type
        QByteArray bytes; // the image as read when the site was, and checked
        geometry::Affine pixelToMetres = {};
        double opacity = 1;
    };
    struct Zone
    {
        QString name;
        geometry::Polygon outline;
        double dwell = 1; // seconds inside before "enter"
        double grace = 3; // seconds outside before "leave"
    };

    Plan plan;
    QList<Zone> zones;
    // What was mended as it was read, a line each, naming the file.
    QStringList notes;

    // False, with one line in `error` naming the file and what is wrong.
    static bool read(const QString &path, Site &site, QString *error);
};

#endif // SITE_H
