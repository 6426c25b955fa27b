// The one-time reconnect code of a restart: made from the system's random source, kept in a
// root-only folder as single-use challenges with the code's answer to each (the code itself is never
// stored), and accepted once by the served side's authentication in service mode.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace reconnectcode {

constexpr std::size_t kCodeLength = 8;
constexpr std::int64_t kValiditySeconds = 1200;
constexpr int kChallengeCount = 32;
constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr const char* kFileName = "reconectar.dat";

// The data folder (the machine's application data followed by "Orvane", made when missing) and the
// code's own folder in it (0700); empty when it cannot be made or is not this account's alone.
std::string DataFolder();
std::string CodeFolder();

// 8 characters of the alphabet; false when the random source failed.
bool MakeReconnectCode(std::string& code);
// Writes the code's record, valid kValiditySeconds from now; false when nothing was written.
bool StoreReconnectCode(const std::string& code);
// A stored record that may be used: the folder and the file this account's alone, not expired,
// well formed. A record found expired or malformed is deleted.
bool ReconnectCodeWaits();
void DeleteReconnectCode();

// The authentication's steps, in service mode only. TakeReconnectChallenge gives a challenge of a
// waiting code that no running handshake holds; CheckReconnectCode compares the viewer's response to
// it and on a match deletes the code; ReconnectChallengeDone ends the handshake: a challenge whose
// handshake was admitted otherwise (a password) is used up, any other serves again.
bool TakeReconnectChallenge(std::uint8_t challenge[16]);
bool CheckReconnectCode(const std::uint8_t challenge[16], const std::uint8_t response[16]);
void ReconnectChallengeDone(const std::uint8_t challenge[16], bool admitted);

// Tests: the wall clock (seconds since 1970) the expiry is measured on; null restores the system's.
void SetReconnectClockForTesting(std::function<std::int64_t()> clock);

}  // namespace reconnectcode
