#pragma once

#include <QLineEdit>
#include <QString>
#include <string>
#include <vector>

#include "common/text.h"

// The small conversions the settings window's sections share.
namespace tovira::settings_text {

inline QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// What the field holds, trimmed.
inline std::string trimmed_text(const QLineEdit* field) {
  return text::trim(field->text().toStdString());
}

inline std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) {
    out += (out.empty() ? "" : separator) + part;
  }
  return out;
}

}  // namespace tovira::settings_text
