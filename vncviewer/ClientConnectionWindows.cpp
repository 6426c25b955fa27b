// The session's frame, view and toolbar windows.
#include "vncviewer/ClientConnection.h"

void ClientConnection::SetSessionWindows(win::HWND frame, win::HWND view, win::HWND toolbarHost,
                                         win::HWND toolbarButtons) {
  m_hwndFrame = frame;
  m_hwndView = view;
  m_hwndToolbar = toolbarHost;
  m_hwndToolbarButtons = toolbarButtons;
}
