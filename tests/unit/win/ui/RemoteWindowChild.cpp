// A child process of the cross-process window tests. With --uid N it first becomes that account.
//   window <class> <title>          makes a window, prints "ready", serves it until stdin closes;
//                                   WM_USER+1 gives wParam*2, WM_USER+3 asks the test's window for
//                                   that and adds 1, WM_USER+4 answers after 3 s
//   find <class> <title|->          prints "found <pid>" or "none"
//   copydata <class> <size>...      sends WM_COPYDATA (dwData 77, bytes (i * 31 + 7) & 0xFF) per size
//   send <class> <message> <wParam> / post <class> <message> <wParam>
// Each send or post prints "result <value> error <last error>".
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "win/core/LastError.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Window.h"

using namespace win;

namespace {

LRESULT ChildProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
  if (message == WM_USER + 3) {  // sends back to the test's window while its sender waits for us
    HWND back = FindWindow("HalvekTestHandlerWindow", nullptr);
    return back != nullptr ? SendMessage(back, WM_USER + 1, wParam, 0) + 1 : -1;
  }
  if (message == WM_USER + 4) {  // answers late
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 1;
  }
  if (message == WM_COPYDATA) return static_cast<LRESULT>(reinterpret_cast<COPYDATASTRUCT*>(lParam)->cbData + 1);
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(hwnd, message, wParam, lParam);
}

int RunWindow(const char* className, const char* title) {
  WNDCLASS wc;
  wc.lpfnWndProc = ChildProc;
  wc.lpszClassName = className;
  if (RegisterClass(wc) == 0) return 2;
  HWND hwnd = CreateWindowEx(0, className, title, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, 0, nullptr);
  if (hwnd == nullptr) return 3;
  // The parent holds our stdin: when it goes, so do we.
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}

HWND Find(const char* className) {
  HWND hwnd = FindWindow(className, nullptr);
  if (hwnd == nullptr) {
    std::printf("none\n");
    std::exit(4);
  }
  return hwnd;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "--uid") == 0) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(uid) != 0) return 5;
    i = 3;
  }
  if (argc - i < 2) return 1;
  const std::string mode = argv[i];
  const char* className = argv[i + 1];
  if (mode == "window" && argc - i == 3) return RunWindow(className, argv[i + 2]);
  if (mode == "find" && argc - i == 3) {
    HWND hwnd = FindWindow(className, std::strcmp(argv[i + 2], "-") == 0 ? nullptr : argv[i + 2]);
    DWORD pid = 0;
    if (hwnd != nullptr) GetWindowThreadProcessId(hwnd, &pid);
    if (hwnd != nullptr) std::printf("found %u\n", pid);
    if (hwnd == nullptr) std::printf("none\n");
    return 0;
  }
  if (mode == "copydata") {
    HWND hwnd = Find(className);
    for (int k = i + 2; k < argc; ++k) {
      const std::size_t size = std::strtoul(argv[k], nullptr, 10);
      std::vector<unsigned char> bytes(size);
      for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<unsigned char>((b * 31 + 7) & 0xFF);
      COPYDATASTRUCT copy{77, static_cast<DWORD>(size), bytes.empty() ? nullptr : bytes.data()};
      SetLastError(0);
      const LRESULT result = SendMessage(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
      std::printf("result %lld error %u\n", static_cast<long long>(result), GetLastError());
    }
    return 0;
  }
  if ((mode == "send" || mode == "post") && argc - i == 4) {
    HWND hwnd = Find(className);
    const auto message = static_cast<UINT>(std::strtoul(argv[i + 2], nullptr, 0));
    const auto wParam = static_cast<WPARAM>(std::strtoull(argv[i + 3], nullptr, 0));
    SetLastError(0);
    const LRESULT result =
        mode == "send" ? SendMessage(hwnd, message, wParam, 0) : PostMessage(hwnd, message, wParam, 0);
    std::printf("result %lld error %u\n", static_cast<long long>(result), GetLastError());
    return 0;
  }
  return 1;
}
