// The Zlib family, Ultra, solid colour and cache rectangles: not decoded yet; each ends the connection.
#include <vector>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

struct ZlibState {};

template <>
void DecoderStateDelete<ZlibState>::operator()(ZlibState* state) const {
  delete state;
}

namespace {

[[noreturn]] void NotDecoded(const char* name) {
  vnclog.Print(0, "Unknown encoding %s\n", name);
  throw WarningException("Unknown encoding");
}

}  // namespace

void ClientConnection::DecodeZlib(int, int, int, int, std::int32_t) { NotDecoded("Zlib"); }

void ClientConnection::DecodeZlibHex(int, int, int, int) { NotDecoded("ZlibHex"); }

void ClientConnection::DecodeUltra(int, int, int, int) { NotDecoded("Ultra"); }

void ClientConnection::DecodeSolidColor(int, int, int, int) { NotDecoded("SolidColour"); }

void ClientConnection::DecodeCache(int, int, int, int) { NotDecoded("Cache"); }

void ClientConnection::DecodeZlibQueue(int, int, int, int, std::vector<win::RECT>&) { NotDecoded("ZlibQueue"); }

void ClientConnection::DecodeUltraQueue(int, int, int, int, std::vector<win::RECT>&) { NotDecoded("UltraQueue"); }

void ClientConnection::DecodeCacheZip(int, int, int, int, std::vector<win::RECT>&) { NotDecoded("CacheZip"); }
