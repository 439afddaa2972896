#pragma once

// The status item's image: the named icon, or, while a recording is in progress, the drawn red
// badge. Qt stays inside the .cpp.

#include <string>

#include "state/AppPresentation.h"

class QIcon;
class QPainter;
class QRectF;

namespace lw {

// With the indicator: the 32 × 19 badge, in its own colours. Without: the named icon, a mask
// (drawn in the panel's colour) exactly when the rendering intent is `template`; an unknown name
// gives an empty 16 × 16 image.
QIcon makeStatusIconImage(const std::string& assetName, MenuBarIconRenderingIntent intent, bool showsRecordingIndicator);

// The red rounded badge with the white ring and two steps, in a rectangle whose origin is at the
// bottom left.
bool drawRecordingBadge(QPainter& painter, const QRectF& rect);

}  // namespace lw
