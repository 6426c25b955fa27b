// The string loader and the interface-language setting.
#include "win/res/Strings.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace win {
namespace {

std::atomic<UiLanguage> g_language{UiLanguage::English};

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void SetUiLanguage(UiLanguage language) { g_language.store(language); }

UiLanguage GetUiLanguage() { return g_language.load(); }

int LoadString(const ResourceModule& module, UINT id, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const std::string_view* text = module.FindString(id, GetUiLanguage());
  std::size_t n = 0;
  if (text) {
    n = std::min(text->size(), static_cast<std::size_t>(size) - 1);
    // Never end inside a multi-byte character.
    if (n < text->size()) {
      while (n > 0 && IsContinuationByte((*text)[n])) --n;
    }
    std::memcpy(buffer, text->data(), n);
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string LoadString(const ResourceModule& module, UINT id) {
  const std::string_view* text = module.FindString(id, GetUiLanguage());
  return text ? std::string(*text) : std::string();
}

}  // namespace win
