// Session values: the process-wide table of texts this process offers its peers, and the
// per-connection exchange of them in HalvekInfoMessage (type 144).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Keys of the values; a key above kInfoRequestBase asks for the value of key - kInfoRequestBase.
constexpr std::uint16_t kInfoKeyVersion = 1;        // "2.43b"
constexpr std::uint16_t kInfoKeyId = 2;             // the machine's ID through the gateway
constexpr std::uint16_t kInfoKeyUserName = 4;
constexpr std::uint16_t kInfoKeyState = 5;          // kInfoStateLocked or kInfoStateRejected
constexpr std::uint16_t kInfoKeyViewOnly = 6;       // kInfoTrue while the partner's input is off
constexpr std::uint16_t kInfoKeyPointer = 7;        // "x,y" in framebuffer coordinates
constexpr std::uint16_t kInfoKeyService = 8;        // kInfoTrue when running as the service
constexpr std::uint16_t kInfoKeyHideWallpaper = 9;  // kInfoTrue / kInfoFalse
constexpr std::uint16_t kInfoKeyBlackScreen = 10;   // kInfoTrue / kInfoFalse
constexpr std::uint16_t kInfoKeyEncoding = 11;      // "encoding,colour mode" asked of the viewer
constexpr std::uint16_t kInfoKeyOverlay = 12;       // kInfoTrue shows the overlay
constexpr std::uint16_t kInfoKeyAll = 0x7FFF;       // every non-empty local value
constexpr std::uint16_t kInfoRequestBase = 0x8000;  // keys up to this one carry a value
constexpr char kInfoTrue[] = "TRUE";
constexpr char kInfoFalse[] = "FALSE";
constexpr char kInfoStateLocked[] = "WORKSTATION_LOCKED";
constexpr char kInfoStateRejected[] = "MULTIPLE_CONNECTION_REJECTED";

// Record: key (u16 little-endian), 2 padding bytes, data length (u32 big-endian), the data.
constexpr std::size_t sz_HalvekInfoRecord = 8;
namespace HalvekInfoRecordLayout {
constexpr std::size_t key = 0;
constexpr std::size_t padding = 2;  // written as zero, ignored on reading
constexpr std::size_t length = 4;
constexpr std::size_t data = 8;
}  // namespace HalvekInfoRecordLayout

// Limits on what a peer may send; a message beyond them ends the session.
constexpr std::uint32_t kMaxInfoMessageLength = 65536;  // all records of one message
constexpr std::uint32_t kMaxInfoRecordLength = 4096;    // the data of one record

// The local table; each access holds one process-wide leaf lock. An empty text is not offered.
void SetInfoValue(std::uint16_t key, const std::string& text);
std::string GetLocalInfoValue(std::uint16_t key);

// True when text is at least "1.85" in byte order.
bool IsVersionAtLeast185(const std::string& text);

class HalvekInfo {
 public:
  enum Side { kServerSide = 0, kViewerSide = 1 };

  // The side's exact write and read: the served client's socket under its update lock, or the
  // viewer connection's.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual bool WriteBytes(const void* data, std::size_t n) = 0;
    virtual bool ReadBytes(void* data, std::size_t n) = 0;
  };

  HalvekInfo(Side side, Transport& owner);
  ~HalvekInfo();
  HalvekInfo(const HalvekInfo&) = delete;
  HalvekInfo& operator=(const HalvekInfo&) = delete;

  Side GetSide() const { return side_; }
  void SetEnabled(bool on);  // set once the version exchange showed the peer speaks it
  bool IsEnabled() const;

  void QueueLocalValue(std::uint16_t key);  // kInfoKeyAll: every non-empty one, in key order
  void AppendRecord(std::uint16_t key, std::uint32_t length, const void* data);
  void AppendRecordString(std::uint16_t key, const std::string& text);
  void SendViewOnlyState(const std::string& text);
  bool Flush();  // false when a send failed

  // Reads the rest of a HalvekInfoMessage whose first headLength bytes (1 to 8) are in head,
  // stores the values and answers requests. keys gets the stored keys in arrival order. False
  // when the session must end: the transport failed or the peer broke a limit.
  bool ReadMessage(const std::uint8_t* head, std::size_t headLength, std::vector<std::uint16_t>& keys);

  std::string GetInfoValue(std::uint16_t key) const;  // the peer's; empty when none arrived

 private:
  bool ReadRecords(std::uint64_t total, std::vector<std::uint16_t>& keys, bool& answerDue);

  const Side side_;
  Transport& owner_;
  // Guards the pending records, the received values and the flag; never held while sending.
  mutable std::mutex lock_;
  std::vector<std::uint8_t> pending_;
  std::map<std::uint16_t, std::string> received_;
  bool enabled_ = false;
};
