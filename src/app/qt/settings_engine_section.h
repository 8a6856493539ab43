#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/qt/settings_models_list.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;

namespace tovira {

class Config;

// The settings window's speech engine and models: the built-in engine or a service, the models
// the built-in engine can use (ModelsList), a folder of the user's own, and when the model is let
// go. The engine and the model in use take effect as they are chosen; the idle time with Save.
// Part of SettingsWindow; UI thread.
class EngineSection {
 public:
  QRadioButton* engine_local = nullptr;
  QRadioButton* engine_service = nullptr;
  // The first run's offer, with no key and no model: the built-in engine first.
  QGroupBox* first_run = nullptr;
  QPushButton* first_run_download = nullptr;
  QPushButton* first_run_service = nullptr;
  ModelsList* models = nullptr;
  QPushButton* use_folder_button = nullptr;
  QLabel* folder_note = nullptr;  // the user's own folder in use, or what a chosen one lacks
  QSpinBox* unload_minutes = nullptr;

  EngineSection(const EngineSection&) = delete;
  EngineSection& operator=(const EngineSection&) = delete;

  // Makes `folder` the model in use when it holds a whole checkpoint; says what it lacks if not.
  bool use_folder(const std::filesystem::path& folder);

 protected:
  // `models` carries where models live and how the list reaches its worker threads; its
  // in_use, use and on_changed are the section's own.
  EngineSection(Config& config, ModelsListOptions models);
  ~EngineSection() = default;

  // The section's page; `owner` is the window it shows in.
  QWidget* build_engine_page(QWidget& owner);
  void load_engine();
  // The built-in engine is chosen and its model is not on this computer.
  [[nodiscard]] bool model_missing() const;
  // What to do when model_missing(): download the model, or choose another folder.
  [[nodiscard]] std::optional<std::string> model_problem() const;
  // No key and no model: the first run, which offers the built-in engine.
  [[nodiscard]] bool first_run_offered() const;

  // The window's part: writes a setting for this run and the next; why it could not be kept.
  virtual std::optional<std::string> store_setting(const std::string& name,
                                                   const std::string& value) = 0;
  // The engine, the model in use or a model on disk changed: the window says so and applies.
  virtual void engine_settings_changed() = 0;
  virtual void show_service_page() = 0;

 private:
  void choose_engine(bool local);
  void show_model_folder();

  Config& config_;
  ModelsListOptions models_options_;
  QWidget* owner_ = nullptr;
};

}  // namespace tovira
