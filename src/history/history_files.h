#pragma once

// The history's files on disk: made private, moved aside when damaged, and what the ones moved
// aside still say about recordings.

#include <filesystem>
#include <string>

#include "history/history.h"

namespace tovira::history_files {

// Creates the file readable by its owner only (its folder too), and narrows one that already
// exists. True when it was made now. Throws history_sql::SqlFailure when it cannot be made.
bool create_private_file(const std::filesystem::path& file);

// Removes `file` and its companions when it is empty: a file that was made and never became a
// database is not left behind.
void remove_if_empty(const std::filesystem::path& file);

// Renames the file and its -wal and -shm companions to file.set-aside-<time stamp>.
struct MovedAside {
  std::filesystem::path aside;  // empty when it could not be moved
  std::string error;
};
MovedAside move_aside(const std::filesystem::path& file);

// Adds the audio named by every file moved aside from `file`, as far as each can be read.
void add_set_aside_audio(const std::filesystem::path& file, AudioToKeep& keep);

}  // namespace tovira::history_files
