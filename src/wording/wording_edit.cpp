/*
 * Turns the text of the vocabulary, replacements and modes files into rows and forms to edit, and
 * the edited rows and forms back into file text. For the two line-based files, the lines their
 * parsers accept are listed, checked row by row and merged back among the lines that are not
 * entries. Modes go through a draft that holds each mode's JSON with its form as opened and as
 * edited, so that only the differences are written. An edit gives either the whole new text or a
 * message naming the first row or mode refused.
 */
#include "wording/wording_edit.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "wording/replacements.h"
#include "wording/vocabulary.h"
#include "wording/wording_file.h"

namespace tovira::wording {

namespace {

// Keeps the members' order as the user wrote them.
using Json = nlohmann::ordered_json;

std::string row_refusal(std::size_t row, const std::string& message) {
  return "row " + std::to_string(row) + ": " + message;
}

// The original's lines with its entry lines taken, in order, by `entries`; the entries left over
// go at the end. Every other line (comments, blank lines, lines that were skipped) stays.
std::string merged(const std::string& original,
                   const std::function<bool(const std::string&)>& is_entry,
                   const std::vector<std::string>& entries) {
  std::string out;
  std::size_t next = 0;
  for (const std::string& line : lines_of(original)) {
    if (is_entry(line)) {
      // Old and new entries pair up by position, not by content. With two entries for a file of
      // three entry lines, the third line is dropped; with four, the fourth goes after the file's
      // last line.
      if (next < entries.size()) {
        out += entries[next++] + '\n';
      }
      continue;
    }
    out += line + '\n';
  }
  for (; next < entries.size(); ++next) {
    out += entries[next] + '\n';
  }
  return out;
}

// Asks the real parser about the line alone, so the editor and the parser agree on what an entry
// is. A term repeated in the file counts each time here, because duplicates only fall out when the
// whole text is parsed.
bool is_vocabulary_entry(const std::string& line) {
  return !parse_vocabulary(line).terms.empty();
}

bool is_replacement_entry(const std::string& line) {
  return !parse_replacements(line).rules.empty();
}

bool has_control(const std::string& field) {
  return std::ranges::any_of(text::decode(field), [](char32_t c) { return text::is_control(c); });
}

std::optional<bool> bool_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// A member of another type reads like a missing one. The form then shows it as empty, and the
// value stays in the JSON until that field is edited.
std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return "";
  }
  return found->get<std::string>();
}

// Reads leniently and reports nothing: an entry that is not an object gives a blank form, and
// items of "apps" that are not strings are passed over.
ModeForm form_of(const Json& entry) {
  ModeForm form;
  if (!entry.is_object()) {
    return form;
  }
  form.name = text_member(entry, "name");
  if (const auto apps = entry.find("apps"); apps != entry.end() && apps->is_array()) {
    for (const Json& app : *apps) {
      if (app.is_string()) {
        form.apps.push_back(app.get<std::string>());
      }
    }
  }
  form.refine = bool_member(entry, "refine");
  form.style = text_member(entry, "style");
  form.language = text_member(entry, "language");
  form.engine = text_member(entry, "engine");
  form.spoken_punctuation = bool_member(entry, "spoken_punctuation");
  form.before = text_member(entry, "before");
  form.after = text_member(entry, "after");
  form.spacing = bool_member(entry, "spacing");
  return form;
}

// An emptied field removes the member instead of storing "", so the mode no longer says anything
// about that part.
void put_text(Json& object, const char* name, const std::string& value) {
  if (value.empty()) {
    object.erase(name);
  } else {
    object[name] = value;
  }
}

// No value and false differ: false is written out as a setting of the mode, while no value removes
// the member.
void put_bool(Json& object, const char* name, const std::optional<bool>& value) {
  if (value) {
    object[name] = *value;
  } else {
    object.erase(name);
  }
}

// Why the form cannot be written, or nothing.
std::optional<std::string> form_problem(const ModeForm& form, std::vector<std::string>& apps) {
  if (text::trim(form.name).empty()) {
    return "give it a name";
  }
  // Besides checking, this fills `apps` with the trimmed names, blank ones left out, which
  // written_mode then stores.
  for (const std::string& app : form.apps) {
    if (!text::trim(app).empty()) {
      apps.push_back(text::trim(app));
    }
  }
  if (apps.empty()) {
    return "name at least one application";
  }
  // An empty engine passes, since it means the member is left out.
  if (!form.engine.empty() && form.engine != "service" && form.engine != "local") {
    return R"(the engine is neither "service" nor "local")";
  }
  return std::nullopt;
}

