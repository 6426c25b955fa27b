/*
 * Splits a command line into words, turns the words into options with a mode word, and joins words
 * back into text. A link of the program's own URL scheme is parsed separately from the raw text.
 * TakeHiddenPassword edits the word list in place and has to run before BuildOptionMap, which
 * would read its "-" placeholder as an option of its own. The functions share no state; everything
 * passes through their arguments and results.
 */
#include "shell/CommandLine.h"

#include "win/core/AsciiCase.h"

// A repeated key gets the new value but keeps its first position. Keys are compared with case.
void OptionMap::Set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

// An absent key and one set to an empty value both give an empty string; Has tells them apart.
std::string OptionMap::Get(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

bool OptionMap::Has(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return true;
  }
  return false;
}

void OptionMap::Clear() { entries_.clear(); }

bool ParseUrlScheme(const std::string& commandLine, std::string& linkId) {
  static constexpr char kPrefix[] = "halvek:";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  std::size_t at = commandLine.find_first_not_of(" \"");
  if (at == std::string::npos || commandLine.size() - at < kPrefixLength) return false;
  for (std::size_t i = 0; i < kPrefixLength; ++i) {
    if (win::FoldAscii(commandLine[at + i]) != kPrefix[i]) return false;
  }
  at += kPrefixLength;
  while (at < commandLine.size() && commandLine[at] == '/') ++at;
  linkId.clear();
  for (; at < commandLine.size(); ++at) {
    const char c = commandLine[at];
    if (c == ' ' || c == '"' || c == '/') break;
    if (c == '#' || c == '-') continue;
    if (c >= '0' && c <= '9' && linkId.size() < kMaxLinkDigits) {
      linkId += c;
      continue;
    }
    linkId.clear();  // a 13th digit or any other character
    break;
  }
  return true;
}

void SplitCommandLine(const std::string& text, std::vector<std::string>& words) {
  if (text.empty()) return;
  // The added blanks let the first and last words be found by the same searches as those in
  // between.
  const std::string padded = " " + text + " ";
  std::size_t position = 0;
  for (;;) {
    const std::size_t quote = padded.find(" \"", position);
    const std::size_t blank = padded.find(' ', position);
    if (blank == std::string::npos) return;
    std::size_t start, end;
    // Both searches meeting at one place means the next word opens with a quote, so it runs to a
    // quote followed by a blank: -x "a b" gives -x and a b.
    if (quote == blank) {
      start = blank + 2;
      end = padded.find("\" ", start);
    } else {
      start = blank + 1;
      end = padded.find(' ', start + 1);
    }
    if (end == std::string::npos) return;
    words.push_back(padded.substr(start, end - start));
    position = end;
  }
}

OptionMap BuildOptionMap(const std::vector<std::string>& words, std::string& modeWord) {
  OptionMap options;
  modeWord.clear();
  int positional = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string key, value;
    if (!word.empty() && word[0] == '-') {
      key = word.substr(1);
      // The next word is the value unless it starts with a hyphen; an empty word counts as a
      // value.
      if (i + 1 < words.size() && (words[i + 1].empty() || words[i + 1][0] != '-')) value = words[++i];
    } else {
      key = std::to_string(++positional);
      value = word;
    }
    // Only the first word sets the mode: "-rc" gives "rc", while a plain word gives "1", its
    // positional number.
    if (options.Entries().empty()) modeWord = key;
    options.Set(key, value);
  }
  return options;
}

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    // An empty word needs quotes too, or it would vanish when the text is split again.
    if (word.empty() || word.find(' ') != std::string::npos) {
      text += '"' + word + '"';
    } else {
      text += word;
    }
  }
  return text;
}

// True means the words were changed. A non-empty value given in the words wins over the
// environment.
bool TakeHiddenPassword(std::vector<std::string>& words, const std::function<std::optional<std::string>()>& readLine,
                        const char* envPassword) {
  const bool haveEnv = envPassword != nullptr && envPassword[0] != '\0';
  std::size_t at = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With several password options the last one counts.
    if (words[i] == "-password") at = i;
  }
  if (at == words.size()) {
    if (!haveEnv) return false;
    words.push_back("-password");
    words.push_back(envPassword);
    return true;
  }
  const bool hasValue = at + 1 < words.size() && (words[at + 1].empty() || words[at + 1][0] != '-');
  if (at + 1 < words.size() && words[at + 1] == "-") {
    std::string line = readLine ? readLine().value_or("") : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    words[at + 1] = line;
    return true;
  }
  // The environment fills in only for an absent or empty value. When another option follows
  // directly, the password is inserted between the two.
  if ((!hasValue || words[at + 1].empty()) && haveEnv) {
    if (hasValue) {
      words[at + 1] = envPassword;
    } else {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, envPassword);
    }
    return true;
  }
  return false;
}
