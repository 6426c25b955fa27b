// ZRLE decoding: not decoded yet, so a ZRLE rectangle ends the connection.
#include <vector>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

struct ZrleState {};

template <>
void DecoderStateDelete<ZrleState>::operator()(ZrleState* state) const {
  delete state;
}

namespace {

[[noreturn]] void NotDecoded(const char* name) {
  vnclog.Print(0, "Unknown encoding %s\n", name);
  throw WarningException("Unknown encoding");
}

}  // namespace

void ClientConnection::DecodeZRLE(int, int, int, int) { NotDecoded("ZRLE"); }
