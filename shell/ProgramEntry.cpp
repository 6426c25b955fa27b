/*
 * Prepares a process and hands it to the mode its command line asks for. Both entry points run the
 * same steps in the same order: the old settings are copied before the language is chosen, because
 * that choice reads the key the copy may create, and the language is set before dispatch so that
 * the mode's strings load in it. An exception leaving the mode becomes exit code 0.
 */
#include "shell/ProgramEntry.h"

#include <cstdlib>

#include "win/core/AsciiCase.h"
#include "win/res/Strings.h"
#include "win/sys/Registry.h"

namespace {

constexpr char kKey[] = "Software\\Orvane";
constexpr char kOldKey[] = "Software\\FennikRemote";

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  const std::string_view p(prefix);
  return text.size() >= p.size() && win::EqualsIgnoreCaseAscii(std::string_view(text).substr(0, p.size()), p);
}

std::string ReadLanguageValue(win::HKEY root) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(root, kKey, win::KEY_QUERY_VALUE, &key) != 0) return {};
  // A value longer than this buffer fails the query and counts as absent. The text is later cut at
  // its first zero, so it may be stored with or without a terminator.
  win::BYTE data[15];
  win::DWORD type = 0, size = sizeof data;
  const win::LONG result = win::RegQueryValueEx(key, "Language", &type, data, &size);
  win::RegCloseKey(key);
  if (result != 0 || type != win::REG_SZ) return {};
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

}  // namespace

int WinMain(win::HINSTANCE instance, const std::string& commandLine, const ModeHandlers& handlers) {
  SetDpiAwareness();
  MigrateOldRegistryKey();
  SelectUiLanguage();
  try {
    return ModeDispatch(instance, commandLine, handlers);
  } catch (...) {
    return 0;
  }
}

int WinMain(win::HINSTANCE instance, const std::vector<std::string>& arguments, const ModeHandlers& handlers) {
  SetDpiAwareness();
  MigrateOldRegistryKey();
  SelectUiLanguage();
  try {
    return ModeDispatch(instance, arguments, handlers);
  } catch (...) {
    return 0;
  }
}

bool SetDpiAwareness() { return true; }

void MigrateOldRegistryKey() {
  win::HKEY key = nullptr;
  // An existing new key, even an empty one, ends the migration, so later starts do not overwrite
  // current settings with old ones.
  if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kKey, win::KEY_READ, &key) == 0) {
    win::RegCloseKey(key);
    return;
  }
  win::HKEY old = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kOldKey, win::KEY_READ, &old) != 0) return;
  win::HKEY created = nullptr;
  if (win::RegCreateKeyEx(win::HKEY_CURRENT_USER, kKey, win::KEY_ALL_ACCESS, &created) == 0) {
    win::RegCopyTree(old, nullptr, created);
    win::RegCloseKey(created);
  }
  win::RegCloseKey(old);
}

win::UiLanguage ChooseUiLanguage(const std::string& configured, const std::string& userDefault) {
  if (StartsWithIgnoreCase(configured, "es")) return win::UiLanguage::Spanish;
  if (StartsWithIgnoreCase(configured, "en")) return win::UiLanguage::English;
  // The primary language is the part before the territory, code set or modifier.
  const std::string primary = userDefault.substr(0, userDefault.find_first_of("_-.@"));
  // The whole part must match: "es_MX.UTF-8" is cut to "es" and gives Spanish, while "est_EE"
  // gives "est" and so English, as does an empty locale.
  return win::EqualsIgnoreCaseAscii(primary, "es") ? win::UiLanguage::Spanish : win::UiLanguage::English;
}

std::string UserDefaultUiLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    const std::string text(value);
    // LANGUAGE may be a list: "es_MX:en" gives "es_MX". A leading colon gives an empty entry, and
    // the next variable is tried.
    const std::string first = text.substr(0, text.find(':'));
    if (!first.empty()) return first;
  }
  return {};
}

std::string ConfiguredUiLanguage() {
  std::string value = ReadLanguageValue(win::HKEY_CURRENT_USER);
  if (value.empty()) value = ReadLanguageValue(win::HKEY_LOCAL_MACHINE);
  return value;
}

void SelectUiLanguage() { win::SetUiLanguage(ChooseUiLanguage(ConfiguredUiLanguage(), UserDefaultUiLanguage())); }
