// Record codec: explicit little-endian fields, the length checked before the payload is read.
#include "gateway/internal/ipc/frame.h"

namespace ipc {
namespace {

const char kBadLength[] = "longitud de parámetro inválida";

// Fills buf completely. `started` says whether bytes of this record were already read, which turns
// a clean end of stream into an unexpected one.
wire::Error ReadFull(wire::Stream& stream, std::uint8_t* buf, std::size_t size, bool started) {
  std::size_t done = 0;
  while (done < size) {
    wire::IoResult r = stream.Read({buf + done, size - done});
    done += r.n;
    if (done == size) return {};
    // A read of nothing without an error breaks the stream contract; it counts as the end.
    const bool end = r.err ? r.err.Is(wire::ErrorKind::Eof) : r.n == 0;
    if (end) return started || done > 0 ? wire::Error::UnexpectedEof() : wire::Error::Eof();
    if (r.err) return r.err;
  }
  return {};
}

std::uint32_t GetLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLE32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void Append(std::string& out, std::int32_t code, std::string_view payload) {
  PutLE32(out, static_cast<std::uint32_t>(code));
  PutLE32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
}

}  // namespace

wire::Result<IpcFrame> Read(wire::Stream& stream) {
  std::uint8_t header[kHeaderSize];
  if (wire::Error e = ReadFull(stream, header, sizeof header, false)) return e;
  IpcFrame frame;
  frame.code = static_cast<std::int32_t>(GetLE32(header));
  const std::uint32_t length = GetLE32(header + 4);
  if (length > kMaxPayload) return wire::Error::New(kBadLength);
  frame.payload.resize(length);
  if (length > 0) {
    if (wire::Error e = ReadFull(stream, reinterpret_cast<std::uint8_t*>(frame.payload.data()), length, true)) return e;
  }
  return frame;
}

wire::Result<std::string> Encode(std::int32_t code, std::string_view payload) {
  if (payload.size() > kMaxPayload) return wire::Error::New(kBadLength);
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  Append(out, code, payload);
  return out;
}

wire::Result<std::string> Vars(const VarList& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    // 64-bit sum: name and value are each bounded only by memory.
    const std::uint64_t size = static_cast<std::uint64_t>(name.size()) + 1 + value.size();
    if (size > kMaxPayload) return wire::Error::New(kBadLength);
    std::string payload;
    payload.reserve(static_cast<std::size_t>(size));
    payload.append(name).append(1, ':').append(value);
    Append(out, IpcVar, payload);
  }
  Append(out, IpcVar, {});
  return out;
}

wire::Error Write(wire::Stream& stream, std::int32_t code, std::string_view payload) {
  wire::Result<std::string> bytes = Encode(code, payload);
  if (!bytes) return bytes.error();
  return stream.WriteText(*bytes).err;
}

Var SplitVar(std::string_view payload) {
  const std::size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return {std::string(payload), {}};
  return {std::string(payload.substr(0, colon)), std::string(payload.substr(colon + 1))};
}

}  // namespace ipc
