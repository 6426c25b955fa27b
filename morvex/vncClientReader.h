// Parsing of a served viewer's messages, apart from acting on them: one message at a time is
// read from a byte source, bounded, and handed to a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rfb/PixelFormat.h"

// Limits on what a viewer may send; a message beyond them ends the session with a log line.
constexpr std::uint32_t kMaxClientCutTextLength = 8u << 20;
constexpr std::uint32_t kMaxToolRequestLength = 65536;
constexpr std::uint32_t kMaxChatTextLength = 16384;  // longer chat payloads are dropped
constexpr std::size_t kDropPieceSize = 4096;         // payloads that are dropped go in pieces

class vncClientSource {
 public:
  virtual ~vncClientSource() = default;
  virtual bool ReadBytes(void* data, std::size_t n) = 0;  // exactly n, false on failure
  // Up to n bytes that have already arrived, copied without taking them or waiting; 0 when none
  // (a source that cannot look ahead has none).
  virtual std::size_t PeekArrived(void* /*data*/, std::size_t /*n*/) { return 0; }
};

struct vncFileTransferHeader {
  std::uint8_t contentType = 0;
  std::uint8_t param[2] = {};  // one-byte form in param[0], or a big-endian u16
  std::int32_t size = 0;
  std::uint32_t length = 0;    // payload bytes after the header
  std::uint16_t Param16() const { return std::uint16_t(param[0] << 8 | param[1]); }
};

// The payload of one file-transfer message: at most its length can be read; what a handler
// leaves is dropped after it returns, so the stream keeps step.
class vncPayload {
 public:
  vncPayload(vncClientSource& source, std::uint64_t length) : source_(source), remaining_(length) {}
  std::uint64_t Remaining() const { return remaining_; }
  bool Read(void* data, std::size_t n);  // false beyond the payload or when the source failed
  bool DropRest();

 private:
  vncClientSource& source_;
  std::uint64_t remaining_;
};

// Acting on the messages; false from a handler ends the session after that message.
class vncClientMessageHandler {
 public:
  virtual ~vncClientMessageHandler() = default;
  // Before the rest of every message; a file-transfer message is type 7 outside the
  // clipboard-files query and the tool request.
  virtual void BeginMessage(std::uint8_t type, bool fileTransfer) = 0;
  virtual bool OnSetPixelFormat(const rfb::PixelFormat& format, bool greyLevels) = 0;
  virtual bool OnSetEncodings(const std::vector<std::int32_t>& encodings) = 0;
  virtual bool OnUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                               std::uint16_t h) = 0;  // never empty
  virtual void OnKeyEvent(std::uint32_t keysym, bool down) = 0;
  virtual void OnPointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) = 0;
  virtual bool OnClientCutText(std::string text) = 0;
  virtual bool OnFileTransfer(const vncFileTransferHeader& header, vncPayload& payload) = 0;
  virtual bool OnToolRequest(std::uint16_t kind, std::string text) = 0;
  virtual void OnSetScale(std::uint8_t divisor, bool ex) = 0;
  virtual bool OnServerInput(std::uint8_t code) = 0;
  virtual void OnSetSingleWindow(std::uint16_t x, std::uint16_t y) = 0;
  virtual bool OnTextChat(std::uint32_t lengthOrCode, const std::string& text) = 0;
  virtual bool OnSessionKind(std::uint8_t kind) = 0;  // false leaves the loop (role swap)
  // The first 8 bytes of HalvekInfoMessage; the handler's session-info object reads the records.
  virtual bool OnSessionInfo(const std::uint8_t head[8]) = 0;
};

class vncClientReader {
 public:
  vncClientReader(vncClientSource& source, vncClientMessageHandler& handler) : source_(source), handler_(handler) {}

  // Reads and hands on one message; false when the session must end.
  bool ReadMessage();

 private:
  bool ReadFileTransfer(std::uint8_t contentType);
  bool ReadPointerEvent(const std::uint8_t* m);
  bool Drop(std::uint64_t n);

  vncClientSource& source_;
  vncClientMessageHandler& handler_;
  std::uint8_t lastPointerMask_ = 0;  // the buttons of the last pointer event handed on
};
