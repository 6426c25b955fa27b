// The dialog and menu templates of tests/fixtures/dialogs, generated at build time with their ids.
#pragma once

#include <span>

#include "tests/unit/win/ui/generated/fixture_dialogs.h"
#include "win/res/Templates.h"

namespace fixtures {

std::span<const win::DialogTemplate> DialogTemplates();
std::span<const win::MenuTemplate> MenuTemplates();

}  // namespace fixtures
