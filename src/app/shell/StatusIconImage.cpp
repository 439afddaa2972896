#include "app/shell/StatusIconImage.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lw {
namespace {

constexpr int kBadgeWidth = 32;
constexpr int kBadgeHeight = 19;
// The glyph is drawn in a square of this many units, scaled to each size a tray host may ask for.
constexpr double kUnits = 16;
constexpr int kIconSizes[] = {16, 22, 24, 32, 48};

struct Inks {
  QColor glyph;
  QColor outline;
};

// Light on dark panels, dark on light ones; the disconnected icon (`original`) a step dimmer. Each
// keeps at least 3:1 against its panel; the outline is the other kind, for a panel guessed wrong.
Inks inksFor(MenuBarIconRenderingIntent intent, bool forDarkPanel) {
  const bool dim = intent == MenuBarIconRenderingIntent::original;
  if (forDarkPanel) return {dim ? QColor(0xc4, 0xc4, 0xc4) : QColor(0xf5, 0xf5, 0xf5), QColor(0x16, 0x16, 0x16, 0xe0)};
  return {dim ? QColor(0x55, 0x55, 0x55) : QColor(0x1c, 0x1c, 0x1c), QColor(0xfa, 0xfa, 0xfa, 0xe0)};
}

// The application's two status icons, drawn rather than loaded: a ring around a dot, and for the
// disconnected state the ring crossed out. The outline goes first, one unit wider on each side.
void drawGlyph(QPainter& painter, bool disconnected, const QColor& ink, double widen) {
  painter.setPen(QPen(ink, 2.0 + 2 * widen, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawEllipse(QRectF(6 - widen, 6 - widen, 4 + 2 * widen, 4 + 2 * widen));
  if (disconnected) {
    painter.setPen(QPen(ink, 1.8 + 2 * widen, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(2, 14), QPointF(14, 2));
  }
}

}  // namespace

QImage drawStatusIcon(const std::string& assetName, MenuBarIconRenderingIntent intent, bool forDarkPanel,
                      int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (assetName != "MenuBarIcon" && assetName != "MenuBarIconDisconnected") return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(pixels / kUnits, pixels / kUnits);
  const bool disconnected = assetName == "MenuBarIconDisconnected";
  const Inks inks = inksFor(intent, forDarkPanel);
  drawGlyph(painter, disconnected, inks.outline, 1.0);
  drawGlyph(painter, disconnected, inks.glyph, 0.0);
  return image;
}

bool drawRecordingBadge(QPainter& painter, const QRectF& rect) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The badge's coordinates have their origin at the bottom left.
  painter.translate(rect.left(), rect.bottom());
  painter.scale(1, -1);
  const QRectF local(0, 0, rect.width(), rect.height());
  QPainterPath badge;
  badge.addRoundedRect(local.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  painter.fillPath(badge, QColor::fromRgbF(1, 0, 0, 1));
  QPainterPath glyph;
  glyph.setFillRule(Qt::OddEvenFill);
  glyph.addRect(QRectF(9.3, 3.75, 9.35, 9.35));
  glyph.addRect(QRectF(11.47, 5.92, 5.03, 5.03));
  glyph.addRect(QRectF(16.5, 10.95, 2.15, 2.15));
  glyph.addRect(QRectF(18.6, 13.1, 2.15, 2.15));
  painter.fillPath(glyph, Qt::white);
  painter.restore();
  return true;
}

QIcon makeStatusIconImage(const std::string& assetName, MenuBarIconRenderingIntent intent,
                          bool showsRecordingIndicator, bool forDarkPanel) {
  if (showsRecordingIndicator) {
    QPixmap pixmap(kBadgeWidth, kBadgeHeight);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawRecordingBadge(painter, QRectF(0, 0, kBadgeWidth, kBadgeHeight));
    painter.end();
    return QIcon(pixmap);
  }
  QIcon icon;
  for (int pixels : kIconSizes) icon.addPixmap(QPixmap::fromImage(drawStatusIcon(assetName, intent, forDarkPanel, pixels)));
  return icon;
}

}  // namespace lw
