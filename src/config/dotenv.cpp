#include "config/dotenv.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "common/atomic_file.h"
#include "common/text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovira {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Escapes the common readers honour inside double quotes.
std::string unescape_double_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      switch (next) {
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case 'r':
          out += '\r';
          ++i;
          continue;
        case '"':
          out += '"';
          ++i;
          continue;
        case '\\':
          out += '\\';
          ++i;
          continue;
        default:
          break;
      }
    }
    out += s[i];
  }
  return out;
}

// Finds the closing quote of a value that starts with `quote` at raw[0]; npos when unclosed.
std::size_t closing_quote(std::string_view raw, char quote) {
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (quote == '"' && raw[i] == '\\') {
      ++i;
      continue;
    }
    if (raw[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A value written so that parse_dotenv reads it back whole.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> write_dotenv_value(const std::filesystem::path& path,
                                              const std::string& name, const std::string& value) {
  if (name.find("API_KEY") != std::string::npos) {
    return "keys are not written to .env files";
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return "the value holds a line break";
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::string existing;
  const bool present = std::filesystem::exists(path, ec);
  if (present) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    existing = buffer.str();
  }
  std::string out;
  bool replaced = false;
  std::istringstream lines(existing);
  for (std::string line; std::getline(lines, line);) {
    std::string_view body = strip_blanks(line);
    if (body.starts_with("export ")) {
      body = strip_blanks(body.substr(7));
    }
    if (body.starts_with(name) && strip_blanks(body.substr(name.size())).starts_with('=')) {
      if (replaced) {
        continue;
      }
      line = name + "=" + quoted(value);
      replaced = true;
    }
    out += line + "\n";
  }
  if (!replaced) {
    out += name + "=" + quoted(value) + "\n";
  }
  // A new file is private to its owner; an existing one keeps its permissions.
  return write_file_atomically(path, out);
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);  // byte-order mark
  }
  // Quoted values may span lines, so the text is walked rather than split up front.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      eol = text.size();
    }
    std::string_view line = strip_blanks(text.substr(pos, eol - pos));
    std::size_t next = eol + 1;

    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    if (line.substr(0, 7) == "export ") {
      line = strip_blanks(line.substr(7));
    }

    std::size_t name_end = 0;
    if (!line.empty() && is_name_start(line.front())) {
      name_end = 1;
      while (name_end < line.size() && is_name_char(line[name_end])) {
        ++name_end;
      }
    }
    const std::string_view rest = strip_blanks(line.substr(name_end));
    if (name_end == 0 || rest.empty() || rest.front() != '=') {
      pos = next;  // not NAME=value: skipped, the load goes on
      continue;
    }
    const std::string name(line.substr(0, name_end));
    std::string_view raw = strip_blanks(rest.substr(1));

    std::string value;
    bool valid = true;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      // The quoted value may continue on the following lines.
      const auto line_start = static_cast<std::size_t>(raw.data() - text.data());
      std::string_view from_quote = text.substr(line_start);
      const std::size_t close = closing_quote(from_quote, quote);
      if (close == std::string_view::npos) {
        valid = false;
      } else {
        const std::string_view inner = from_quote.substr(1, close - 1);
        value = quote == '"' ? unescape_double_quoted(inner) : std::string(inner);
        const std::size_t after = line_start + close + 1;
        std::size_t after_eol = text.find('\n', after);
        if (after_eol == std::string_view::npos) {
          after_eol = text.size();
        }
        // Only blanks or a comment may follow the closing quote.
        const std::string_view tail = strip_blanks(text.substr(after, after_eol - after));
        if (!tail.empty() && tail.front() != '#') {
          valid = false;
        }
        next = after_eol + 1;
      }
    } else {
      // Unquoted: an inline comment starts at " #".
      const std::size_t hash = raw.find(" #");
      const std::size_t tab_hash = raw.find("\t#");
      const std::size_t cut = std::min(hash, tab_hash);
      if (cut != std::string_view::npos) {
        raw = strip_blanks(raw.substr(0, cut));
      }
      value = std::string(raw);
    }
    if (valid) {
      entries.emplace_back(name, std::move(value));
      pos = next;
    } else {
      pos = eol + 1;  // a bad value never swallows the lines after it
    }
  }
  return entries;
}

int load_dotenv_file(const std::filesystem::path& path, bool override_existing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return 0;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return 0;
  }
  return set_environment(parse_dotenv(buffer.str()), override_existing);
}

int set_environment(const std::vector<std::pair<std::string, std::string>>& variables,
                    bool override_existing) {
  // setenv() walks the whole environment for every name, so a file of n new names took n² steps
  // (8 s for 100,000). Here one pass builds the new environment, which is then put in place.
  // The strings and the array live as long as the process, beyond the static destructors: the
  // environment points into them, and libraries read it while the process ends.
  static auto& kept = *new std::deque<std::string>;  // NOLINT(cppcoreguidelines-owning-memory)
  static auto& current = *new std::vector<char*>;    // NOLINT(cppcoreguidelines-owning-memory)

  std::vector<char*> next;
  std::unordered_map<std::string_view, std::size_t> position;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (position.emplace(name, next.size()).second) {
      next.push_back(*entry);  // getenv finds the first of a name
    }
  }
  int count = 0;
  for (const auto& [name, value] : variables) {
    // A value with a NUL byte cannot live in the environment; skip it rather than truncate.
    if (value.find('\0') != std::string::npos || name.empty() ||
        name.find('=') != std::string::npos) {
      continue;
    }
    ++count;
    const auto found = position.find(name);
    if (found != position.end() && !override_existing) {
      continue;
    }
    std::string& pair = kept.emplace_back(name);
    pair.append("=").append(value);
    if (found != position.end()) {
      next[found->second] = pair.data();
    } else {
      position.emplace(std::string_view(pair).substr(0, name.size()), next.size());
      next.push_back(pair.data());
    }
  }
  next.push_back(nullptr);
  current.swap(next);
  environ = current.data();  // start-up, before the worker threads exist
  return count;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    env.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  return env;
}

int remove_api_keys_from_environment() {
  int removed = 0;
  // A copy is walked: unsetenv rearranges the process's own array.
  for (const auto& [name, value] : current_environment()) {
    // Start-up, before the worker threads exist.
    if (name.find("API_KEY") != std::string::npos &&
        ::unsetenv(name.c_str()) == 0) {  // NOLINT(concurrency-mt-unsafe)
      ++removed;
    }
  }
  return removed;
}

}  // namespace tovira
