// The program's command line as the modes read it: the words, the option map, the halvek: link.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Options by key ("kz" for "-kz", "1", "2" ... for positional words) in the order first given; a
// later word with the same key replaces the value. A missing key reads "".
class OptionMap {
 public:
  void Set(const std::string& key, const std::string& value);
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
  void Clear();
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

constexpr std::size_t kMaxLinkDigits = 12;

// Whether the text is a "halvek:" link; the ID (up to 12 digits, maybe empty) into linkId.
bool ParseUrlScheme(const std::string& commandLine, std::string& linkId);
// Words are separated by single blanks; a word in double quotes may hold blanks. Extra blanks stay
// at the front of the next word.
void SplitCommandLine(const std::string& text, std::vector<std::string>& words);
// The option map of the words; the mode word is the first word's key ("" for no words). An option's
// value is the next word unless that begins with '-'.
OptionMap BuildOptionMap(const std::vector<std::string>& words, std::string& modeWord);

// The text that SplitCommandLine turns back into these words: single blanks between them, a word
// that holds a blank (or is empty) in double quotes.
std::string JoinCommandLine(const std::vector<std::string>& words);

// The environment variable that gives a password without putting it on the command line.
constexpr char kPasswordVariable[] = "HALVEK_PASSWORD";

// A password kept out of the process list. The value "-" of the last `-password` word becomes one
// line read with readLine (its line break removed; empty when nothing could be read); a missing or
// empty `-password` value becomes envPassword when that is non-empty. True when the words changed.
bool TakeHiddenPassword(std::vector<std::string>& words, const std::function<std::optional<std::string>()>& readLine,
                        const char* envPassword);
