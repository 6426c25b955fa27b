// The resources of one program module (what the platform reaches through an instance handle):
// its string tables, one per interface language, under the same identifiers.
#pragma once

#include <span>
#include <string_view>

#include "win/res/Templates.h"
#include "win/types.h"

namespace win {

using LANGID = WORD;

enum class UiLanguage : LANGID { English = 1033, Spanish = 2058 };

struct StringEntry {
  UINT id;
  std::string_view text;
};

class ResourceModule {
 public:
  // The tables must be sorted by id without repeats (std::invalid_argument otherwise); the module
  // refers to them without copying, so they must outlive it (generated tables are static).
  ResourceModule(std::span<const StringEntry> english, std::span<const StringEntry> spanish);
  // With dialog templates and menus, each table sorted by unique id as well.
  ResourceModule(std::span<const StringEntry> english, std::span<const StringEntry> spanish,
                 std::span<const DialogTemplate> dialogs, std::span<const MenuTemplate> menus);

  // nullptr when the language's table has no entry id.
  const std::string_view* FindString(UINT id, UiLanguage language) const;
  std::span<const StringEntry> Strings(UiLanguage language) const;
  const DialogTemplate* FindDialog(UINT id) const;  // nullptr when there is none
  const MenuTemplate* FindMenu(UINT id) const;
  std::span<const DialogTemplate> Dialogs() const { return dialogs_; }

 private:
  std::span<const StringEntry> english_;
  std::span<const StringEntry> spanish_;
  std::span<const DialogTemplate> dialogs_;
  std::span<const MenuTemplate> menus_;
};

// What the platform's calls take as a module: the program passes &res::Module().
using HINSTANCE = const ResourceModule*;
// Resources are named by number only.
constexpr UINT MAKEINTRESOURCE(UINT id) { return id; }

// The text of the interface language (GetUiLanguage).
std::string_view Localized(const LocalText& text);

}  // namespace win
