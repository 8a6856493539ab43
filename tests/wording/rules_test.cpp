// The wording rules as tables: replacement boundaries, spoken punctuation without doubling,
// "scratch that", mode matching, the space between dictations and the vocabulary prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wording/modes.h"
#include "wording/replacements.h"
#include "wording/spacing.h"
#include "wording/spoken_punctuation.h"
#include "wording/vocabulary.h"
#include "wording/wording_store.h"

namespace tovira::wording {
namespace {

// One row of a table: the text as dictated and the text wanted. The loops print the input on
// failure, which tells the rows apart.
struct TextCase {
  const char* input;
  const char* expected;
};

TEST(Replacements, MatchWholeWordsCaseInsensitivelyAndKeepTheWrittenSide) {
  // The doubled backslashes reach the parser as a backslash and a letter, and the parser turns
  // them into a real line break or tab. "new york" stands before "new york city" on purpose: the
  // longer one must win although it comes later.
  const Replacements parsed = parse_replacements(
      "# names\n"
      "tovira => Tovira\n"
      "new york => New York\n"
      "new york city => NYC\n"
      "sig => Best,\\nAnna\n"
      "tab here => a\\tb\n"
      "c plus plus => C++\n");
  ASSERT_TRUE(parsed.problems.empty());
  // A match swallows the white space between its own words but not what follows it: in the "new
  // york" row the three spaces go and the tab after "york" stays. Punctuation counts as a word
  // boundary, so "TOVIRA," matches and keeps its comma.
  const std::vector<TextCase> cases = {
      {"i use tovira daily", "i use Tovira daily"},
      {"TOVIRA, Tovira and tOvIrA.", "Tovira, Tovira and Tovira."},
      {"toviras are not tovira", "toviras are not Tovira"},  // never inside another word
      {"mytovira stays", "mytovira stays"},
      {"new york city is big", "NYC is big"},      // the longest spoken side wins
      {"new   york\tis big", "New York\tis big"},  // any white space between the words
      {"new\nyork", "New York"},
      {"newyork stays", "newyork stays"},
      {"thanks sig", "thanks Best,\nAnna"},
      {"tab here", "a\tb"},
      {"learn c plus plus", "learn C++"},
      {"sig sig", "Best,\nAnna Best,\nAnna"},
      {"über tovira", "über Tovira"},
      {"tovirä stays", "tovirä stays"},  // a non-ASCII letter is part of the word
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(apply_replacements(c.input, parsed.rules), c.expected) << c.input;
  }
}

TEST(Replacements, WhatWasPutInIsNotMatchedAgain) {
  // The first rule writes "b c" and the text's own "c" becomes "d", giving "b c d". If inserted
  // text were matched again, its "c" would change too and the result would be "b d d".
  const Replacements parsed = parse_replacements("a => b c\nc => d\n");
  EXPECT_EQ(apply_replacements("a c", parsed.rules), "b c d");
}

TEST(Replacements, MalformedLinesAreNamedAndTheRestApplies) {
  const Replacements parsed =
      parse_replacements("good => Good\nno arrow here\n => nothing\n\nok => OK");
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_EQ(parsed.problems[0].line, 2u);
  EXPECT_EQ(parsed.problems[1].line, 3u);
  EXPECT_EQ(apply_replacements("good ok", parsed.rules), "Good OK");
}

TEST(SpokenPunctuation, EnglishTable) {
  // A spoken mark joins the word before it, and the word after a sentence end gets a capital, so
  // "yes" becomes "Yes"; after a bare line break the case stays. In "Hello comma, world. Period."
  // the written comma and full stop merge with the spoken ones. In "Wait, new line. Go" the comma
  // before the command stays and the full stop after it goes.
  const std::vector<TextCase> cases = {
      {"hello comma world period", "hello, world."},
      {"is it done question mark yes full stop", "is it done? Yes."},
      {"first line new line second line", "first line\nsecond line"},
      {"one new paragraph two", "one\n\ntwo"},
      {"he said open quote hi close quote", "he said \"hi\""},
      // The model's own marks beside a spoken one are not doubled.
      {"Hello, comma world.", "Hello, world."},
      {"Hello comma, world. Period.", "Hello, world."},
      {"Is it? Question mark.", "Is it?"},
      {"Done. Period", "Done."},
      {"Wait, new line. Go", "Wait,\nGo"},
      // Nothing spoken: the text stays exactly as it was, its line breaks too.
      {"Plain text,\nas written.", "Plain text,\nas written."},
      {"commas and periods stay words", "commas and periods stay words"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(apply_spoken_punctuation(c.input, "en"), c.expected) << c.input;
  }
}

TEST(SpokenPunctuation, ScratchThatDropsTheLastSentence) {
  const std::vector<TextCase> cases = {
      {"I went home. Actually no scratch that I stayed in.", "I went home. I stayed in."},
      {"I went home. Scratch that.", ""},
      {"Keep this. Drop this. Scratch that", "Keep this."},
      {"Keep this. Drop this, scratch that, and this stays.", "Keep this. And this stays."},
      {"line one new line drop me scratch that line two", "line one\nline two"},
      {"scratch that hello", "hello"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(apply_spoken_punctuation(c.input, "en"), c.expected) << c.input;
  }
}

TEST(SpokenPunctuation, GermanFrenchAndSpanishTables) {
  // Adds the language code to the row, since the same words can be a command in one language and
  // plain text in another.
  struct LanguageCase {
    const char* language;
    const char* input;
    const char* expected;
  };
  // Longer commands must win over shorter ones they contain: "point d'interrogation" is a question
  // mark, not a full stop and a leftover, and "deux points" is a colon. The typographic apostrophe
  // works like the straight one, and capitals reach non-ASCII letters, so "ça" becomes "Ça".
  // "auto" uses the English table, but a code without a table, such as "fi", does not fall back to
  // it.
  const std::vector<LanguageCase> cases = {
      {"de", "Hallo Komma Welt Punkt wie geht es Fragezeichen", "Hallo, Welt. Wie geht es?"},
      {"de",
       "Achtung Ausrufezeichen neue Zeile er sagte Anführungszeichen auf ja "
       "Anführungszeichen zu",
       "Achtung!\nEr sagte \u201Eja\u201C"},
      {"de", "Eins. Zwei. Streich das", "Eins."},
      {"de", "Liste Doppelpunkt a Semikolon b neuer Absatz Ende", "Liste: a; b\n\nEnde"},
      {"fr", "Bonjour virgule le monde point ça va point d'interrogation",
       "Bonjour, le monde. Ça va?"},
      {"fr", "Quoi point d\u2019exclamation", "Quoi!"},
      {"fr", "Liste deux points a point-virgule b à la ligne fin", "Liste: a; b\nfin"},
      {"fr", "il dit ouvrez les guillemets oui fermez les guillemets", "il dit \u00ABoui\u00BB"},
      {"es", "Hola coma mundo punto qué tal signo de interrogación", "Hola, mundo. Qué tal?"},
      // "punto y coma" is one mark, never a full stop followed by "y".
      {"es", "uno punto y coma dos nueva línea tres", "uno; dos\ntres"},
      {"es", "Uno. Dos. Borra eso", "Uno."},
      // A region's code takes its language's table.
      {"de-AT", "ja Komma bitte", "ja, bitte"},
      {"fr_CA", "oui virgule merci", "oui, merci"},
      {"auto", "hello comma world", "hello, world"},
      {"en-GB", "hello comma world", "hello, world"},
      // Another language's words are only words here.
      {"es", "hola comma mundo", "hola comma mundo"},
      {"de", "hello comma world period", "hello comma world period"},
      // A language without a table: nothing is carried out.
      {"it", "ciao virgola mondo punto", "ciao virgola mondo punto"},
      {"fi", "hello comma world", "hello comma world"},
  };
  for (const LanguageCase& c : cases) {
    EXPECT_EQ(apply_spoken_punctuation(c.input, c.language), c.expected)
        << c.language << ": " << c.input;
  }
  EXPECT_TRUE(spoken_commands("it").empty());
  // The order is part of what is checked, not just the set of languages.
  EXPECT_EQ(spoken_punctuation_languages(),
            (std::vector<std::string_view>{"en", "de", "fr", "es"}));
}

TEST(Modes, ParseTheSharedForm) {
  const ModesParse parsed = parse_modes(R"({"modes": [{"name": "Chat", "apps": ["Slack", "discord"],
      "refine": true, "style": "Write it as a short, friendly chat message.", "language": "en",
      "engine": "service", "spoken_punctuation": false, "before": "", "after": " "}]})");
  // An assertion that stops the test, because the lines below read through the optional; the
  // parser's error is printed with it.
  ASSERT_TRUE(parsed.file.has_value()) << parsed.error;
  ASSERT_EQ(parsed.file->modes.size(), 1u);
  const Mode& chat = parsed.file->modes[0];
  EXPECT_EQ(chat.name, "Chat");
  EXPECT_EQ(chat.apps, (std::vector<std::string>{"Slack", "discord"}));
  EXPECT_EQ(chat.refine, true);
  EXPECT_EQ(chat.style, "Write it as a short, friendly chat message.");
  EXPECT_EQ(chat.language, "en");
  EXPECT_EQ(chat.engine, "service");
  EXPECT_EQ(chat.spoken_punctuation, false);
  EXPECT_EQ(chat.after, " ");
  // A setting the mode does not name stays empty rather than taking a default, so that it can be
  // told apart from one set to false. The file's own two switches do have defaults: spoken
  // punctuation off, spacing on.
  EXPECT_FALSE(chat.spacing.has_value());
  EXPECT_FALSE(parsed.file->spoken_punctuation);
  EXPECT_TRUE(parsed.file->spacing);
}

TEST(Modes, BadModesAreSkippedAndNamedAndABadFileDoesNotParse) {
  // Three modes fail for different reasons: no apps, a string where true or false belongs, and no
  // name. They cost only themselves, so "Good" is still kept.
  const ModesParse parsed = parse_modes(R"({"modes": [
      {"name": "NoApps"},
      {"name": "Typo", "apps": ["kate"], "refine": "yes"},
      {"apps": ["x"]},
      {"name": "Good", "apps": ["kate"]}]})");
  ASSERT_TRUE(parsed.file.has_value());
  ASSERT_EQ(parsed.file->modes.size(), 1u);
  EXPECT_EQ(parsed.file->modes[0].name, "Good");
  ASSERT_EQ(parsed.problems.size(), 3u);
  // Problems come in file order and modes are numbered from 1, so index 1 names mode 2.
  EXPECT_EQ(parsed.problems[1], "mode 2 (\"Typo\"): \"refine\" is not true or false; skipped");

  // Four kinds of failure: JSON cut off, a list at the top level, an object without "modes", and
  // empty text. Valid JSON of the wrong shape is refused like broken JSON, with no file and an
  // error to show.
  for (const char* broken : {"{\"modes\": [", "[]", "{\"mode\": []}", ""}) {
    const ModesParse bad = parse_modes(broken);
    EXPECT_FALSE(bad.file.has_value()) << broken;
    EXPECT_FALSE(bad.error.empty()) << broken;
  }
}

