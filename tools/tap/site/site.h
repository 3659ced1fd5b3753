#ifndef SITE_H
#define SITE_H

#include "geometry.h"

#include <QList>
#include <QString>

// The building around the kit, from a site file: the floor plan drawn under the live plan and
// the zones whose entering and leaving is told. Metres, y up, as the anchors' plan.
struct Site
{
    struct Plan
    {
        QString image; // a PNG, JPEG or SVG file; empty when there is no plan
        QString type; // its media type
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

    // False, with one line in `error` naming the file and what is wrong.
    static bool read(const QString &path, Site &site, QString *error);
};

#endif // SITE_H
