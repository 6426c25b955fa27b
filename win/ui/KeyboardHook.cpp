// The chain of low-level keyboard hooks. The chain is copied out of its lock before a procedure
// runs, so a procedure may install or remove hooks itself.
#include "win/ui/KeyboardHook.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "win/ui/Errors.h"
#include "win/ui/KeyboardState.h"

namespace win {
namespace {

// Runs each key through a chain of procedures, newest first. RawKeyInput calls only the first one;
// an older one runs when a procedure passes the key on through CallNextHookEx, and the result
// travels back the same way. Every access to the shared chain takes its lock, which is not held
// while a procedure runs.
struct Hook {
  HHOOK id;
  HOOKPROC proc;
};

struct HookChain {
  std::mutex lock;
  std::vector<Hook> hooks;  // newest first
  // Handles are this counter cast to a pointer, never dereferenced. Starting at 1 keeps the first
  // one from being null, which means failure.
  std::uintptr_t nextId = 1;
};

HookChain& Chain() {
  static HookChain chain;
  return chain;
}

LRESULT RunFrom(std::size_t index, const std::vector<Hook>& hooks, int code, WPARAM wParam, LPARAM lParam) {
  return index < hooks.size() ? hooks[index].proc(code, wParam, lParam) : 0;
}

}  // namespace

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, const void*, DWORD threadId) {
  if (idHook != WH_KEYBOARD_LL || !proc || threadId != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HookChain& chain = Chain();
  std::lock_guard<std::mutex> guard(chain.lock);
  HHOOK id = reinterpret_cast<HHOOK>(chain.nextId++);
  chain.hooks.insert(chain.hooks.begin(), Hook{id, proc});
  return id;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  HookChain& chain = Chain();
  std::lock_guard<std::mutex> guard(chain.lock);
  const std::size_t before = chain.hooks.size();
  std::erase_if(chain.hooks, [hook](const Hook& h) { return h.id == hook; });
  if (chain.hooks.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  std::vector<Hook> hooks;
  {
    HookChain& chain = Chain();
    std::lock_guard<std::mutex> guard(chain.lock);
    hooks = chain.hooks;
  }
  // The position is looked up afresh by id, since the chain may have changed. With hooks C, B, A,
  // a call from B runs A at index 2. A hook that has since been removed is not found, so the key
  // goes no further and 0 is returned.
  auto it = std::find_if(hooks.begin(), hooks.end(), [hook](const Hook& h) { return h.id == hook; });
  if (it == hooks.end()) return 0;
  return RunFrom(static_cast<std::size_t>(it - hooks.begin()) + 1, hooks, code, wParam, lParam);
}

namespace detail {

bool RawKeyInput(const KBDLLHOOKSTRUCT& key, bool down, bool repeat) {
  const auto vk = static_cast<BYTE>(key.vkCode);
  // Toggles flip before the hooks run, so a swallowed key still changes them. Repeats are left
  // out, or holding the key would keep flipping it.
  if (down && !repeat && (vk == 0x14 || vk == 0x90 || vk == 0x91)) SetInputToggle(vk, !InputToggled(vk));
  std::vector<Hook> hooks;
  {
    HookChain& chain = Chain();
    std::lock_guard<std::mutex> guard(chain.lock);
    hooks = chain.hooks;
  }
  if (hooks.empty()) return false;
  // Procedures get a pointer to this local copy, so the up flag does not touch the caller's struct
  // and the pointer is good only during the call.
  KBDLLHOOKSTRUCT copy = key;
  if (!down) copy.flags |= LLKHF_UP;
  const bool alt = (copy.flags & LLKHF_ALTDOWN) != 0;
  const WPARAM message = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  return RunFrom(0, hooks, HC_ACTION, message, reinterpret_cast<LPARAM>(&copy)) != 0;
}

}  // namespace detail
}  // namespace win
