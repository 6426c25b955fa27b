// The interface strings of the program's module in the chosen language, loaded once at start into
// buffers of fixed capacity (a longer text is cut); any other entry is loaded when first asked for.
#pragma once

#include <cstddef>
#include <string>

#include "win/res/ResourceModule.h"

// Keeps the instance for all later loads and loads the preloaded entries. Run after the interface
// language is chosen.
void LoadUiStrings(win::HINSTANCE instance);
// The module given to LoadUiStrings; null before.
win::HINSTANCE ProgramInstance();

// The buffer's capacity of a preloaded entry in bytes, its terminating zero included; 0 for an
// entry without one.
std::size_t UiStringCapacity(win::UINT id);
// The entry's text (empty when there is none), cut to fit its buffer where it has one. Any thread.
std::string UiString(win::UINT id);
