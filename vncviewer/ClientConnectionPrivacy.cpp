// The partner's privacy state (message 7, content 26): handed to the frame, which keeps the
// toolbar's black-out and input-lock buttons and tells the technician when blanking failed.
#include "vncviewer/ClientConnection.h"
#include "win/ui/MessageQueue.h"

namespace {
constexpr win::UINT kMsgRemoteScreen = 34018;  // wParam the state word
}  // namespace

void ClientConnection::ReadPrivacyState(const FileTransferHeader& h) {
  DiscardBytes(h.length);
  if (m_hwndFrame != nullptr) win::PostMessage(m_hwndFrame, kMsgRemoteScreen, h.Param16(), 0);
}
