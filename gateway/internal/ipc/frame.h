// Pipe records between Orvane and the gateway: a little-endian signed 32-bit code, a little-endian
// 32-bit payload length (bounded) and the payload text; the same format runs over any stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/internal/wire/stream.h"

namespace ipc {

constexpr std::int32_t IpcGetSettings = -2000;  // empty; asks for the settings variables
constexpr std::int32_t IpcVar = -2001;          // "name:value"; an empty payload ends a list
constexpr std::int32_t IpcConnect = -2002;      // the partner ID of an outgoing session
constexpr std::int32_t IpcClose = -2003;        // a tag; ends the conversation
constexpr std::int32_t IpcHello = -2005;        // kHelloPrefix followed by Orvane's version

constexpr std::size_t kHeaderSize = 8;
constexpr std::uint32_t kMaxPayload = 65536;
constexpr std::string_view kHelloPrefix = "Halvek/1 Orvane ";
constexpr std::string_view kProtocolPrefix = "Halvek/";  // all a reader checks of a hello
constexpr std::string_view kCloseTag = "HK_GATE_CLOSED";

struct IpcFrame {
  std::int32_t code = 0;
  std::string payload;
};

// One record: the header, then the payload. A clean end before the header gives ErrorKind::Eof,
// an end inside the record ErrorKind::UnexpectedEof; a length over kMaxPayload is refused
// before any of the payload is read.
wire::Result<IpcFrame> Read(wire::Stream& stream);

// The bytes of one record; a payload over kMaxPayload is refused, since no reader would take it.
wire::Result<std::string> Encode(std::int32_t code, std::string_view payload);

// A variable list: one IpcVar record per pair, in order, then an empty IpcVar record.
using VarList = std::vector<std::pair<std::string, std::string>>;
wire::Result<std::string> Vars(const VarList& vars);

// Encodes and writes one record with a single write.
wire::Error Write(wire::Stream& stream, std::int32_t code, std::string_view payload);

// An IpcVar payload: the name is everything before the first ':', the value everything after it.
struct Var {
  std::string name;
  std::string value;
};
Var SplitVar(std::string_view payload);

}  // namespace ipc
