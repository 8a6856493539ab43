#pragma once

#include <QIcon>
#include <QString>

namespace tovira {

// An icon showing one emoji, drawn with the colour emoji font: rendered large, cropped to its
// opaque area and scaled down, so that it is neither clipped nor drawn in black and white.
QIcon glyph_icon(const QString& glyph);

}  // namespace tovira