// The mode's JSON with every member a field changed written, the rest as it was.
Json written_mode(const ModesDraft::Entry& entry, const std::vector<std::string>& apps) {
  // Starting from the original JSON keeps members the form does not know, and the order of those
  // already there.
  Json mode = Json::parse(entry.original);
  if (!mode.is_object()) {
    mode = Json::object();
  }
  const ModeForm& was = entry.opened;
  const ModeForm& now = entry.form;
  // Name and apps are also written when the JSON lacks them, so a mode started from "{}" gets
  // both.
  if (now.name != was.name || !mode.contains("name")) {
    mode["name"] = text::trim(now.name);
  }
  if (now.apps != was.apps || !mode.contains("apps")) {
    mode["apps"] = apps;
  }
  if (now.refine != was.refine) {
    put_bool(mode, "refine", now.refine);
  }
  if (now.style != was.style) {
    put_text(mode, "style", now.style);
  }
  if (now.language != was.language) {
    put_text(mode, "language", now.language);
  }
  if (now.engine != was.engine) {
    put_text(mode, "engine", now.engine);
  }
  if (now.spoken_punctuation != was.spoken_punctuation) {
    put_bool(mode, "spoken_punctuation", now.spoken_punctuation);
  }
  if (now.before != was.before) {
    put_text(mode, "before", now.before);
  }
  if (now.after != was.after) {
    put_text(mode, "after", now.after);
  }
  if (now.spacing != was.spacing) {
    put_bool(mode, "spacing", now.spacing);
  }
  return mode;
}

}  // namespace

std::vector<std::string> vocabulary_lines(const std::string& text) {
  std::vector<std::string> terms;
  for (const std::string& line : lines_of(text)) {
    if (is_vocabulary_entry(line)) {
      terms.push_back(text::trim(line));
    }
  }
  return terms;
}

// Rows come in the file's order with the written side still escaped, unlike the rules of
// parse_replacements, which are sorted by length and unescaped. Saving them again therefore
// neither reorders the lines nor loses a "\n" written out.
std::vector<ReplacementLine> replacement_lines(const std::string& text) {
  std::vector<ReplacementLine> rows;
  for (const std::string& line : lines_of(text)) {
    if (!is_replacement_entry(line)) {
      continue;
    }
    const std::string trimmed = text::trim(line);
    // An arrow is sure to be found, because the parser has just made a rule of this line. The
    // first one splits it, as in the parser.
    const std::size_t arrow = trimmed.find("=>");
    std::string written = trimmed.substr(arrow + 2);
    if (!written.empty() && written.front() == ' ') {
      written.erase(0, 1);
    }
    rows.push_back({text::trim(std::string_view(trimmed).substr(0, arrow)), written});
  }
  return rows;
}

EditedFile edited_vocabulary(const std::string& original, const std::vector<std::string>& terms) {
  std::vector<std::string> lines;
  // Rows count from 1, and an empty row still uses up its number, so a refusal points at the row
  // in the caller's list.
  for (std::size_t row = 1; row <= terms.size(); ++row) {
    const std::string term = text::trim(terms[row - 1]);
    if (term.empty()) {
      continue;  // a row left empty is no term
    }
    // Needs its own check: the parser skips a comment without reporting a problem, so the term
    // would silently vanish from the vocabulary.
    if (term.front() == '#') {
      return {std::nullopt, row_refusal(row, "a term cannot start with \"#\" (a comment)")};
    }
    const Vocabulary parsed = parse_vocabulary(term);
    if (!parsed.problems.empty()) {
      return {std::nullopt, row_refusal(row, parsed.problems.front().message)};
    }
    lines.push_back(term);
  }
  return {merged(original, is_vocabulary_entry, lines), ""};
}

