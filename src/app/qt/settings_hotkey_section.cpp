/*
 * Records a hotkey as the user presses it and turns it into text, setting values and, for some
 * desktops, lines for the compositor's own key bindings. The field's text holds the combination:
 * key presses and load_hotkey write it, and typed_hotkey splits it into modifiers and key again.
 * add_hotkey_rows must run before add_listener_rows, which connects to the field, and both before
 * load_hotkey, which fills the widgets they create.
 */
#include "app/qt/settings_hotkey_section.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstddef>
#include <optional>

#include "app/compositor_binding.h"
#include "app/qt/settings_text.h"
#include "common/text.h"
#include "config/config.h"

namespace tovira {

namespace {

using settings_text::joined;
using settings_text::q;
using settings_text::trimmed_text;

// The key of a key event under its setting name; nothing for a key that names none.
std::optional<std::string> key_setting(const QKeyEvent& event) {
  const int key = event.key();
  if (key == Qt::Key_Space) {
    return "space";
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    return "enter";
  }
  if (key == Qt::Key_Tab) {
    return "tab";
  }
  if (key == Qt::Key_Escape) {
    return "esc";
  }
  // Qt numbers the function keys in sequence, so the distance from F1 gives the name: F5 lies 4
  // past F1, and 4 + 1 makes "f5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    return "f" + std::to_string(key - Qt::Key_F1 + 1);
  }
  // Qt gives a letter the same code with or without Shift, so Shift+C still becomes "c": 2 past A,
  // added to 'a'.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    return std::string(1, char('a' + (key - Qt::Key_A)));
  }
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    return std::string(1, char('0' + (key - Qt::Key_0)));
  }
  return std::nullopt;
}

// The modifier as the field writes it: the logo key has several names in the settings, and the
// default's "cmd" means nothing on a PC keyboard. Where the platform writes keys as symbols, the
// name stays as it is.
std::string shown_modifier(const std::string& name, HotkeyLabels labels) {
  if (labels == HotkeyLabels::symbols) {
    return name;
  }
  for (const char* logo : {"cmd", "command", "win", "meta", "logo"}) {
    if (name == logo) {
      return "super";
    }
  }
  return name;
}

// A field that shows the combination pressed in it ("super+shift+space").
class HotkeyField : public QLineEdit {
 public:
  HotkeyField() {
    setReadOnly(true);
    setPlaceholderText("Click here and press the combination");
  }

 protected:
  // The event is not passed on to QLineEdit, and a key with a name replaces the whole text.
  // Modifiers go in a fixed order, so Shift and the logo key held with Space give
  // "super+shift+space" whichever went down first.
  void keyPressEvent(QKeyEvent* event) override {
    const auto key = key_setting(*event);
    if (!key) {
      return;  // a modifier alone: wait for the key
    }
    std::vector<std::string> parts;
    const Qt::KeyboardModifiers held = event->modifiers();
    if (held.testFlag(Qt::ControlModifier)) {
      parts.emplace_back("ctrl");
    }
    if (held.testFlag(Qt::AltModifier)) {
      parts.emplace_back("alt");
    }
    if (held.testFlag(Qt::MetaModifier)) {
      parts.emplace_back("super");
    }
    if (held.testFlag(Qt::ShiftModifier)) {
      parts.emplace_back("shift");
    }
    parts.push_back(*key);
    setText(q(joined(parts, "+")));
  }
  // Returning false makes Qt hand Tab to keyPressEvent instead of moving the focus.
  bool focusNextPrevChild(bool /*next*/) override { return false; }  // Tab may be the key
};

// "super+shift+space" -> modifiers and key.
std::pair<std::vector<std::string>, std::string> split_hotkey(const std::string& combination) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= gives even an empty string one empty part, so parts.back() below has something to read.
  // For "super+shift+space" the last search finds no plus, and start becomes 18, past the size of
  // 17, which ends the loop.
  while (start <= combination.size()) {
    std::size_t plus = combination.find('+', start);
    if (plus == std::string::npos) {
      plus = combination.size();
    }
    parts.push_back(text::trim(combination.substr(start, plus - start)));
    start = plus + 1;
  }
  const std::string key = parts.back();
  parts.pop_back();
  return {parts, key};
}

}  // namespace

