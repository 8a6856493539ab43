#pragma once

// What the client benchmarks share: a free loopback port for a fake service or a relay, and a
// voice-like signal that the encoders and the silence checks treat as speech.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tovira::bench {

// A port nothing listens on now; 0 when none could be had.
inline int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return 0;
  }
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// A voice-like signal at 16 kHz: a buzz with moving formants and syllable-rate loudness.
inline std::vector<float> voice(std::size_t frames) {
  std::vector<float> samples(frames);
  double phase = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double pitch = 120.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * pitch / 16000.0;
    double value = 0.0;
    for (int h = 1; h < 20; ++h) {
      value += std::sin(h * phase) / h * std::exp(-std::pow((h * pitch - 700.0) / 500.0, 2));
    }
    samples[i] =
        static_cast<float>(0.3 * value * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t)));
  }
  return samples;
}

}  // namespace tovira::bench
