#ifndef TAGPATH_H
#define TAGPATH_H

#include "kitprotocol.h"

#include <array>

namespace kit {

enum class Path {
    Eight, // a smooth figure of eight around the middle of the anchors
    Walk, // back and forth over the whole area between them, as a person carrying the tag
    Far, // out from the middle to far outside the anchors and back, each time on another bearing
};

// How far the far path takes the tag from the middle of the anchors, cm.
constexpr double FarOutCm = 2500;

// Where tag number `tag` truly is `seconds` after the start, walking at `speed` cm/s on average,
// in cm, among `anchors` as they stand. Each tag keeps its own place on the path.
std::array<int, 3> tagPosition(double seconds, int tag, const std::array<Anchor, 4> &anchors,
                               Path path, int height, double speed);

} // namespace kit

#endif // TAGPATH_H