TEST(Modes, AppsMatchTheFrontApplicationWholeAndCaseInsensitively) {
  // "Slack" stands in both modes, so the order in the file has to decide, and Chat comes first.
  const ModesParse parsed = parse_modes(R"({"modes": [
      {"name": "Chat", "apps": ["Slack", "discord"]},
      {"name": "Mail", "apps": ["thunderbird", "Slack"]}]})");
  ASSERT_TRUE(parsed.file.has_value());
  const auto& modes = parsed.file->modes;
  struct MatchCase {
    const char* application;
    const char* mode;  // "" for none
  };
  // "Slack2" and "Sla" try a partial match from both sides, one longer and one shorter than the
  // listed name. An empty application name matches no mode.
  for (const MatchCase& c : std::vector<MatchCase>{{"Slack", "Chat"},
                                                   {"slack", "Chat"},  // the first mode wins
                                                   {"DISCORD", "Chat"},
                                                   {"Thunderbird", "Mail"},
                                                   {"Slack2", ""},
                                                   {"Sla", ""},
                                                   {"", ""},
                                                   {"Unknown", ""}}) {
    const Mode* mode = match_mode(modes, c.application);
    // No match comes back as a null pointer, which is turned into "" here to fit the table.
    EXPECT_EQ(mode != nullptr ? mode->name : "", c.mode) << c.application;
  }
}

