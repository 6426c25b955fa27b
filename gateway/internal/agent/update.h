// The update road: an offered Orvane version, the signed download over a connection of its own,
// one attempt per version a day, and the installer's start once no session runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "gateway/internal/wire/errors.h"

namespace agent {

class Agent;
struct Config;

inline constexpr std::chrono::hours kUpdateRetry{24};
inline constexpr std::chrono::seconds kUpdateSessionPoll{30};
inline constexpr std::chrono::seconds kUpdateAnswer{30};
inline constexpr std::chrono::minutes kUpdateDownload{15};

struct VerifiedInstaller {
  std::string path;
  std::string sha;
};

// For every offered version: starts the update task when updates are configured, the offer is a
// newer valid version than the installed one, and no update task runs.
void considerUpdate(Agent& a, const std::string& offered);
// The update task (the running flag is cleared by considerUpdate's task).
void runUpdate(Agent& a, std::stop_token stop, const std::string& offered, const std::string& installed);
// Asks the server for the installer and keeps it only when its signed manifest matches it.
wire::Result<VerifiedInstaller> downloadUpdate(Agent& a, std::stop_token stop, const std::string& installed);

// The attempt record "intento.json" of the update folder.
bool recentlyTried(const Config& cfg, const std::string& version);
void markTried(const Config& cfg, const std::string& version);

// RFC 3339 with nanoseconds and the local offset; the parse gives nothing for any other text.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace agent
