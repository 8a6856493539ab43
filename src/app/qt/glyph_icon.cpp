/*
 * Draws a glyph on a large transparent canvas, finds the pixels it covers, and centres them scaled
 * on a square icon, which is cached by glyph.
 */
#include "app/qt/glyph_icon.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace tovira {

namespace {

constexpr int RENDER_SIZE = 160;
constexpr int RENDER_POINT = 110;
constexpr int ICON_SIZE = 64;

QRect opaque_area(const QImage& image) {
  // The bounds start inside out, so the first visible pixel sets all four; if there is none,
  // `right` stays -1. Any alpha above zero counts, which keeps soft edges.
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(line[x]) == 0) {
        continue;
      }
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) {
    return {};
  }
  // Both corners are inclusive: columns 10 to 129 give a width of 120.
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

QIcon glyph_icon(const QString& glyph) {
  static QHash<QString, QIcon> cache;  // UI thread only
  if (auto found = cache.find(glyph); found != cache.end()) {
    return *found;
  }

  QImage canvas(RENDER_SIZE, RENDER_SIZE, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    // The inner block ends the painter before the canvas is read.
    QPainter painter(&canvas);
    QFont font(QStringLiteral("Noto Color Emoji"));
    font.setPixelSize(RENDER_POINT);
    painter.setFont(font);
    painter.drawText(canvas.rect(), Qt::AlignCenter, glyph);
  }
  const QRect area = opaque_area(canvas);
  // A glyph that drew nothing keeps the whole blank canvas.
  QImage cropped = area.isValid() ? canvas.copy(area) : canvas;
  QImage square(ICON_SIZE, ICON_SIZE, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  {
    const QImage scaled =
        cropped.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&square);
    // A 120 by 100 crop scales to 64 by 53 and is drawn at (0, 5).
    painter.drawImage((ICON_SIZE - scaled.width()) / 2, (ICON_SIZE - scaled.height()) / 2, scaled);
  }
  QIcon icon(QPixmap::fromImage(square));
  cache.insert(glyph, icon);
  return icon;
}

}  // namespace tovira
