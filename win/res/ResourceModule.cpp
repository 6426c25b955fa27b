// String tables of a program module, looked up by binary search.
#include "win/res/ResourceModule.h"

#include <algorithm>
#include <stdexcept>

#include "win/res/Strings.h"

namespace win {
namespace {

// Comparing neighbours is enough to prove strict order over the whole table: ids 3, 7, 7 throw at
// the second pair, because equal ids are refused too. Tables with no entry or one entry pass.
template <typename Entry>
void CheckSorted(std::span<const Entry> table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].id >= table[i].id) throw std::invalid_argument("resource table not sorted by unique id");
  }
}

template <typename Entry>
const Entry* FindById(std::span<const Entry> table, UINT id) {
  // Finds the first entry whose id is not below the key. With ids 10, 20 and 30, key 20 finds its
  // entry, key 25 stops at 30 and key 40 reaches the end. The end must be tested first, since it
  // cannot be dereferenced.
  auto it = std::lower_bound(table.begin(), table.end(), id, [](const Entry& e, UINT key) { return e.id < key; });
  return it == table.end() || it->id != id ? nullptr : &*it;
}

}  // namespace

ResourceModule::ResourceModule(std::span<const StringEntry> english, std::span<const StringEntry> spanish)
    : english_(english), spanish_(spanish) {
  CheckSorted(english_);
  CheckSorted(spanish_);
}

ResourceModule::ResourceModule(std::span<const StringEntry> english, std::span<const StringEntry> spanish,
                               std::span<const DialogTemplate> dialogs, std::span<const MenuTemplate> menus)
    : ResourceModule(english, spanish) {
  // The delegated constructor has already checked both string tables here, so a bad one throws
  // before these are stored.
  dialogs_ = dialogs;
  menus_ = menus;
  CheckSorted(dialogs_);
  CheckSorted(menus_);
}

const DialogTemplate* ResourceModule::FindDialog(UINT id) const { return FindById(dialogs_, id); }
const MenuTemplate* ResourceModule::FindMenu(UINT id) const { return FindById(menus_, id); }

std::string_view Localized(const LocalText& text) {
  return GetUiLanguage() == UiLanguage::Spanish ? text.spanish : text.english;
}

std::span<const StringEntry> ResourceModule::Strings(UiLanguage language) const {
  return language == UiLanguage::Spanish ? spanish_ : english_;
}

const std::string_view* ResourceModule::FindString(UINT id, UiLanguage language) const {
  std::span<const StringEntry> table = Strings(language);
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const StringEntry& entry, UINT key) { return entry.id < key; });
  if (it == table.end() || it->id != id) return nullptr;
  // Points into the caller's table, not into a copy, so it is valid for as long as that table is.
  return &it->text;
}

}  // namespace win
