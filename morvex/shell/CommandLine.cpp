// Placeholder bodies; the program entry's owner fills them.
#include "morvex/shell/CommandLine.h"

void OptionMap::Set(const std::string& key, const std::string& value) {
  // A repeated key keeps its first place and takes the new value: setting kz=1, 1=a, kz=2 leaves
  // kz=2, then 1=a.
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

std::string OptionMap::Get(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  // A key stored with an empty value reads the same, so only Has tells the two apart.
  return {};
}

bool OptionMap::Has(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return true;
  }
  return false;
}

void OptionMap::Clear() { entries_.clear(); }

bool ParseUrlScheme(const std::string&, std::string& linkId) {
  // Cleared even though the answer is false, so the caller keeps no ID from before.
  linkId.clear();
  return false;
}
void SplitCommandLine(const std::string&, std::vector<std::string>&) {}
OptionMap BuildOptionMap(const std::vector<std::string>&, std::string& modeWord) {
  modeWord.clear();
  return {};
}
