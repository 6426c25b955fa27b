// Placeholder bodies; the program entry's owner fills them.
#include "morvex/ProcessMode.h"

#include <atomic>

namespace {
LumaroTexts lumaro;
std::string partnerId;
bool lumaroMode = false, partnerMode = false, serviceChild = false, noSave = false, noCaptureBlt = false;
std::atomic<bool> rcMode{false}, serviceProcess{false};
}  // namespace

bool IsLumaroMode() { return lumaroMode; }
const LumaroTexts& GetLumaroTexts() { return lumaro; }
void EnterLumaroMode(const LumaroTexts& texts) { lumaro = texts; lumaroMode = true; }
bool IsOneShotPartnerMode() { return partnerMode; }
std::string OneShotPartnerId() { return partnerId; }
void EnterOneShotPartnerMode(const std::string& id) { partnerId = id; partnerMode = true; }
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
