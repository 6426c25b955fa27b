// The session-value exchange: records are built and parsed field by field; every length a peer
// sends is checked against its limit before anything is read or allocated for it.
#include "morvex/HalvekInfo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "rfb/messageConstants.h"

namespace {

using rfb::PutU32;
using rfb::U32;

struct LocalTable {
  std::mutex lock;  // a leaf lock
  std::map<std::uint16_t, std::string> values;
};

// Never destroyed: threads may still read it while static objects go away at exit.
LocalTable& TheLocalTable() {
  static LocalTable* table = new LocalTable;
  return *table;
}

}  // namespace

void SetInfoValue(std::uint16_t key, const std::string& text) {
  LocalTable& table = TheLocalTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.values[key] = text;
}

std::string GetLocalInfoValue(std::uint16_t key) {
  LocalTable& table = TheLocalTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.values.find(key);
  return it == table.values.end() ? std::string() : it->second;
}

// Bytes are compared, not numbers: "1.9" passes because '9' is above '8', "2.43b" passes on its
// first byte, and an empty text fails.
bool IsVersionAtLeast185(const std::string& text) { return std::string_view(text) >= std::string_view("1.85"); }

HalvekInfo::HalvekInfo(Side side, Transport& owner) : side_(side), owner_(owner) {}

HalvekInfo::~HalvekInfo() = default;

void HalvekInfo::SetEnabled(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  enabled_ = on;
}

bool HalvekInfo::IsEnabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return enabled_;
}

// Only queues; nothing goes out until Flush. A single key is looked up and treated as a map of
// one, so an unset or empty value adds no record at all.
void HalvekInfo::QueueLocalValue(std::uint16_t key) {
  // A copy, so that the table's lock and this object's are never held together.
  std::map<std::uint16_t, std::string> values;
  if (key == kInfoKeyAll) {
    LocalTable& table = TheLocalTable();
    std::lock_guard<std::mutex> guard(table.lock);
    values = table.values;
  } else {
    values[key] = GetLocalInfoValue(key);
  }
  for (const auto& [k, text] : values) {
    if (!text.empty()) AppendRecordString(k, text);
  }
}

// The outcome is noted under the lock and logged after its release, so writing the log does not
// hold up other users of lock_.
void HalvekInfo::AppendRecord(std::uint16_t key, std::uint32_t length, const void* data) {
  enum { kAppended, kOverLimit, kNoMemory } result = kAppended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A peer that does not speak the exchange gets none of it: nothing piles up for it.
    if (!enabled_) return;
    // A record the peer would refuse is dropped here rather than ending the session there.
    const std::uint64_t grown = std::uint64_t{pending_.size()} + sz_HalvekInfoRecord + length;
    // grown is a 64-bit sum, so a huge length cannot wrap past the test. Records of 4096 bytes
    // take 4104 each: fifteen make 61560, and a sixteenth would reach 65664, over 65536, and is
    // dropped.
    if (length > kMaxInfoRecordLength || grown > kMaxInfoMessageLength) {
      result = kOverLimit;
    } else {
      try {
        const std::size_t at = pending_.size();
        // If the resize throws, pending_ keeps its old size and contents, so the earlier records
        // survive.
        pending_.resize(static_cast<std::size_t>(grown));
        std::uint8_t* p = pending_.data() + at;
        // The key goes low byte first, unlike the length: 0x8004 is written as 04 80.
        p[HalvekInfoRecordLayout::key] = static_cast<std::uint8_t>(key);
        p[HalvekInfoRecordLayout::key + 1] = static_cast<std::uint8_t>(key >> 8);
        p[HalvekInfoRecordLayout::padding] = p[HalvekInfoRecordLayout::padding + 1] = 0;
        PutU32(p + HalvekInfoRecordLayout::length, length);
        if (length > 0) std::memcpy(p + HalvekInfoRecordLayout::data, data, length);
      } catch (const std::bad_alloc&) {
        result = kNoMemory;
      }
    }
  }
  if (result == kOverLimit) {
    vnclog.Print(LL_ERROR, VNCLOG("HalvekInfo: record of key %u with %u bytes dropped, over the limit"),
                 static_cast<unsigned>(key), length);
  } else if (result == kNoMemory) {
    vnclog.Print(LL_ERROR, VNCLOG("realloc == NULL"));
  }
}

// The cap comes before the narrowing to 32 bits, so a gigantic size cannot turn into a small one:
// 5000 bytes go on as 4097, one over the limit.
void HalvekInfo::AppendRecordString(std::uint16_t key, const std::string& text) {
  // A text too long for a record is refused by AppendRecord without reading it.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), kMaxInfoRecordLength + 1));
  AppendRecord(key, length, text.data());
}

// Storing comes before queuing because the queue takes its text from the table; the caller still
// has to call Flush.
void HalvekInfo::SendViewOnlyState(const std::string& text) {
  SetInfoValue(kInfoKeyViewOnly, text);
  QueueLocalValue(kInfoKeyViewOnly);
}

