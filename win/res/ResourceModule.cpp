// String tables of a program module, looked up by binary search.
#include "win/res/ResourceModule.h"

#include <algorithm>
#include <stdexcept>

namespace win {
namespace {

void CheckSorted(std::span<const StringEntry> table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].id >= table[i].id) throw std::invalid_argument("string table not sorted by unique id");
  }
}

}  // namespace

ResourceModule::ResourceModule(std::span<const StringEntry> english, std::span<const StringEntry> spanish)
    : english_(english), spanish_(spanish) {
  CheckSorted(english_);
  CheckSorted(spanish_);
}

std::span<const StringEntry> ResourceModule::Strings(UiLanguage language) const {
  return language == UiLanguage::Spanish ? spanish_ : english_;
}

const std::string_view* ResourceModule::FindString(UINT id, UiLanguage language) const {
  std::span<const StringEntry> table = Strings(language);
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const StringEntry& entry, UINT key) { return entry.id < key; });
  if (it == table.end() || it->id != id) return nullptr;
  return &it->text;
}

}  // namespace win
