// Helpers of the keyboard tests: the calling thread's keyboard state with some keys held.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vncviewer/VirtualKeyMap.h"
#include "win/display/Keys.h"
#include "win/ui/KeyboardState.h"

namespace keytest {

constexpr std::uint32_t kEnd = KeyActionSpec::kEndOfKeysyms;

// Holds the keys given (sided keys also hold their generic key) until it goes.
class HeldKeys {
 public:
  explicit HeldKeys(std::initializer_list<win::BYTE> keys) {
    win::BYTE state[256] = {};
    for (win::BYTE vk : keys) {
      state[vk] = 0x80;
      if (vk == win::VK_LSHIFT || vk == win::VK_RSHIFT) state[win::VK_SHIFT] = 0x80;
      if (vk == win::VK_LCONTROL || vk == win::VK_RCONTROL) state[win::VK_CONTROL] = 0x80;
      if (vk == win::VK_LMENU || vk == win::VK_RMENU) state[win::VK_MENU] = 0x80;
    }
    win::SetKeyboardState(state);
  }
  ~HeldKeys() {
    const win::BYTE none[256] = {};
    win::SetKeyboardState(none);
  }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;
};

}  // namespace keytest
