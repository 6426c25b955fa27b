// Tight decoding: not decoded yet, so a Tight rectangle ends the connection.
#include <vector>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

struct TightState {};

template <>
void DecoderStateDelete<TightState>::operator()(TightState* state) const {
  delete state;
}

namespace {

[[noreturn]] void NotDecoded(const char* name) {
  vnclog.Print(0, "Unknown encoding %s\n", name);
  throw WarningException("Unknown encoding");
}

}  // namespace

void ClientConnection::DecodeTight(int, int, int, int) { NotDecoded("Tight"); }