// True also when there is nothing to send or the exchange is off. Once the message is built the
// queue is empty, so a failed write is not repeated; if memory runs out, the records stay for a
// later call.
bool HalvekInfo::Flush() {
  std::vector<std::uint8_t> message;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_ || pending_.empty()) return true;
    try {
      message.resize(rfb::sz_HalvekInfoMessage + pending_.size());
    } catch (const std::bad_alloc&) {
      message.clear();
    }
    if (!message.empty()) {
      message[0] = rfb::HalvekInfoMessage;
      PutU32(message.data() + rfb::HalvekInfoLayout::length, static_cast<std::uint32_t>(pending_.size()));
      std::memcpy(message.data() + rfb::HalvekInfoLayout::records, pending_.data(), pending_.size());
      pending_.clear();
      pending_.shrink_to_fit();
    }
  }
  if (message.empty()) {
    vnclog.Print(LL_ERROR, VNCLOG("malloc == NULL"));
    return false;
  }
  return owner_.WriteBytes(message.data(), message.size());
}

bool HalvekInfo::ReadMessage(const std::uint8_t* head, std::size_t headLength, std::vector<std::uint16_t>& keys) {
  keys.clear();
  std::uint8_t header[rfb::sz_HalvekInfoMessage];
  if (head == nullptr || headLength < 1 || headLength > sizeof header || head[0] != rfb::HalvekInfoMessage) {
    vnclog.Print(LL_ERROR, VNCLOG("HalvekInfo: not a session-info message"));
    return false;
  }
  std::memcpy(header, head, headLength);
  // The caller may have taken only the type byte: with headLength 1, seven more bytes are read
  // before the length can be used.
  if (headLength < sizeof header && !owner_.ReadBytes(header + headLength, sizeof header - headLength)) return false;
  const std::uint32_t total = U32(header + rfb::HalvekInfoLayout::length);
  if (total > kMaxInfoMessageLength) {
    vnclog.Print(LL_ERROR, VNCLOG("HalvekInfo: message of %u bytes is over the limit"), total);
    return false;
  }
  bool answerDue = false;
  if (!ReadRecords(total, keys, answerDue)) return false;
  // One Flush after the last record answers all requests of the message together, along with
  // whatever was queued before.
  return answerDue ? Flush() : true;
}

bool HalvekInfo::ReadRecords(std::uint64_t total, std::vector<std::uint16_t>& keys, bool& answerDue) {
  std::uint64_t remaining = total;
  std::vector<std::uint8_t> data;
  while (remaining > 0) {
    if (remaining < sz_HalvekInfoRecord) {
      vnclog.Print(LL_ERROR, VNCLOG("HalvekInfo: %u bytes left, too few for a record"), static_cast<unsigned>(remaining));
      return false;
    }
    std::uint8_t record[sz_HalvekInfoRecord];
    if (!owner_.ReadBytes(record, sizeof record)) return false;
    const auto key = static_cast<std::uint16_t>(record[HalvekInfoRecordLayout::key] |
                                                record[HalvekInfoRecordLayout::key + 1] << 8);
    const std::uint32_t length = U32(record + HalvekInfoRecordLayout::length);
    // Passing this test keeps the subtraction below from going under zero: with 20 bytes remaining
    // a length of 12 fits exactly (8 + 12), while 13 would need 21 and is refused.
    if (length > kMaxInfoRecordLength || sz_HalvekInfoRecord + std::uint64_t{length} > remaining) {
      vnclog.Print(LL_ERROR, VNCLOG("HalvekInfo: record of key %u with %u bytes is over the limit"),
                   static_cast<unsigned>(key), length);
      return false;
    }
    remaining -= sz_HalvekInfoRecord + length;
    // Data is read for requests too, which carry none normally, so the stream stays in step.
    data.resize(length);
    if (length > 0 && !owner_.ReadBytes(data.data(), length)) return false;
    // 0x8004 asks for key 4, and 0xFFFF gives 0x7FFF, which is kInfoKeyAll. 0x8000 itself is no
    // request and is stored like a value.
    if (key > kInfoRequestBase) {
      QueueLocalValue(static_cast<std::uint16_t>(key - kInfoRequestBase));
      answerDue = true;
      continue;
    }
    // An empty value is not reported and leaves an earlier one in place.
    if (length == 0) continue;
    const auto* chars = reinterpret_cast<const char*>(data.data());
    // The text ends at its first zero byte or, without one, at length, since the peer need not
    // terminate it.
    std::string text(chars, ::strnlen(chars, length));
    {
      std::lock_guard<std::mutex> guard(lock_);
      received_[key] = std::move(text);
    }
    // A key sent twice is listed twice, while received_ holds its last text.
    keys.push_back(key);
  }
  return true;
}

std::string HalvekInfo::GetInfoValue(std::uint16_t key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = received_.find(key);
  return it == received_.end() ? std::string() : it->second;
}
