// The resources of one program module (what the platform reaches through an instance handle):
// its string tables, one per interface language, under the same identifiers.
#pragma once

#include <span>
#include <string_view>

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

  // nullptr when the language's table has no entry id.
  const std::string_view* FindString(UINT id, UiLanguage language) const;
  std::span<const StringEntry> Strings(UiLanguage language) const;

 private:
  std::span<const StringEntry> english_;
  std::span<const StringEntry> spanish_;
};

}  // namespace win
