// The program's own resources, built into the res library from the files of this folder; the
// string identifiers are in the generated res/resource.h, those of dialogs, menus, controls and
// commands in the generated res/dialogs.h.
#pragma once

#include <span>

#include "win/res/ResourceModule.h"
#include "win/res/Templates.h"

namespace res {

// What the platform reaches through the program's instance handle.
const win::ResourceModule& Module();

// The tables of the dialog and menu templates in dialogs/, sorted by id.
std::span<const win::DialogTemplate> DialogTemplates();
std::span<const win::MenuTemplate> MenuTemplates();

}  // namespace res