EditedFile edited_replacements(const std::string& original,
                               const std::vector<ReplacementLine>& rows) {
  std::vector<std::string> lines;
  for (std::size_t row = 1; row <= rows.size(); ++row) {
    const std::string spoken = text::trim(rows[row - 1].spoken);
    const std::string& written = rows[row - 1].written;
    // Only a row with both sides blank is skipped. A spoken side alone is kept, and its rule
    // removes the phrase from the text: "um" with nothing written becomes "um => ".
    if (spoken.empty() && text::trim(written).empty()) {
      continue;
    }
    std::string problem;
    if (spoken.empty()) {
      problem = "nothing to match: say what is spoken";
    } else if (spoken.front() == '#') {
      // The parser splits at the first arrow, so one in the spoken side would move the split. The
      // written side may hold "=>".
      problem = "the spoken side cannot start with \"#\" (a comment)";
    } else if (spoken.find("=>") != std::string::npos) {
      problem = "the spoken side cannot hold \"=>\"";
    } else if (has_control(spoken) || has_control(written)) {
      problem = R"(a line break or a tab is written "\n" or "\t")";
    }
    if (!problem.empty()) {
      return {std::nullopt, row_refusal(row, problem)};
    }
    lines.push_back(spoken);
    // The parser takes off one space after the arrow, the one added here, so a written side that
    // itself starts with a space keeps it.
    lines.back().append(" => ").append(written);
  }
  return {merged(original, is_replacement_entry, lines), ""};
}

std::optional<ModesDraft> open_modes(const std::string& text, std::string& error) {
  ModesDraft draft;
  if (text::trim(text).empty()) {
    draft.root = R"({"modes": []})";
    return draft;
  }
  // parse_modes decides what the file means; here only what is needed to edit it.
  const ModesParse parsed = parse_modes(text);
  if (!parsed.file) {
    error = parsed.error;
    return std::nullopt;
  }
  const Json root = Json::parse(text);
  draft.root = root.dump();
  draft.spoken_punctuation = parsed.file->spoken_punctuation;
  draft.spacing = parsed.file->spacing;
  // Walks the raw JSON and not the parsed modes, so entries that parsing skipped stay in the draft
  // and are not lost on saving. The form is stored twice: as opened, to compare with, and as the
  // one to edit.
  for (const Json& entry : root["modes"]) {
    const ModeForm form = form_of(entry);
    draft.modes.push_back({entry.dump(), form, form});
  }
  return draft;
}

EditedFile edited_modes(const ModesDraft& draft) {
  Json root = Json::parse(draft.root);
  Json modes = Json::array();
  for (std::size_t i = 0; i < draft.modes.size(); ++i) {
    const ModesDraft::Entry& entry = draft.modes[i];
    // An entry whose original is "{}" is checked even if its form is unchanged, so a blank new
    // mode is refused and not saved empty. Other unchanged entries skip the checks, even those the
    // form could not fully show.
    if (entry.form == entry.opened && entry.original != "{}") {
      modes.push_back(Json::parse(entry.original));  // untouched: as the user wrote it
      continue;
    }
    std::vector<std::string> apps;
    if (const auto problem = form_problem(entry.form, apps)) {
      std::string label = "mode " + std::to_string(i + 1);
      if (!text::trim(entry.form.name).empty()) {
        label += " (\"" + text::trim(entry.form.name) + "\")";
      }
      return {std::nullopt, label + ": " + *problem};
    }
    modes.push_back(written_mode(entry, apps));
  }
  root["modes"] = std::move(modes);
  // The two defaults are written only if the file already had them or they differ from the
  // built-in values, false here and true for spacing. A file without "spacing" gains it only when
  // spacing is turned off.
  if (root.contains("spoken_punctuation") || draft.spoken_punctuation) {
    root["spoken_punctuation"] = draft.spoken_punctuation;
  }
  if (root.contains("spacing") || !draft.spacing) {
    root["spacing"] = draft.spacing;
  }
  return {root.dump(2) + "\n", ""};
}

std::string escaped_field(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubling the backslash keeps a typed backslash and n apart from a line break: the first
      // becomes two backslashes and n, the second one backslash and n.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char next = field[i + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        // Steps over the second character of the pair, so that two backslashes and n give one
        // backslash and n, not a backslash and a line break.
        ++i;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace tovira::wording
