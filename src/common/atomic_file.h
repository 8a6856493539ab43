#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovira {

// Replaces the file's whole content so that a reader (or a crash) sees either the old content
// or the new one, never a mix or an empty file: a temporary file in the same folder is written,
// flushed to disk and renamed over the target. Returns the failure's description, or nothing
// on success. Missing parent folders are not created here. A symbolic link stays a link: the file
// it leads to is the one replaced, and the replacement keeps that file's permissions.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content);

}  // namespace tovira
