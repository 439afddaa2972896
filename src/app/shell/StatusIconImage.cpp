#include "app/shell/StatusIconImage.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lw {
namespace {

constexpr int kBadgeWidth = 32;
constexpr int kBadgeHeight = 19;
constexpr int kIconSize = 16;

// The application's two status icons, drawn rather than loaded: a ring, and for the
// disconnected state a ring crossed out.
QPixmap drawNamedIcon(const std::string& assetName) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  if (assetName != "MenuBarIcon" && assetName != "MenuBarIconDisconnected") return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool disconnected = assetName == "MenuBarIconDisconnected";
  const QColor ink = disconnected ? QColor(128, 128, 128) : QColor(0, 0, 0);
  painter.setPen(QPen(ink, 2.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  painter.setBrush(ink);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(6, 6, 4, 4));
  if (disconnected) {
    painter.setPen(QPen(ink, 1.8));
    painter.drawLine(QPointF(2, 14), QPointF(14, 2));
  }
  return pixmap;
}

}  // namespace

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
                          bool showsRecordingIndicator) {
  if (showsRecordingIndicator) {
    QPixmap pixmap(kBadgeWidth, kBadgeHeight);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawRecordingBadge(painter, QRectF(0, 0, kBadgeWidth, kBadgeHeight));
    painter.end();
    return QIcon(pixmap);
  }
  QIcon icon(drawNamedIcon(assetName));
  icon.setIsMask(intent == MenuBarIconRenderingIntent::template_);
  return icon;
}

}  // namespace lw
