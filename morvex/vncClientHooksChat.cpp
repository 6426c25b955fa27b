// The protocol thread's chat hook: message 11 goes to the client's own chat.
#include "morvex/TextChat.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"

void vncClientHooks::ReceiveChat(vncClient& client, std::uint32_t lengthOrCode, const std::string& text) {
  client.Chat().ReceiveMessage(lengthOrCode, text);
}
