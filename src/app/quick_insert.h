#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dictation_state.h"
#include "app/guarded.h"
#include "app/services.h"
#include "wording/spacing.h"

namespace tovira {

// Whether undo-and-paste can be trusted to replace the quick text in that application
// (terminals cannot). Names are matched exactly.
bool is_safe_app_for_undo_replace(const std::string& app_name);

// The notification after the final text could not replace the quick text, naming why.
std::string final_copy_notification_message(const std::string& replace_skip_reason);

// Low-latency release mode's delivery: the draft pasted at once on release, then the final
// transcript either replaced in place (undo, paste) when that is still safe, or copied to the
// clipboard for the user. Runs on the processing thread; the replacement's clipboard restore
// runs later on a timer thread.
class QuickInsert {
 public:
  static constexpr double SAFE_REPLACE_WINDOW_SECONDS = 12.0;

  QuickInsert(DictationState& dictation, const AppServices& services);

  // Whether this hold may use the quick insert: the mode is on and the front application is
  // unknown or safe for replacement.
  [[nodiscard]] bool should_use_for_active_app() const;

  // Forgets the previous hold's quick insert.
  void forget_optimistic_insert();
  // What goes around a text pasted for this dictation (its mode's text, the space between
  // dictations), asked once, of the draft.
  using Frame = std::function<wording::Framing(const std::string& text)>;

  // Refines the draft (when refinement is on) and pastes it inside `frame`'s framing; the draft as
  // refined, or nothing when there was nothing to paste or the paste failed.
  std::optional<std::string> insert_draft(const std::string& draft, const Frame& frame = {});
  // The framing of the draft pasted last; the final text that replaces it gets the same.
  [[nodiscard]] wording::Framing framing() const { return framing_.get(); }
  // The final transcript after a quick insert: left alone when equivalent, else replaced in
  // place, else copied to the clipboard. Nothing when the final text is in place; else why it
  // was left on the clipboard.
  std::optional<std::string> deliver_final(const std::string& quick_text,
                                           const std::string& final_text);

  bool attempt_safe_in_place_replace(const std::string& quick_text, const std::string& final_text);
  // Records why the replacement was refused; always false.
  bool replace_skip(const std::string& reason);
  [[nodiscard]] std::string final_copy_notification_message() const {
    return tovira::final_copy_notification_message(replace_skip_reason_.get());
  }
  void restore_clipboard_delayed(const std::string& text, double delay = 0.2);
  // After the draft stayed as it was: the clipboard's earlier text back, unless a newer copy
  // replaced the draft there.
  void put_back_clipboard_delayed(const std::string& before, const std::string& pasted) noexcept;
  // Whether the user chose to keep the dictated text on the clipboard after a paste.
  [[nodiscard]] bool keep_on_clipboard() const;

  // The record the replacement checks: what was pasted quickly, and when.
  void record_optimistic_insert(const std::string& text, double at_seconds);
  [[nodiscard]] std::string optimistic_insert_text() const { return optimistic_insert_text_.get(); }
  [[nodiscard]] std::string replace_skip_reason() const { return replace_skip_reason_.get(); }

 private:
  DictationState& dictation_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<SpeechService> speech_;
  std::shared_ptr<Tasks> tasks_;
  std::shared_ptr<Settings> settings_;

  Guarded<std::string> optimistic_insert_text_;  // the draft without its framing
  Guarded<wording::Framing> framing_;
  std::atomic<double> optimistic_insert_at_{0.0};
  std::atomic<double> safe_replace_window_seconds_{SAFE_REPLACE_WINDOW_SECONDS};
  Guarded<std::string> replace_skip_reason_;
  // The user's clipboard as it was before the quick insert overwrote it; a successful in-place
  // replacement puts this back rather than the draft that the quick paste left there.
  Guarded<std::optional<std::string>> clipboard_before_quick_insert_;
};

}  // namespace tovira
