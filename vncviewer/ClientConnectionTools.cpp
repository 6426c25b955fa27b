// A viewer session's tool results (message 7, content 30): read whole on the reading thread and
// handed to the tools window on the window thread.
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ToolsWindow.h"

namespace {

// A longer text is read and dropped; the window then gets an empty one.
constexpr std::uint32_t kMaxToolTextLength = 8u << 20;

}  // namespace

void ClientConnection::ReadToolResult(const FileTransferHeader& h) {
  std::string text;
  if (h.length > kMaxToolTextLength) {
    DiscardBytes(h.length);
  } else {
    std::vector<std::uint8_t> bytes;
    ReadArriving(bytes, h.length);
    text.assign(bytes.begin(), bytes.end());
  }
  QueueToolReply(*this, h.Param16(), static_cast<std::uint32_t>(h.size), std::move(text));
}
