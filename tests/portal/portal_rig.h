#pragma once
// The real xdg-desktop-portal front end on the rig's session bus, with the scriptable test back
// end behind it (found through a .portal file in a folder of the test's own).

#include <QProcess>
#include <QString>
#include <QVariantList>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovira::portal_test {

namespace fs = std::filesystem;

// Polls `done` until it holds or `seconds` pass.
bool wait_until(const std::function<bool()>& done, double seconds = 15.0);

class PortalRig {
 public:
  enum class Front {
    Real,             // the installed xdg-desktop-portal before the test back end
    None,             // the back end alone: no portal on the bus
    RemoteDesktopV2,  // a stand-in front end with restore tokens, which 1.16 lacks
  };
  // With `forward_to_wayland` the back end plays the keysyms it is sent on a virtual keyboard of
  // the rig's Wayland session, as a desktop would.
  explicit PortalRig(const std::string& name, Front front = Front::Real,
                     bool forward_to_wayland = false);
  ~PortalRig();
  PortalRig(const PortalRig&) = delete;
  PortalRig& operator=(const PortalRig&) = delete;
  PortalRig(PortalRig&&) = delete;
  PortalRig& operator=(PortalRig&&) = delete;

  // Empty when everything came up; else what did not.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  // Calls a method of the back end's control interface; its first answer value.
  QVariant control(const QString& method, const QVariantList& arguments = {});
  // The "keysym state" lines the back end recorded.
  [[nodiscard]] std::vector<std::string> keysyms() const;
  // The lines after the first `from`, once there are `count` of them (the front end answers a
  // keysym call before the back end has it); what there is after a time limit otherwise.
  [[nodiscard]] std::vector<std::string> keysyms_after(std::size_t from, std::size_t count) const;
  void stop_front_end();
  [[nodiscard]] std::string logs() const;

 private:
  bool start(QProcess& process, const QString& program, const QStringList& arguments,
             const QStringList& environment, const fs::path& log, const QString& bus_name);

  fs::path dir_;
  QString control_name_;
  std::string failure_;
  QProcess backend_;
  QProcess front_end_;
};

}  // namespace tovira::portal_test