TEST(Spacing, ASpaceGoesFirstAfterAFinishedSentenceInTheSameApplication) {
  const double now = 1'000.0;
  // The text ends with a full stop and is five seconds old, so a row that expects no space changes
  // one thing that matters.
  const LastPaste ended = paste_record("kate", "Turn the overlay on.", now - 5);
  // The time of the check is a column of its own, so that rows can move it against the fixed time
  // of the last paste.
  struct SpacingCase {
    const char* name;
    std::optional<LastPaste> last;
    const char* application;
    const char* text;
    double at;
    bool space;
  };
  // The paste is at 995. A check at 1055 is exactly 60 seconds later and too late, 59.9 seconds is
  // still in time, and 990 lies before the paste and gives no space. A closing quote after "?"
  // does not hide the sentence end, a trailing space means none is added, and "kitty" gets none
  // although "ls." ends in a full stop.
  const std::vector<SpacingCase> cases = {
      {"sentence ended", ended, "kate", "Third.", now, true},
      {"lower-case start", ended, "kate", "and more", now, true},
      {"non-ASCII letter", ended, "kate", "Über", now, true},
      {"no last paste", std::nullopt, "kate", "Third.", now, false},
      {"other application", ended, "firefox", "Third.", now, false},
      {"a minute later", ended, "kate", "Third.", now - 5 + 60, false},
      {"just under a minute", ended, "kate", "Third.", now - 5 + 59.9, true},
      {"starts with a digit", ended, "kate", "3 more", now, false},
      {"starts with a mark", ended, "kate", ", then", now, false},
      {"sentence not ended", paste_record("kate", "Turn the overlay", now - 5), "kate", "on", now,
       false},
      {"question and quote", paste_record("kate", "Is it \"on?\"", now - 5), "kate", "Yes", now,
       true},
      {"ended with a space", paste_record("kate", "Done. ", now - 5), "kate", "Next", now, false},
      {"terminal", paste_record("kitty", "ls.", now - 5), "kitty", "Next", now, false},
      {"clock went back", ended, "kate", "Third.", now - 10, false},
  };
  for (const SpacingCase& c : cases) {
    EXPECT_EQ(needs_leading_space(c.last, c.application, c.text, c.at), c.space) << c.name;
  }
}

