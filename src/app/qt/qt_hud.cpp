/*
 * Adapts the Qt overlay panel to the Hud interface: calls are forwarded one for one, and the
 * constructor ties the panel's remembered corner to the global config. qt_hud_panel goes the other
 * way, from the interface back to the panel, through a checked downcast.
 */
#include "app/qt/qt_hud.h"

#include <utility>

#include "config/config.h"
#include "hud/hud.h"

namespace tovira {

namespace {

class QtHud : public Hud {
 public:
  explicit QtHud(std::shared_ptr<OverlayHints> hints) : hud_(std::move(hints)) {
    hud_.set_position_memory(
        {[]() -> std::optional<QPoint> {
           // Asked at each call; with no corner kept the answer is nullopt, not a point such as
           // (0, 0).
           const auto kept = config.overlay_position();
           if (!kept) {
             return std::nullopt;
           }
           return QPoint(kept->first, kept->second);
         },
         [](QPoint corner) { config.set_overlay_position(corner.x(), corner.y()); }});
  }
  [[nodiscard]] bool is_supported() const override { return hud_.is_supported(); }
  void show() override { hud_.show(); }
  void hide() override { hud_.hide(); }
  void update(const HudUpdate& update) override { hud_.update(update); }
  ToviraHUD& panel() { return hud_; }

 private:
  ToviraHUD hud_;
};

}  // namespace

std::shared_ptr<Hud> make_qt_hud(std::shared_ptr<OverlayHints> hints) {
  return std::make_shared<QtHud>(std::move(hints));
}

ToviraHUD* qt_hud_panel(Hud& hud) {
  auto* qt = dynamic_cast<QtHud*>(&hud);
  return qt != nullptr ? &qt->panel() : nullptr;
}

}  // namespace tovira
