// The machine-wide identity folder on this platform: its place under the layer's root, the earlier
// gateway folders it may be filled from, who may be trusted as its owner, and preparing it.
// Rights are POSIX owners and modes: root owns the folder (0755) and its files (0644), so every
// account reads one machine ID and only root changes it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/maquina/maquina.h"
#include "gateway/internal/wire/errors.h"

namespace maquina {

using Logger = std::function<void(std::string_view)>;

// Where earlier gateways kept their data: each account's home joined with ".config/Strovin".
struct MachinePlaces {
  std::filesystem::path systemHome;   // the system account's (root's) home
  std::filesystem::path usersRoot;    // the folder holding the users' homes: every <it>/*/.config/Strovin
  std::filesystem::path currentHome;  // this account's home
};

// Fixed system places, never taken from the environment: root's and this account's homes from the
// password database, and "/home".
MachinePlaces DefaultMachinePlaces();

// A gateway's data folder under an account's home.
std::filesystem::path GatewayDataDir(const std::filesystem::path& home);

// <root>/ProgramData/Orvane/Gate; "" when the layer has no root folder. Nothing is created.
std::string machineDataDir();

// The process runs as the system account (root).
bool IsSystemAccount();

// Orvane's service is registered (HKLM\SYSTEM\CurrentControlSet\Services\Orvane opens for reading).
bool serviceInstalled();

// The path itself (a link is not followed) belongs to root; any failure counts as untrusted.
bool trustedOwner(const std::string& path);

// Gives the folder and everything in it to root: folders 0755, files 0644; links are left alone.
// Stops at the first mode that cannot be set; ownership goes on after errors and gives the first.
wire::Error secureMachineDir(const std::string& dir);

// The origins in their order: the system account's folder (priority 0 while Orvane's service is
// installed or the folder was used in the last 30 days, else 1), every user's folder, this account's.
std::vector<Origen> machineKeySources(const MachinePlaces& places, Time now);

// The machine identity folder ready for use, or "" when it cannot be used (the caller then keeps its
// own data folder). Only a caller that may write creates, repairs or fills it.
std::string ensureMachineID(const Logger& log, bool mayWrite, const MachinePlaces& places = DefaultMachinePlaces());

}  // namespace maquina
