// Placeholder: the settings sheet comes with its own change.
#include "morvex/shell/vncProperties.h"

void vncProperties::Show(int /*firstPage*/) {}
