/*
 * Builds the behaviour and recordings groups, fills their boxes from the config and the disk, and
 * writes part of them back. The build methods must run first, because loading and storing go
 * straight through the widget pointers they set. Five check boxes share one table, toggles(), so
 * both directions use the same names and boxes. The start at login is not in that table: its state
 * is the presence of a desktop file.
 */
#include "app/qt/settings_behaviour_section.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/environment.h"
#include "common/paths.h"
#include "config/config.h"

namespace tovira {

namespace {

// XDG_CONFIG_HOME counts only as an absolute path: "/data/cfg" gives
// /data/cfg/autostart/tovira.desktop, while "cfg", empty or unset falls back to .config in the
// home directory.
std::filesystem::path default_autostart_file() {
  const std::string home = environment_value("XDG_CONFIG_HOME");
  const std::filesystem::path base =
      !home.empty() && home.front() == '/' ? std::filesystem::path(home) : home_dir() / ".config";
  return base / "autostart" / "tovira.desktop";
}

}  // namespace

BehaviourSection::BehaviourSection(std::filesystem::path autostart_file, std::string executable)
    : autostart_file_(autostart_file.empty() ? default_autostart_file()
                                             : std::move(autostart_file)),
      executable_(executable.empty() ? (executable_dir() / "tovira").string()
                                     : std::move(executable)) {}

QGroupBox* BehaviourSection::build_behaviour_group() {
  auto* behaviour = new QGroupBox("Behaviour");
  auto* behaviour_box = new QVBoxLayout(behaviour);
  refine = new QCheckBox("Refine text (grammar, punctuation)");
  low_latency = new QCheckBox("Low-latency release mode");
  overlay = new QCheckBox("Show HUD overlay");
  overlay_idle = new QCheckBox("Keep the overlay shown when idle");
  sounds = new QCheckBox("Sounds");
  autostart = new QCheckBox("Start at login");
  live_typing = new QCheckBox("Type the words while I speak (not in terminals)");
  live_typing->setToolTip(
      "Words go into the application as soon as they are certain and are never taken back; the "
      "rest follows at the release. On X11, only in toggle mode.");
  // The boxes have no parent until addWidget gives them to the group, which then owns them. This
  // order is the order on screen, with live_typing added last.
  for (QCheckBox* box : {refine, low_latency, overlay, overlay_idle, sounds, autostart}) {
    behaviour_box->addWidget(box);
  }
  behaviour_box->addWidget(live_typing);
  return behaviour;
}

QGroupBox* BehaviourSection::build_recordings_group() {
  auto* recordings = new QGroupBox("Recordings");
  keep_recordings = new QSpinBox;
  keep_recordings->setRange(0, 500);
  auto* keep_row = new QFormLayout(recordings);
  keep_row->addRow("Recordings kept", keep_recordings);
  keep_row->addRow("", new QLabel("0 keeps none after a successful dictation; those of failed "
                                  "dictations stay until retried."));
  return recordings;
}

// Built afresh at each call, so it holds the current box pointers; before build_behaviour_group
// they are null.
std::array<BehaviourSection::Toggle, 5> BehaviourSection::toggles() const {
  return {{{"refine", refine, true},
           {"low_latency", low_latency, false},
           {"overlay", overlay, false},
           {"overlay_idle", overlay_idle, false},
           {"sounds", sounds, true}}};
}

void BehaviourSection::load_behaviour(const Config& config) {
  for (const Toggle& toggle : toggles()) {
    // A toggle the config has no value for takes its default, so refine and sounds start checked
    // and the other three unchecked.
    toggle.box->setChecked(config.toggle(toggle.name).value_or(toggle.by_default));
  }
  std::error_code ec;
  // Whether the file exists is all that counts, not what it says. With the error code a failed
  // check doesn't throw and the box stays unchecked.
  autostart->setChecked(std::filesystem::exists(autostart_file_, ec));
  keep_recordings->setValue(config.KEEP_RECORDINGS());
  live_typing->setChecked(config.LIVE_TYPING());
}

// Leaves out keep_recordings and live_typing, although load_behaviour fills them.
void BehaviourSection::store_behaviour(Config& config) {
  for (const Toggle& toggle : toggles()) {
    config.set_toggle(toggle.name, toggle.box->isChecked());
  }
  write_autostart(autostart->isChecked());
}

void BehaviourSection::write_autostart(bool on) {
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(autostart_file_, ec);
    return;
  }
  // The stream cannot create directories, so the autostart folder has to exist before the file is
  // opened. Truncating rewrites the entry at each store with the box checked, so it names the
  // current executable_.
  std::filesystem::create_directories(autostart_file_.parent_path(), ec);
  std::ofstream out(autostart_file_, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Tovira\nComment=Hold-to-talk dictation\nExec="
      << executable_ << "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace tovira
