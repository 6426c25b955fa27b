// The string loader and the interface-language setting.
#include "win/res/Strings.h"

#include <atomic>
#include <cstring>

#include "win/core/Utf8Cut.h"

namespace win {
namespace {

std::atomic<UiLanguage> g_language{UiLanguage::English};

}  // namespace

void SetUiLanguage(UiLanguage language) { g_language.store(language); }

UiLanguage GetUiLanguage() { return g_language.load(); }

int LoadString(const ResourceModule& module, UINT id, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const std::string_view* text = module.FindString(id, GetUiLanguage());
  std::size_t n = 0;
  // One byte is kept back for the terminator. With size 3 the text "año" has room for 2 bytes; "ñ"
  // takes two by itself, so only "a" is copied and n is 1.
  if (text) {
    // Never end inside a multi-byte character.
    n = Utf8PrefixBytes(*text, static_cast<std::size_t>(size) - 1).size();
    std::memcpy(buffer, text->data(), n);
  }
  // A missing entry leaves n at 0, so the caller gets an empty string and not the buffer's old
  // content.
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string LoadString(const ResourceModule& module, UINT id) {
  const std::string_view* text = module.FindString(id, GetUiLanguage());
  return text ? std::string(*text) : std::string();
}

}  // namespace win
