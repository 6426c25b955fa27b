// Pipe conversations: Windows codes of the platform layer mapped to the gateway's error kinds.
#include "gateway/internal/ipc/pipe_conn.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ipc {
namespace {

// Read turns these codes into Eof, Write into ClosedPipeError.
bool PeerGone(win::DWORD rc) {
  return rc == win::ERROR_BROKEN_PIPE || rc == win::ERROR_NO_DATA || rc == win::ERROR_PIPE_NOT_CONNECTED;
}

// The layer reports a call on a closed connection as 6 and one woken by Close as 995.
bool ClosedHere(win::DWORD rc) { return rc == win::ERROR_OPERATION_ABORTED || rc == win::ERROR_INVALID_HANDLE; }

// The layer takes sizes as a 32-bit DWORD while spans use size_t. Without this cap a span of
// 4294967296 bytes would be cast to 0.
constexpr std::size_t kMaxChunk = std::numeric_limits<win::DWORD>::max();

}  // namespace

wire::Error ClosedPipeError() { return wire::Error::Of(wire::ErrorKind::Closed, "io: read/write on closed pipe"); }

wire::Error WinError(win::DWORD code) {
  std::string text = win::FormatMessageText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return wire::Error::New(std::move(text));
}

PipeConn::PipeConn(std::unique_ptr<win::PipeConnection> connection, std::string name)
    : connection_(std::move(connection)), name_(std::move(name)) {}

PipeConn::~PipeConn() { Close(); }

wire::IoResult PipeConn::Read(std::span<std::uint8_t> buf) {
  if (closed_) return {0, wire::Error::Closed()};
  // Answered before the layer is asked, because a successful read of zero bytes is taken as the
  // end of the stream below.
  if (buf.empty()) return {};
  win::DWORD got = 0;
  const win::DWORD size = static_cast<win::DWORD>(std::min(buf.size(), kMaxChunk));
  const win::DWORD rc = connection_->Read(buf.data(), size, &got);
  if (rc == win::ERROR_SUCCESS) return got > 0 ? wire::IoResult{got, {}} : wire::IoResult{0, wire::Error::Eof()};
  // Closed is tested before the peer codes: once Close has run here, whatever failure code the
  // blocked call woke with is reported as Closed, not as Eof.
  if (closed_ || ClosedHere(rc)) return {0, wire::Error::Closed()};
  if (PeerGone(rc)) return {0, wire::Error::Eof()};
  return {0, WinError(rc)};
}

wire::IoResult PipeConn::Write(std::span<const std::uint8_t> data) {
  if (closed_) return {0, wire::Error::Closed()};
  std::size_t done = 0;
  while (done < data.size()) {
    win::DWORD written = 0;
    const win::DWORD size = static_cast<win::DWORD>(std::min(data.size() - done, kMaxChunk));
    const win::DWORD rc = connection_->Write(data.data() + done, size, &written);
    // Added before the code is looked at, so a failed write still counts the bytes that went out.
    done += written;
    if (rc != win::ERROR_SUCCESS) {
      if (closed_ || ClosedHere(rc)) return {done, wire::Error::Closed()};
      if (PeerGone(rc)) return {done, ClosedPipeError()};
      return {done, WinError(rc)};
    }
    // Success without progress would repeat the same call forever.
    if (written == 0) return {done, wire::Error::New("short write")};
  }
  return {done, {}};
}

wire::Error PipeConn::Close() {
  // The exchange lets one caller through, and the flag is up before the connection closes, so a
  // woken call already sees it.
  if (closed_.exchange(true)) return {};
  connection_->Close();  // wakes a read or write blocked in another task
  return {};
}

}  // namespace ipc
