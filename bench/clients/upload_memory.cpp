// Prints the memory a retry's upload takes: a kept WAV file of the given size goes to a fake
// service in another process, from its file, and the growth of this process's peak resident set
// is reported beside the file's size (before: the file read whole and copied by libcurl, twice
// its size).
//
//   upload_memory FAKE_SERVER_BINARY [megabytes] [memory]
//
// With "memory", the recording is read into memory first and sent from there, as a fresh
// dictation's is: one copy, the recording itself, and none made for the upload.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/service_settings.h"
#include "transcribe/transcribe.h"

namespace {

long peak_kilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: upload_memory FAKE_SERVER_BINARY [megabytes]\n");
    return 2;
  }
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 300;
  const fs::path dir =
      fs::temp_directory_path() / ("tovira-upload-memory-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path port_file = dir / "port";
  const fs::path wav = dir / "recovered.wav";
  {
    std::ofstream out(wav, std::ios::binary);
    std::vector<char> block(1 << 20, 0x11);
    for (std::size_t i = 0; i < megabytes; ++i) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The service in a process of its own, so its copy of the body does not count here.
  std::string port_arg = port_file.string();
  std::vector<char*> server_argv{argv[1], const_cast<char*>("--port-file"), port_arg.data(),
                                 nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, argv[1], nullptr, nullptr, server_argv.data(), environ) != 0) {
    std::fprintf(stderr, "server %s did not start\n", argv[1]);
    return 1;
  }
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(port_file) >> port;
  }
  const tovira::ServiceSettings settings{"sk-bench", "http://127.0.0.1:" + port + "/v1",
                                         "whisper-1", "r"};
  const long before = peak_kilobytes();
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  try {
    if (argc > 3 && std::string(argv[3]) == "memory") {
      std::ifstream in(wav, std::ios::binary);
      tovira::WavBytes bytes(fs::file_size(wav));
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      text = tovira::transcribe_audio_with(settings, "en", bytes, std::nullopt, {});
    } else {
      text = tovira::transcribe_file_with(settings, "en", wav, std::nullopt, {});
    }
  } catch (const std::exception& error) {
    text = std::string("failed: ") + error.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = peak_kilobytes();
  std::printf(
      "file %zu MB, upload %.2f s (%s), peak RSS before %.1f MB, after %.1f MB, growth %.1f MB\n",
      megabytes, seconds, text.c_str(), static_cast<double>(before) / 1024.0,
      static_cast<double>(after) / 1024.0, static_cast<double>(after - before) / 1024.0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
