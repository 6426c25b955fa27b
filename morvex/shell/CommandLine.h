// The program's command line as the modes read it: the words, the option map, the halvek: link.
#pragma once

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

// Whether the text is a "halvek:" link; the ID (up to 12 digits, maybe empty) into linkId.
bool ParseUrlScheme(const std::string& commandLine, std::string& linkId);
void SplitCommandLine(const std::string& text, std::vector<std::string>& words);
// The option map of the words; the mode word is the first word's key ("" for no words).
OptionMap BuildOptionMap(const std::vector<std::string>& words, std::string& modeWord);
