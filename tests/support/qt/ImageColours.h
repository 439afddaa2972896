#pragma once

#include <QImage>
#include <QSet>

namespace lw::test {

// Distinct colours in an image, sampled every other pixel: a drawn page has many, an empty one
// one or two.
inline int colourCount(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

}  // namespace lw::test
