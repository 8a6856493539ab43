#pragma once

// What the recording writer asks of the operating system. The platform family's part
// (src/platform/<family>_recordings.cpp, chosen by the build).

namespace tovira::recordings {

// Puts the calling thread (the writer's) behind the threads a user waits on; nothing where the
// platform has no per-thread priority to lower.
void lower_writer_thread_priority();

// Flushes what was written to the file to the device.
void sync_data(int fd);

}  // namespace tovira::recordings