void HotkeySection::add_hotkey_rows(QFormLayout& form) {
  hotkey = new HotkeyField;
  mode = new QComboBox;
  mode->addItem("Hold to talk", "hold");
  mode->addItem("Press to start, press again to stop", "toggle");
  hotkey_note = new QLabel;
  hotkey_note->setWordWrap(true);
  hotkey_note->setStyleSheet("color: #b00020");
  hotkey_note->hide();
  form.addRow("Hotkey", hotkey);
  form.addRow("", hotkey_note);
  form.addRow("Mode", mode);
}

void HotkeySection::add_listener_rows(QFormLayout& form) {
  input_devices =
      new QCheckBox("Read the hotkey from the keyboard devices (needs the input group)");
  input_devices->setToolTip(
      "For Wayland desktops that offer no other way; takes effect at the "
      "next start");
  form.addRow("", input_devices);
  form.addRow("", new QLabel("Takes effect at the next start of Tovira."));
  // Without a compositor the three binding widgets stay null, which show_binding_lines checks for.
  if (!bound_by_) {
    return;
  }
  binding_note = new QLabel;
  binding_note->setWordWrap(true);
  binding_lines = new QPlainTextEdit;
  binding_lines->setReadOnly(true);
  binding_lines->setLineWrapMode(QPlainTextEdit::NoWrap);
  binding_lines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  binding_lines->setMaximumHeight(binding_lines->fontMetrics().lineSpacing() * 5);
  binding_copy = new QPushButton("Copy");
  QObject::connect(binding_copy, &QPushButton::clicked, binding_copy,
                   [this] { QApplication::clipboard()->setText(binding_lines->toPlainText()); });
  // The text changes on a recorded key press and on loading, so the lines follow both.
  QObject::connect(hotkey, &QLineEdit::textChanged, binding_copy, [this] { show_binding_lines(); });
  form.addRow("Desktop binding", binding_note);
  form.addRow("", binding_lines);
  form.addRow("", binding_copy);
  show_binding_lines();
}

void HotkeySection::show_binding_lines() const {
  if (binding_lines == nullptr || !bound_by_) {
    return;
  }
  const auto [modifiers, key] = typed_hotkey();
  const compositor_binding::Lines lines =
      compositor_binding::for_compositor(*bound_by_, modifiers, key);
  binding_note->setText(
      q("This desktop lets no program listen to the keyboard: the hotkey "
        "works once these lines are in " +
        lines.where + "."));
  binding_lines->setPlainText(q(lines.text));
}

void HotkeySection::load_hotkey(const Config& config) const {
  hotkey_note->clear();
  hotkey_note->hide();
  std::vector<std::string> keys;
  for (const std::string& modifier : config.HOTKEY_MODIFIERS()) {
    keys.push_back(shown_modifier(modifier, labels_));
  }
  keys.push_back(config.HOTKEY_KEY());
  hotkey->setText(q(joined(keys, "+")));
  // The index relies on the order in which add_hotkey_rows adds the items; a value other than
  // "toggle" selects hold.
  mode->setCurrentIndex(config.HOTKEY_MODE() == "toggle" ? 1 : 0);
  input_devices->setChecked(config.HOTKEY_INPUT_DEVICES());
  // setText emits textChanged only when the text differs, so the lines are brought up to date here
  // as well.
  show_binding_lines();
}

// The modifiers come back as the field writes them: a "cmd" that shown_modifier renamed on loading
// returns as "super".
std::pair<std::vector<std::string>, std::string> HotkeySection::typed_hotkey() const {
  return split_hotkey(trimmed_text(hotkey));
}

std::string HotkeySection::chosen_mode() const {
  return mode->currentData().toString().toStdString();
}

void HotkeySection::show_hotkey_note(const std::string& reason) const {
  hotkey_note->setText(q(reason));
  hotkey_note->show();
}

}  // namespace tovira
