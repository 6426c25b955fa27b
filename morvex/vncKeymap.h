// Viewer key events as synthetic key strokes: special keys through a fixed keysym table, characters
// with the local layout's keys, dead-key composition, Alt codes for what the layout cannot type.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class vncKeymap {
 public:
  // Builds the key table and finds the layout's dead characters.
  vncKeymap();

  // The process-wide key map, built on first use (at program start).
  static vncKeymap& Instance();

  void InjectKeyEvent(std::uint32_t keysym, bool down);
  // Types one character with the local layout.
  void doKeyPress(std::uint32_t c, bool down);
  // Sends the key-up of virtual key vk when it is down.
  static void setshiftstate(std::uint8_t vk);
  static void ReleaseAllModifiers();

  // Runs for Delete pressed while Control and Alt are held (the service's secure attention
  // sequence); without a handler the Delete key stroke is suppressed all the same.
  using CtrlAltDelHandler = std::function<void()>;
  static void SetCtrlAltDelHandler(CtrlAltDelHandler handler);

  // The layout's dead characters found at construction (ascending).
  const std::vector<std::uint8_t>& DeadChars() const { return deadChars_; }
  // The pending dead keysym, 0 when none; process-wide.
  static std::uint32_t PendingDeadKey() { return pendingDead_.load(std::memory_order_relaxed); }
  static void ResetPendingDeadKey() { pendingDead_.store(0, std::memory_order_relaxed); }

 private:
  struct KeyEntry {
    std::uint8_t vk = 0;
    bool extended = false;
  };
  static bool LookupKey(std::uint32_t keysym, KeyEntry& out);
  bool IsDeadChar(std::uint32_t c) const;
  void TypeAltCode(std::uint32_t c);

  std::vector<std::uint8_t> deadChars_;
  static std::atomic<std::uint32_t> pendingDead_;
};
