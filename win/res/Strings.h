// Loading interface strings in the program's interface language.
#pragma once

#include <string>

#include "win/res/ResourceModule.h"

namespace win {

// The process-wide interface language (English until set); every later load takes it.
void SetUiLanguage(UiLanguage language);
UiLanguage GetUiLanguage();

// Copies entry id of the interface language into buffer: at most size − 1 bytes, cut before a
// character that does not fit whole (texts are UTF-8), always zero-terminated when size > 0.
// Returns the bytes copied; 0 (and an empty buffer) when there is no entry or it is empty.
int LoadString(const ResourceModule& module, UINT id, char* buffer, int size);
// The whole entry; empty when there is none.
std::string LoadString(const ResourceModule& module, UINT id);

}  // namespace win
