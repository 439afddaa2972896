#pragma once

// The status item's image: the named icon, or, while a recording is in progress, the drawn red
// badge. Qt stays inside the .cpp.
//
// Tray hosts on Linux show the pixels they are given (only the macOS platform reads a mask), so
// the named icons are drawn for the panel: light on a dark panel, dark on a light one, each with
// a thin outline of the other kind, which keeps the icon legible where the panel's colour was
// guessed wrong.

#include <string>

#include "state/AppPresentation.h"

class QIcon;
class QImage;
class QPainter;
class QRectF;

namespace lw {

// With the indicator: the 32 × 19 badge, in its own colours. Without: the named icon, drawn in
// the panel's ink for a `template` rendering and in a dimmer ink for `original`; an unknown name
// gives an empty 16 × 16 image.
QIcon makeStatusIconImage(const std::string& assetName, MenuBarIconRenderingIntent intent, bool showsRecordingIndicator,
                          bool forDarkPanel);

// One size of the named icon, for a square of `pixels`.
QImage drawStatusIcon(const std::string& assetName, MenuBarIconRenderingIntent intent, bool forDarkPanel, int pixels);

// The red rounded badge with the white ring and two steps, in a rectangle whose origin is at the
// bottom left.
bool drawRecordingBadge(QPainter& painter, const QRectF& rect);

}  // namespace lw
