/*
 * Keeps the clipboard's earlier contents on disk during a paste, so that the next start can put
 * them back if the run ended midway. keep() stores them as CBOR beside the pasted text, and
 * recover_clipboard() loads both and compares that text with the present clipboard to tell whether
 * something else was copied since. The file is removed after a successful restore, when a newer
 * copy exists or when it cannot be read; it stays when the clipboard itself cannot be read or
 * written. With no path set, keep() and forget() do nothing and load() returns nothing.
 */
#include "paste/clipboard_rescue.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"

namespace tovira {
namespace {

using nlohmann::json;

// load() refuses a file with another number, so a change to the stored layout needs a new one.
constexpr int FORMAT = 1;

// Clipboard bytes may be an image or text in some other encoding; a CBOR byte string carries them
// unchanged, while its text strings are meant for UTF-8.
json as_binary(const std::string& bytes) {
  return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string from_binary(const json& value) {
  // Throws when the value is not binary; load() catches that and treats the file as unreadable.
  const auto& bytes = value.get_binary();
  return {bytes.begin(), bytes.end()};
}

// Gives the text's length and the type names but no content, since the result goes into a message:
// "12 characters of text, text/html".
std::string describe(const ClipboardContents& contents) {
  std::string what = contents.text
                         ? std::to_string(text::length(*contents.text)) + " characters of text"
                         : "no text";
  for (const ClipboardItem& item : contents.others) {
    what += ", " + item.type;
  }
  return what;
}

}  // namespace

std::optional<std::filesystem::path> ClipboardRescue::default_file() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  // An unset, empty or relative value gives no path, and so no file.
  if (folder == nullptr || *folder != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(folder) / "tovira-clipboard.cbor";
}

std::optional<std::string> ClipboardRescue::keep(const ClipboardContents& before,
                                                 const std::string& pasted) {
  if (!file_) {
    return std::nullopt;
  }
  json others = json::array();
  for (const ClipboardItem& item : before.others) {
    others.push_back({{"type", item.type}, {"bytes", as_binary(item.bytes)}});
  }
  const json kept{{"format", FORMAT},
                  {"text", before.text ? as_binary(*before.text) : json()},
                  {"others", std::move(others)},
                  {"pasted", as_binary(pasted)}};
  const std::vector<std::uint8_t> bytes = json::to_cbor(kept);
  return write_file_atomically(
      *file_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ClipboardRescue::forget() {
  if (!file_) {
    return;
  }
  // The error_code overload does not throw on a file system error, and a file already gone is no
  // error.
  std::error_code ignored;
  std::filesystem::remove(*file_, ignored);
}

std::optional<ClipboardRescue::Kept> ClipboardRescue::load() const {
  if (!file_) {
    return std::nullopt;
  }
  std::ifstream in(*file_, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // A file cut short, a missing member and a value of the wrong type all throw here, and each ends
  // as nothing loaded.
  try {
    const json kept = json::from_cbor(bytes);
    // Checked before the other members, whose layout is known only for this format.
    if (kept.at("format") != FORMAT) {
      return std::nullopt;
    }
    Kept result;
    if (!kept.at("text").is_null()) {
      result.before.text = from_binary(kept.at("text"));
    }
    for (const json& item : kept.at("others")) {
      result.before.others.push_back(
          ClipboardItem{item.at("type").get<std::string>(), from_binary(item.at("bytes"))});
    }
    result.pasted = from_binary(kept.at("pasted"));
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> recover_clipboard(Clipboard& clipboard, ClipboardRescue& rescue) {
  const std::optional<ClipboardRescue::Kept> kept = rescue.load();
  if (!kept) {
    // A file that is not one of ours (cut short, another format) holds nothing to put back.
    if (rescue.file() && std::filesystem::exists(*rescue.file())) {
      rescue.forget();
      return "[Clipboard] The clipboard kept by the last run could not be read; it is removed";
    }
    return std::nullopt;
  }
  // Nothing is read of the other types: only whether any is offered.
  const ClipboardContents now = clipboard.read_all(0);
  if (now.error) {
    return "[Clipboard] The last run ended during a paste; the clipboard could not be read (" +
           *now.error + "), so what it held then stays kept for the next start";
  }
  // If "hello" was pasted, a clipboard with just "hello" is still the paste and gets replaced,
  // while other text or any further type is a newer copy. An empty clipboard is no copy either, so
  // the old contents go back.
  const bool holds_other_copy =
      (now.text && *now.text != kept->pasted) || !now.others.empty() || !now.left_out.empty();
  if (holds_other_copy) {
    rescue.forget();
    return "[Clipboard] The last run ended during a paste; a copy made since stays on the "
           "clipboard";
  }
  // The file is forgotten only after this write succeeds; removing it earlier would lose the
  // contents if the write failed.
  if (const Attempt written = clipboard.write_all(kept->before); !written.ok()) {
    return "[Clipboard] The last run ended during a paste; what the clipboard held then could not "
           "be put back (" +
           written.reason() + ") and stays kept for the next start";
  }
  rescue.forget();
  return "[Clipboard] The last run ended during a paste; what the clipboard held then is back (" +
         describe(kept->before) + ")";
}

}  // namespace tovira
