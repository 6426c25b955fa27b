// Fuzz target for message 7's file-transfer codec: a stream of messages in one direction (the first
// byte chooses it and the legacy form), each bounded by its limit before its data is taken, decoded
// by content type and, where the form is canonical, encoded back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rfb/FileTransferMsg.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace rfb::ft;

void CheckMessage(const Header& h, std::span<const std::uint8_t> data, std::span<const std::uint8_t> trailing,
                  Dir dir) {
  const auto tail = [&](const Bytes& m) { return Bytes(m.begin() + rfb::sz_FileTransferMsg, m.end()); };
  const Bytes d(data.begin(), data.end());
  switch (h.contentType) {
    case rfb::FtDirPacket:
      if (h.OneByteParam() == kDirDriveList) {
        int skipped = 0;
        if (auto drives = DecodeDriveList(data, &skipped)) FUZZ_CHECK(drives->size() * 4 + skipped * 4 == d.size());
      } else if (h.OneByteParam() == kDirData && d.size() >= kDirRecordFixed + 2) {
        DirEntry e;
        const RecordStatus s = DecodeDirRecord(data, e);
        if (s == RecordStatus::Ok) {
          FUZZ_CHECK(IsSafeName(e.name));
          FUZZ_CHECK(e.name.find('/') == std::string::npos && e.name.find('\\') == std::string::npos);
          const Bytes again = tail(EncodeDirRecord(e).value());
          // Only the reserved bytes and the padding may differ.
          FUZZ_CHECK(again.size() == d.size());
          FUZZ_CHECK(std::equal(again.begin(), again.begin() + 36, d.begin()));
        }
      }
      break;
    case rfb::FtFileHeader:
    case rfb::FtUploadOffer:
      if (auto a = ParseAnnouncement(data)) {
        if (a->date) {
          FUZZ_CHECK(a->date->month >= 1 && a->date->month <= 12 && a->date->day >= 1 && a->date->day <= 31);
          FUZZ_CHECK(ParseDate(FormatDate(*a->date)) == a->date);
          FUZZ_CHECK(DateFromUnix(UnixFromDate(*a->date)) == *a->date);
        }
        if (trailing.size() == 4) (void)Size64(h.size, std::span<const std::uint8_t, 4>(trailing.data(), 4));
      }
      break;
    case rfb::FtFilePacket:
      if (h.size == kBlockZlib) {
        if (auto block = InflateBlock(data, kBlockSize)) {
          FUZZ_CHECK(block->size() <= kBlockSize);
          const auto m = EncodeBlock(*block, true, BlockChecksum(*block));
          FUZZ_CHECK(m && m->size() == rfb::sz_FileTransferMsg);  // unchanged
        }
      } else if (h.size == kBlockPlain) {
        const auto m = EncodeBlock(data, false, std::nullopt);
        FUZZ_CHECK(m && tail(*m) == d);
      }
      break;
    case rfb::FtCommand:
      if (auto c = DecodeCommand(h, data)) {
        FUZZ_CHECK(tail(EncodeCommand(*c)) == d);
        FUZZ_CHECK(c->newPath.find('*') == std::string::npos);
      }
      break;
    case rfb::FtChecksums:
      if (auto words = DecodeChecksums(data)) FUZZ_CHECK(tail(EncodeChecksums(*words, h.size)) == d);
      break;
    default:
      break;
  }
  (void)dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Dir dir = data[0] & 1 ? Dir::ToViewer : Dir::ToServed;
  const bool legacy = (data[0] & 2) != 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  for (int messages = 0; messages < 64 && in.size() >= rfb::sz_FileTransferMsg; ++messages) {
    const Header h = Header::Parse(in.first<rfb::sz_FileTransferMsg>());
    in = in.subspan(rfb::sz_FileTransferMsg);
    // The whole data is consumed whether or not the message is acted on; 64-bit sums never wrap.
    const std::uint64_t dataBytes = DataBytes(h);
    const bool within = WithinLimit(h, dir);
    const std::uint64_t trailing = within ? TrailingBytes(h, dir, legacy) : 0;
    if (!within) FUZZ_CHECK(DataLimit(h, dir) < h.length);
    if (dataBytes + trailing > in.size()) break;
    if (within) {
      FUZZ_CHECK(dataBytes <= DataLimit(h, dir));
      CheckMessage(h, in.first(std::size_t(dataBytes)), in.subspan(std::size_t(dataBytes), std::size_t(trailing)), dir);
    }
    in = in.subspan(std::size_t(dataBytes + trailing));
  }
  return 0;
}
