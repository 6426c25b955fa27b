// A session's key map: a virtual key of a key message becomes up to four keysyms, and which
// locally held modifiers must be released around them.
#pragma once

#include <cstdint>

#include "win/types.h"

// The keysyms of one key, ended by kEndOfKeysyms, and the modifiers to release around them.
struct KeyActionSpec {
  static constexpr std::uint32_t kEndOfKeysyms = 16777215;
  static constexpr int kReleaseLeftControl = 1;
  static constexpr int kReleaseRightControl = 2;
  static constexpr int kReleaseLeftAlt = 4;
  static constexpr int kReleaseRightAlt = 8;
  std::uint32_t keycodes[5] = {kEndOfKeysyms, kEndOfKeysyms, kEndOfKeysyms, kEndOfKeysyms, kEndOfKeysyms};
  int releaseModifiers = 0;
};

class VirtualKeyMap {
 public:
  // The virtual key stands for the numeric pad's Enter (an extended Return).
  static constexpr int kKeypadEnter = 4660;
  // The keysym of the fixed key table, or 0 when the key is not in it.
  static std::uint32_t TableKeysym(int virtKey);

  // keyData: the key message's flags (scan code in bits 16 to 23, extended bit 24, release bit 31).
  // The keyboard state is the calling thread's (win::GetKeyboardState).
  KeyActionSpec Translate(int virtKey, unsigned long keyData);

 private:
  int Characters(int virtKey, unsigned scan);
  // The keysym X gave the key message, 0 when it came from elsewhere (then the layout's
  // translation below stands in for it).
  bool FromKeyboard(int virtKey, unsigned long keyData, KeyActionSpec& spec);

  win::BYTE m_keyState[256] = {};
  win::WORD m_chars = 0;  // one character, or two: the first in the low byte
  std::uint32_t m_pressed[256] = {};  // by scan code: the keysym its press sent, for its release
};
