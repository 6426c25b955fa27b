// The served side's fuzz entry bodies over memory streams; see ServedFuzzTargets.h.
#include "tests/fuzz/ServedFuzzTargets.h"

#include <cstring>
#include <string>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientReader.h"
#include "rfb/FileTransferMsg.h"
#include "rfb/rfbproto.h"
#include "tests/fuzz/FuzzCheck.h"

namespace fuzz {
namespace {

// Message counts stay bounded even for inputs of many one-byte messages.
constexpr std::size_t kMaxMessages = 100000;

// Reads from the input; writes are kept for checking.
class MemoryPeer : public vncClientSource, public HalvekInfo::Transport {
 public:
  explicit MemoryPeer(std::span<const std::uint8_t> data) : data_(data) {}
  bool ReadBytes(void* out, std::size_t n) override {
    if (n > data_.size() - pos_) {
      pos_ = data_.size();
      return false;
    }
    if (n > 0) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool WriteBytes(const void* d, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(d);
    written.insert(written.end(), p, p + n);
    return true;
  }
  bool AtEnd() const { return pos_ == data_.size(); }
  std::vector<std::uint8_t> written;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The process's own values, which requests in the records ask for.
void SetLocalValuesOnce() {
  static const bool done = [] {
    SetInfoValue(kInfoKeyVersion, "2.43b");
    SetInfoValue(kInfoKeyId, "123456789");
    SetInfoValue(kInfoKeyUserName, "fuzz");
    return true;
  }();
  (void)done;
}

// Every session-info message a reader wrote reads back whole, with values within the limits.
void CheckAnswers(const std::vector<std::uint8_t>& written, HalvekInfo::Side readerSide) {
  if (written.empty()) return;
  MemoryPeer peer(written);
  HalvekInfo back(readerSide == HalvekInfo::kServerSide ? HalvekInfo::kViewerSide : HalvekInfo::kServerSide, peer);
  back.SetEnabled(false);  // reads only: a request in an answer would be a fault of its own
  std::vector<std::uint16_t> keys;
  while (!peer.AtEnd()) {
    std::uint8_t type = 0;
    FUZZ_CHECK(peer.ReadBytes(&type, 1));
    FUZZ_CHECK(type == rfb::HalvekInfoMessage);
    FUZZ_CHECK(back.ReadMessage(&type, 1, keys));
    for (const std::uint16_t key : keys) {
      FUZZ_CHECK(key < kInfoRequestBase);
      FUZZ_CHECK(back.GetInfoValue(key) == GetLocalInfoValue(key));
    }
  }
}

void CheckValues(const HalvekInfo& info, const std::vector<std::uint16_t>& keys) {
  for (const std::uint16_t key : keys) {
    FUZZ_CHECK(key <= kInfoRequestBase);
    const std::string value = info.GetInfoValue(key);
    FUZZ_CHECK(value.size() <= kMaxInfoRecordLength);  // empty when the data starts with a zero byte
    FUZZ_CHECK(value.find('\0') == std::string::npos);
  }
}

class CheckingHandler : public vncClientMessageHandler {
 public:
  explicit CheckingHandler(MemoryPeer& peer) : info_(HalvekInfo::kServerSide, peer) { info_.SetEnabled(true); }
  void BeginMessage(std::uint8_t type, bool fileTransfer) override {
    FUZZ_CHECK(!fileTransfer || type == rfb::FileTransferMsg);
  }
  bool OnSetPixelFormat(const rfb::PixelFormat&, bool) override { return true; }
  bool OnSetEncodings(const std::vector<std::int32_t>& encodings) override {
    FUZZ_CHECK(encodings.size() <= 0xFFFF);
    return true;
  }
  bool OnUpdateRequest(bool, std::uint16_t, std::uint16_t, std::uint16_t w, std::uint16_t h) override {
    FUZZ_CHECK(w != 0 && h != 0);
    return true;
  }
  void OnKeyEvent(std::uint32_t, bool) override {}
  void OnPointerEvent(std::uint8_t, std::uint16_t, std::uint16_t) override {}
  bool OnClientCutText(std::string text) override {
    FUZZ_CHECK(text.size() <= kMaxClientCutTextLength);
    return true;
  }
  bool OnFileTransfer(const vncFileTransferHeader& header, vncPayload& payload) override {
    // An unchanged block carries no data; an upload offer its high size word after the data.
    const bool unchanged = header.contentType == rfb::FtFilePacket && header.size == rfb::ft::kBlockUnchanged;
    const std::uint64_t whole = (unchanged ? 0 : std::uint64_t{header.length}) +
                                (header.contentType == rfb::FtUploadOffer ? 4 : 0);
    FUZZ_CHECK(payload.Remaining() == whole);
    // Takes as much as the size field's low byte says, which may be more than the payload holds.
    const std::size_t want = std::size_t(std::uint32_t(header.size) & 0xFF);
    std::uint8_t piece[256];
    const bool fits = want <= payload.Remaining();
    const bool read = payload.Read(piece, want);
    if (!fits) FUZZ_CHECK(!read);
    FUZZ_CHECK(payload.Remaining() <= whole);
    return (header.param[0] & 1) == 0;  // an odd parameter ends the session, as a handler's refusal
  }
  bool OnToolRequest(std::uint16_t, std::string text) override {
    FUZZ_CHECK(text.size() <= kMaxToolRequestLength);
    return true;
  }
  void OnSetScale(std::uint8_t, bool) override {}
  bool OnServerInput(std::uint8_t) override { return true; }
  void OnSetSingleWindow(std::uint16_t, std::uint16_t) override {}
  bool OnTextChat(std::uint32_t lengthOrCode, const std::string& text) override {
    FUZZ_CHECK(text.size() <= kMaxChatTextLength);
    if (!text.empty()) FUZZ_CHECK(text.size() == lengthOrCode);
    return true;
  }
  bool OnSessionKind(std::uint8_t kind) override { return (kind & 0x80) != 0; }
  bool OnSessionInfo(const std::uint8_t head[8]) override {
    std::vector<std::uint16_t> keys;
    const bool ok = info_.ReadMessage(head, 8, keys);
    CheckValues(info_, keys);
    return ok;
  }

 private:
  HalvekInfo info_;
};

}  // namespace

std::size_t FuzzClientReader(std::span<const std::uint8_t> input) {
  SetLocalValuesOnce();
  MemoryPeer peer(input);
  std::size_t messages = 0;
  {
    CheckingHandler handler(peer);
    vncClientReader reader(peer, handler);
    while (messages < kMaxMessages && reader.ReadMessage()) ++messages;
  }
  CheckAnswers(peer.written, HalvekInfo::kServerSide);
  return messages;
}

std::size_t FuzzSessionInfo(std::span<const std::uint8_t> input) {
  SetLocalValuesOnce();
  if (input.empty()) return 0;
  const HalvekInfo::Side side = (input[0] & 1) ? HalvekInfo::kViewerSide : HalvekInfo::kServerSide;
  const std::size_t headLength = std::size_t((input[0] >> 1) & 7) + 1;
  MemoryPeer peer(input.subspan(1));
  std::size_t messages = 0;
  {
    HalvekInfo info(side, peer);
    info.SetEnabled(true);
    std::vector<std::uint16_t> keys;
    std::uint8_t head[8];
    while (messages < kMaxMessages && peer.ReadBytes(head, headLength) && info.ReadMessage(head, headLength, keys)) {
      CheckValues(info, keys);
      ++messages;
    }
  }
  CheckAnswers(peer.written, side);
  return messages;
}

}  // namespace fuzz
