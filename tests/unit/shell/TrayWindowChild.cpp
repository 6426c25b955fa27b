// Stands in for a running instance: a window of the tray window's class in a process of its own.
//   TrayWindowChild [stubborn]
// Prints "ready" once the window exists, "servicehelper <wParam> <lParam>" for each service-helper
// message, and ends when its window is closed; with "stubborn" it ignores WM_CLOSE.
#include <cstdio>
#include <cstring>

#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Window.h"

using namespace win;

namespace {

bool stubborn = false;
UINT serviceHelperMessage = 0;

LRESULT TrayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == serviceHelperMessage) {
    std::printf("servicehelper %llu %lld\n", static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
    std::fflush(stdout);
    return 0;
  }
  if (message == WM_CLOSE && stubborn) return 0;
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  stubborn = argc > 1 && std::strcmp(argv[1], "stubborn") == 0;
  serviceHelperMessage = RegisterWindowMessage("Morvex.ServiceHelper.Message");
  WNDCLASS wc;
  wc.lpfnWndProc = TrayProc;
  wc.lpszClassName = "Orvane Tray Icon";
  if (RegisterClass(wc) == 0) return 2;
  if (CreateWindowEx(0, "Orvane Tray Icon", "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, 0, nullptr) == nullptr) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}
