#pragma once

namespace tovira {

// macOS: Qt clipboard; keystrokes, notifications and the front-application query through
// `osascript`; sounds through `afplay`.
void install_macos_desktop();

}  // namespace tovira
