// Scaling, sizing, scrolling and full screen of the session's windows.
#include "vncviewer/ClientConnection.h"

void ClientConnection::ComputeAutoscale() {}
void ClientConnection::ComputeAutoscaleForWindow() {}
void ClientConnection::SizeWindows() {}
void ClientConnection::UpdateScrollBars() {}
void ClientConnection::SetScrollBars() {}
bool ClientConnection::Scroll(int, int) { return false; }
void ClientConnection::CentreFrame() {}
bool ClientConnection::IsFullScreen() const { return m_opts.fullScreen; }
void ClientConnection::SetFullScreen() {}
void ClientConnection::SwitchFullScreen(bool) {}
void ClientConnection::ApplyFullScreen() {}
bool ClientConnection::EdgeScroll(int, int) { return false; }
void ClientConnection::ScalingCycle() {}
void ClientConnection::ApplyScalePreset(int) {}
int ClientConnection::ScalingTooltipId() const { return 207; }
void ClientConnection::SetClientScale(int, int) {}
bool ClientConnection::HandleSizingMessage(win::UINT, win::WPARAM, win::LPARAM, win::LRESULT&) { return false; }
