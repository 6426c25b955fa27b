// Windows across processes of one session: top-level windows are published under the session folder,
// each with its own Unix socket, so FindWindow, PostMessage and SendMessage reach them from elsewhere.
#pragma once

#include <cstdint>

#include "win/ui/Messages.h"

namespace win {

using ULONG_PTR = std::uintptr_t;

// What WM_COPYDATA carries in lParam; the bytes are valid during the call only.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void* lpData;
};

constexpr DWORD MSGFLT_RESET = 0;
constexpr DWORD MSGFLT_ALLOW = 1;
constexpr DWORD MSGFLT_DISALLOW = 2;

struct CHANGEFILTERSTRUCT {
  DWORD cbSize = sizeof(CHANGEFILTERSTRUCT);
  DWORD ExtStatus = 0;
};

// A window of a root process takes from senders of other accounts only the messages let through
// here; MSGFLT_RESET forgets them all. The window must belong to this process.
BOOL ChangeWindowMessageFilterEx(HWND hwnd, UINT message, DWORD action, CHANGEFILTERSTRUCT* info);

constexpr DWORD MSGFLT_ADD = 1;
constexpr DWORD MSGFLT_REMOVE = 2;

// The same for every window of this process at once (a window's own filter adds to it).
BOOL ChangeWindowMessageFilter(UINT message, DWORD flag);

// During a WM_COPYDATA call that came from another process: that process and its account, as its
// socket told. FALSE for data that did not come from another process.
BOOL GetCopyDataSender(const COPYDATASTRUCT* data, DWORD* processId, DWORD* userId);

// A send to another process's window gives up after this long when no time-out was asked for.
constexpr UINT kRemoteSendLimitMs = 30000;

namespace detail {

// Hooks of the window and message functions. Remote handles are a range of their own.
bool IsRemoteWindow(HWND hwnd);
void PublishWindow(HWND hwnd);    // a new top-level window of this process
void UnpublishWindow(HWND hwnd);  // a window being destroyed (any window: also forgets its filter)
// The oldest living published window of the session that matches (null matches any); a window of
// this process comes back as its own handle. Null when none.
HWND FindPublishedWindow(const char* className, const char* windowName);
DWORD RemoteThreadProcessId(HWND hwnd, DWORD* processId);
BOOL RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, LRESULT* result);

}  // namespace detail
}  // namespace win
