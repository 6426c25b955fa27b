/*
 * Holds the process's mode in file-local variables that the functions below set and return.
 * Nothing here takes a lock: rcMode and serviceProcess are atomic, while the rest must be set
 * before another thread reads them. Texts are cut to a byte cap and stored before their mode's
 * flag goes up. IsServiceMode is the one answer joined from two flags.
 */
#include "morvex/ProcessMode.h"

#include <atomic>

#include "win/core/Utf8Cut.h"

namespace {
LumaroTexts lumaro;
std::string partnerId;
bool lumaroMode = false, partnerMode = false, serviceChild = false, noSave = false, noCaptureBlt = false;
std::atomic<bool> rcMode{false}, serviceProcess{false};

std::string Cut(const std::string& text, std::size_t maxBytes) {
  return std::string(win::Utf8PrefixBytes(text, maxBytes));
}
}  // namespace

bool IsLumaroMode() { return lumaroMode; }
const LumaroTexts& GetLumaroTexts() { return lumaro; }
void EnterLumaroMode(const LumaroTexts& texts) {
  lumaro.explanation = Cut(texts.explanation, kMaxLumaroExplanation);
  lumaro.title = Cut(texts.title, kMaxLumaroTitle);
  lumaro.password = Cut(texts.password, kMaxLumaroPassword);
  // Worked out from the cut texts, so the caller's own custom is ignored and a password alone
  // leaves it false.
  lumaro.custom = !lumaro.explanation.empty() || !lumaro.title.empty();
  lumaroMode = true;
}
bool IsOneShotPartnerMode() { return partnerMode; }
std::string OneShotPartnerId() { return partnerId; }
void EnterOneShotPartnerMode(const std::string& id) {
  partnerId = Cut(id, kMaxPartnerId);
  partnerMode = true;
}
bool IsRcMode() { return rcMode; }
void SetRcMode(bool on) { rcMode = on; }
bool IsServiceChildMode() { return serviceChild; }
void EnterServiceChildMode() { serviceChild = true; }
void SetServiceProcess(bool on) { serviceProcess = on; }
bool IsServiceMode() { return serviceProcess || serviceChild; }
bool IsNoSaveMode() { return noSave; }
void SetNoSaveMode(bool on) { noSave = on; }
bool IsCaptureBltDisabled() { return noCaptureBlt; }
void SetCaptureBltDisabled(bool on) { noCaptureBlt = on; }
