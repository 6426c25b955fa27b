/*
 * Hands out one hooks object, made on first use and never destroyed.
 */
#include "morvex/shell/AppClientHooks.h"

AppClientHooks& TheAppClientHooks() {
  static auto* hooks = new AppClientHooks;
  return *hooks;
}
