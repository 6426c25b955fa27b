// Clipboard text between the local clipboard and the partner.
#include "vncviewer/ClientConnection.h"

void ClientConnection::UpdateLocalClipboard(const char* /*text*/, std::size_t /*n*/) {}
void ClientConnection::OnClipboardChanged() {}
void ClientConnection::SendClientCutText(const char* /*text*/, std::size_t /*n*/) {}
void ClientConnection::JoinClipboardChain() {}
void ClientConnection::LeaveClipboardChain() {}
void ClientConnection::ClipboardChainChanged(win::HWND, win::HWND) {}
