#include "shell/AppClientHooks.h"

AppClientHooks& TheAppClientHooks() {
  static auto* hooks = new AppClientHooks;
  return *hooks;
}
