// The process's mode, set by the program's entry before any window exists and read everywhere
// after: the Lumaro program, the one-shot partner viewer, the rc start, the service and its child.
#pragma once

#include <cstddef>
#include <string>

// Bytes kept of each text; longer ones are cut between two characters.
constexpr std::size_t kMaxLumaroExplanation = 500, kMaxLumaroTitle = 100, kMaxLumaroPassword = 8;
constexpr std::size_t kMaxPartnerId = 31;

struct LumaroTexts {
  std::string explanation;  // at most 500 characters
  std::string title;        // at most 100 characters
  std::string password;     // at most 8 characters; empty when none was given
  bool custom = false;      // the explanation or the title was given
};

bool IsLumaroMode();
const LumaroTexts& GetLumaroTexts();
// Keeps the texts cut to their caps; custom is set from them (a non-empty explanation or title).
void EnterLumaroMode(const LumaroTexts& texts);

bool IsOneShotPartnerMode();
std::string OneShotPartnerId();  // at most 31 characters
void EnterOneShotPartnerMode(const std::string& partnerId);  // cut to kMaxPartnerId

// The only flag that may change later: the tray window also sets it.
bool IsRcMode();
void SetRcMode(bool on);

bool IsServiceChildMode();
void EnterServiceChildMode();
// The service process itself (set by the service's own entry).
void SetServiceProcess(bool on);
// The service process or its session child.
bool IsServiceMode();

// The ini file's switches, read by the application main.
bool IsNoSaveMode();
void SetNoSaveMode(bool on);
bool IsCaptureBltDisabled();
void SetCaptureBltDisabled(bool on);
