// fake-openai-server: an OpenAI-compatible speech service on 127.0.0.1 for end-to-end tests and
// benchmark scripts. It serves POST {base}/audio/transcriptions and {base}/chat/completions with
// base "http://127.0.0.1:PORT/v1", and runs until SIGTERM or SIGINT.
//
//   --port N                  port to listen on (default 0: a free port)
//   --port-file PATH          write the chosen port there (atomically, once listening)
//   --log-file PATH           append one JSON line per request: path, headers (Authorization
//                             masked), multipart parts (name, filename, content type, size, and
//                             the text of text parts) or the JSON body, and "received_ms", the
//                             CLOCK_MONOTONIC time in ms at which the whole request had been read
//   --transcript TEXT         transcript to answer with; repeat the flag for a sequence, the last
//                             one then repeats (default "hello world")
//   --refined TEXT            refined text to answer with, repeatable likewise (default: the
//                             transcript found in the request's user message)
//   --transcription-status N  answer transcriptions with status N and a JSON error body
//   --refine-status N         answer chat completions with status N and a JSON error body
//   --delay SECONDS           wait this long before every answer
//   --keep-alive SECONDS      keep idle connections open this long, as a real service does
//                             (default 0: close each after its answer)
//
// The chosen port is also printed on standard output as one line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_openai.h"

namespace {

using tovira::testing::FakeOpenAIServer;
using tovira::testing::FakeResponse;
using tovira::testing::RecordedRequest;

struct Options {
  int port = 0;
  std::string port_file;
  std::string log_file;
  std::vector<std::string> transcripts;
  std::vector<std::string> refined;
  int transcription_status = 200;
  int refine_status = 200;
  double delay = 0.0;
  int keep_alive = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "fake-openai-server: " << problem
      << "\nflags: --port N --port-file PATH --log-file PATH --keep-alive SECONDS --transcript TEXT"
         " --refined TEXT --transcription-status N --refine-status N --delay SECONDS\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value for " + flag);
    const std::string value = argv[++i];
    try {
      if (flag == "--port")
        options.port = std::stoi(value);
      else if (flag == "--port-file")
        options.port_file = value;
      else if (flag == "--log-file")
        options.log_file = value;
      else if (flag == "--transcript")
        options.transcripts.push_back(value);
      else if (flag == "--refined")
        options.refined.push_back(value);
      else if (flag == "--transcription-status")
        options.transcription_status = std::stoi(value);
      else if (flag == "--refine-status")
        options.refine_status = std::stoi(value);
      else if (flag == "--delay")
        options.delay = std::stod(value);
      else if (flag == "--keep-alive")
        options.keep_alive = std::stoi(value);
      else
        usage("unknown flag " + flag);
    } catch (const std::logic_error&) {
      usage("bad value for " + flag);
    }
  }
  return options;
}

// Shows enough of a bearer token to tell keys apart, never the key itself.
std::string masked(const std::string& value) {
  const std::string scheme = "Bearer ";
  if (value.rfind(scheme, 0) != 0) return "***";
  const std::string token = value.substr(scheme.size());
  if (token.size() < 12) return scheme + "***";
  return scheme + "***" + token.substr(token.size() - 4);
}

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string log_line(const RecordedRequest& request, double received_ms) {
  nlohmann::ordered_json line;
  line["path"] = request.path;
  line["received_ms"] = received_ms;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.headers) {
    headers[name] = (name == "Authorization" || name == "authorization") ? masked(value) : value;
  }
  line["headers"] = headers;
  if (!request.parts.empty()) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& part : request.parts) {
      nlohmann::ordered_json item = {{"name", part.name},
                                     {"filename", part.filename},
                                     {"content_type", part.content_type},
                                     {"size", part.content.size()}};
      if (part.filename.empty()) item["text"] = part.content;
      parts.push_back(item);
    }
    line["parts"] = parts;
  } else {
    auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    line["body"] = body.is_discarded() ? nlohmann::ordered_json(request.body) : body;
  }
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The n-th answer of a sequence; the last one repeats.
const std::string& pick(const std::vector<std::string>& sequence, std::size_t n) {
  return sequence[std::min(n, sequence.size() - 1)];
}

FakeResponse error_answer(int status) {
  return FakeResponse::json(
      status, R"({"error":{"message":"Fake failure","type":"server_error","code":null}})");
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (options.transcripts.empty()) options.transcripts.emplace_back("hello world");

  // Signals are taken by sigwait below; every server thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeOpenAIServer server(options.port, options.keep_alive);
  std::mutex log_mutex;
  std::ofstream log;
  if (!options.log_file.empty()) log.open(options.log_file, std::ios::app);
  std::size_t transcriptions = 0;
  std::size_t completions = 0;

  server.set_observer([&](const RecordedRequest& request) {
    if (!log.is_open()) return;
    const double received_ms = monotonic_ms();
    std::lock_guard lock(log_mutex);
    log << log_line(request, received_ms) << '\n' << std::flush;
  });
  server.set_responder([&](const RecordedRequest& request) {
    FakeResponse answer;
    std::lock_guard lock(log_mutex);
    if (request.path == "/v1/audio/transcriptions") {
      answer = options.transcription_status != 200
                   ? error_answer(options.transcription_status)
                   : FakeResponse::transcription(pick(options.transcripts, transcriptions++));
    } else if (request.path == "/v1/chat/completions") {
      if (options.refine_status != 200) {
        answer = error_answer(options.refine_status);
      } else if (!options.refined.empty()) {
        answer = FakeResponse::completion(pick(options.refined, completions++));
      } else {
        answer = FakeResponse::completion(
            tovira::testing::transcript_in_refine_request(request).value_or(""));
      }
    } else {
      answer = FakeResponse::json(404, R"({"error":{"message":"Not found"}})");
    }
    answer.delay_before_answer = options.delay;
    return answer;
  });

  if (!options.port_file.empty()) {
    const std::string partial = options.port_file + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << server.port() << '\n';
    }
    std::filesystem::rename(partial, options.port_file);
  }
  std::cout << server.port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
