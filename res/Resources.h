// The program's own resources, built into the res library from the files of this folder; the
// string identifiers are in the generated res/resource.h.
#pragma once

#include "win/res/ResourceModule.h"

namespace res {

// What the platform reaches through the program's instance handle.
const win::ResourceModule& Module();

}  // namespace res