// The one rule every paste of a dictation goes through: a mode's own text first stands in for
// the space, and a mode can turn the space off.
TEST(Spacing, TheFramingOfADictation) {
  const double now = 1'000.0;
  const LastPaste ended = paste_record("kate", "Done.", now - 5);
  struct FramingCase {
    const char* name;
    const char* before;
    const char* after;
    bool spacing;
    const char* pasted;
  };
  // Text before the dictation replaces the space even though one is due: "> Next", not " > Next".
  // Text after it has no such effect, so " Next\n" keeps both.
  const std::vector<FramingCase> cases = {
      {"the space", "", "", true, " Next"},
      {"spacing off", "", "", false, "Next"},
      {"the mode's text first", "> ", "", true, "> Next"},
      {"the mode's text after", "", "\n", true, " Next\n"},
      {"both", "[", "]", true, "[Next]"},
  };
  for (const FramingCase& c : cases) {
    // Built anew for each row, so nothing set by an earlier row carries over.
    DictationWording wording;
    wording.before = c.before;
    wording.after = c.after;
    wording.spacing = c.spacing;
    EXPECT_EQ(wording.framing(ended, "kate", "Next", now).around("Next"), c.pasted) << c.name;
  }
  // With no earlier paste there is nothing to keep apart, so the text comes back unchanged.
  EXPECT_EQ(DictationWording{}.framing(std::nullopt, "kate", "Next", now).around("Next"), "Next");
}

TEST(Vocabulary, ParsedInOrderWithCommentsAndProblems) {
  const Vocabulary vocabulary =
      parse_vocabulary("# team\nKubernetes\n\n  Anna Ødegård  \nfoo, bar\nkubernetes\n");
  EXPECT_EQ(vocabulary.terms, (std::vector<std::string>{"Anna Ødegård", "kubernetes"}));
  ASSERT_EQ(vocabulary.problems.size(), 1u);
  EXPECT_EQ(vocabulary.problems[0].line, 5u);
}

TEST(Vocabulary, PromptKeepsTheMostRecentlyAddedWhenTooMany) {
  const std::vector<std::string> terms = {"Alpha", "Bravo", "Charlie", "Delta"};
  EXPECT_EQ(vocabulary_prompt(terms), "Alpha, Bravo, Charlie, Delta");
  // When not everything fits, terms are taken from the end of the list: "Delta" is 5 characters
  // and ", Charlie" makes 14, while ", Bravo" would make 21 and pass 16. The result then runs
  // newest first, unlike the full list above.
  EXPECT_EQ(vocabulary_prompt(terms, 16), "Delta, Charlie");
  // "Delta" needs 5 characters and is left out whole rather than cut to 4.
  EXPECT_EQ(vocabulary_prompt(terms, 4), "");
  EXPECT_EQ(vocabulary_prompt({}), "");
  // Without terms the label is left out as well, so no bare "Preferred spellings:" appears.
  EXPECT_EQ(preferred_spellings_line({}), "");
  EXPECT_EQ(preferred_spellings_line({"Tovira", "Ødegård"}),
            "Preferred spellings: Tovira, Ødegård");
}

}  // namespace
}  // namespace tovira::wording
