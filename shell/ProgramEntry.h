// Where every Orvane process starts: DPI awareness, the earlier product's settings, the interface
// language, then the one mode of the command line.
#pragma once

#include <string>
#include <vector>

#include "shell/ModeDispatch.h"
#include "win/res/ResourceModule.h"

// The exit code of the mode; 0 when an exception left it.
int WinMain(win::HINSTANCE instance, const std::string& commandLine,
            const ModeHandlers& handlers = DefaultModeHandlers());
// The program's own start: the words as they arrive.
int WinMain(win::HINSTANCE instance, const std::vector<std::string>& arguments,
            const ModeHandlers& handlers = DefaultModeHandlers());

// The layer draws at one fixed resolution, so there is nothing to ask for: true.
bool SetDpiAwareness();

// Copies HKEY_CURRENT_USER\Software\FennikRemote into a new Software\Orvane when only the old key
// exists; the old key stays.
void MigrateOldRegistryKey();

// "Language" under Software\Orvane (HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE): "es..." Spanish,
// "en..." English (any case); anything else follows the user's default language.
win::UiLanguage ChooseUiLanguage(const std::string& configured, const std::string& userDefault);
// The user's default interface language as a locale name ("es_MX.UTF-8"): the first of LANGUAGE
// (its first entry), LC_ALL, LC_MESSAGES and LANG that is set; "" when none is.
std::string UserDefaultUiLanguage();
// The "Language" value as read (a string of at most 15 bytes), "" when there is none.
std::string ConfiguredUiLanguage();
// Chooses and applies the language for all later string and dialog loads.
void SelectUiLanguage();
