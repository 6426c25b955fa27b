// Blanking of the X server's monitors for the person at the machine: every CRTC's gamma ramp at
// zero darkens the outputs while the framebuffer, and so the capture, stays as it is. The ramps as
// they were are kept in a record under the root folder until they are back, so that the next
// process to open the display puts them back after one that died while blanking.
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "win/core/RootFolder.h"
#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

// Real ramps have 256 to 4096 entries; machines have a few CRTCs.
constexpr int kMaxRampSize = 65536;
constexpr std::size_t kMaxCrtcs = 64;

std::filesystem::path RecordPath(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : env != nullptr ? env : "";
  std::string safe = "blank-";
  for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
  const std::filesystem::path area = GetRootArea(RootArea::Sessions);
  return area.empty() ? std::filesystem::path() : area / safe;
}

// "pid N", then per CRTC "crtc ID SIZE" and its red, green and blue values.
bool WriteRecord(const std::filesystem::path& path, const std::vector<GammaRamp>& ramps) {
  std::ostringstream text;
  text << "pid " << getpid() << '\n';
  for (const GammaRamp& r : ramps) {
    text << "crtc " << r.crtc << ' ' << r.red.size() << '\n';
    for (const std::vector<unsigned short>* channel : {&r.red, &r.green, &r.blue}) {
      for (unsigned short v : *channel) text << v << ' ';
      text << '\n';
    }
  }
  const std::filesystem::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

bool ReadRecord(const std::filesystem::path& path, long& pid, std::vector<GammaRamp>& ramps) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word >> pid) || word != "pid") return false;
  unsigned long crtc = 0;
  int size = 0;
  while (in >> word >> crtc >> size) {
    if (word != "crtc" || size <= 0 || size > kMaxRampSize || ramps.size() >= kMaxCrtcs) return false;
    GammaRamp r;
    r.crtc = crtc;
    for (std::vector<unsigned short>* channel : {&r.red, &r.green, &r.blue}) {
      channel->resize(static_cast<std::size_t>(size));
      for (unsigned short& v : *channel)
        if (!(in >> v)) return false;
    }
    ramps.push_back(std::move(r));
  }
  return in.eof();
}

bool ProcessAlive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

bool SetGammaRamps(Display* dpy, const std::vector<GammaRamp>& ramps) {
  ErrorTrap trap(dpy);
  for (const GammaRamp& r : ramps) {
    if (XRRGetCrtcGammaSize(dpy, r.crtc) != static_cast<int>(r.red.size())) return false;
    XRRCrtcGamma* gamma = XRRAllocGamma(static_cast<int>(r.red.size()));
    if (gamma == nullptr) return false;
    std::copy(r.red.begin(), r.red.end(), gamma->red);
    std::copy(r.green.begin(), r.green.end(), gamma->green);
    std::copy(r.blue.begin(), r.blue.end(), gamma->blue);
    XRRSetCrtcGamma(dpy, r.crtc, gamma);
    XRRFreeGamma(gamma);
  }
  return !trap.Failed();
}

// mutex_ held.
bool X11Screen::SetRamps(const std::vector<GammaRamp>& ramps) { return !DisplayLost() && SetGammaRamps(dpy_, ramps); }

// mutex_ held. The ramps of every CRTC that has one; false when the server gives none.
bool X11Screen::ReadRamps(std::vector<GammaRamp>& ramps) {
  int major = 0, minor = 0;
  if (!randr_ || DisplayLost() || !XRRQueryVersion(dpy_, &major, &minor) || major < 1 || (major == 1 && minor < 2)) return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
  if (res == nullptr) return false;
  for (int i = 0; i < res->ncrtc && ramps.size() < kMaxCrtcs; ++i) {
    const int size = XRRGetCrtcGammaSize(dpy_, res->crtcs[i]);
    if (size <= 0 || size > kMaxRampSize) continue;
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(dpy_, res->crtcs[i]);
    if (gamma == nullptr) continue;
    GammaRamp r;
    r.crtc = res->crtcs[i];
    r.red.assign(gamma->red, gamma->red + gamma->size);
    r.green.assign(gamma->green, gamma->green + gamma->size);
    r.blue.assign(gamma->blue, gamma->blue + gamma->size);
    XRRFreeGamma(gamma);
    ramps.push_back(std::move(r));
  }
  XRRFreeScreenResources(res);
  return !ramps.empty();
}

bool X11Screen::BlankOutputs(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::filesystem::path record = RecordPath(name_);
  // Lit again by the person's Ctrl+Alt+Del: ended here first, so that on darkens again.
  const bool ended = blankWatch_ && blankWatch_->Seen();
  if (!on || ended) {
    blankWatch_.reset();
    if (blankSaved_.empty()) return true;
    const bool back = SetRamps(blankSaved_);
    blankSaved_.clear();
    std::error_code ec;
    if (back && !record.empty()) std::filesystem::remove(record, ec);
    if (!on || !back) return back;
  }
  if (!blankSaved_.empty()) return true;
  std::vector<GammaRamp> saved;
  // Without a record the ramps could not come back after a crash: better not to blank at all.
  if (!ReadRamps(saved) || record.empty() || !WriteRecord(record, saved)) return false;
  std::vector<GammaRamp> dark = saved;
  for (GammaRamp& r : dark)
    for (std::vector<unsigned short>* channel : {&r.red, &r.green, &r.blue}) std::fill(channel->begin(), channel->end(), 0);
  std::vector<GammaRamp> now;
  // The person at the machine is promised Ctrl+Alt+Del as the way back: no watch, no blanking.
  std::unique_ptr<ChordWatch> watch = ChordWatch::Start(name_, saved);
  // The server has the last word: ramps it did not take (or does not apply) are no blanking.
  if (!watch || !SetRamps(dark) || !ReadRamps(now) || now.size() != dark.size() ||
      !std::equal(now.begin(), now.end(), dark.begin(), [](const GammaRamp& a, const GammaRamp& b) {
        return a.crtc == b.crtc && a.red == b.red && a.green == b.green && a.blue == b.blue;
      })) {
    watch.reset();
    SetRamps(saved);
    std::error_code ec;
    std::filesystem::remove(record, ec);
    return false;
  }
  blankWatch_ = std::move(watch);
  blankSaved_ = std::move(saved);
  return true;
}

bool X11Screen::BlankEndedLocally() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blankWatch_ && blankWatch_->Seen();
}

// mutex_ held; at the screen's start.
void X11Screen::RestoreAfterCrash() {
  const std::filesystem::path record = RecordPath(name_);
  std::error_code ec;
  if (record.empty() || !std::filesystem::exists(record, ec)) return;
  long pid = 0;
  std::vector<GammaRamp> ramps;
  const bool read = ReadRecord(record, pid, ramps);
  if (read && pid != static_cast<long>(getpid()) && ProcessAlive(pid)) return;  // still blanking
  if (!read || !randr_ || SetRamps(ramps)) std::filesystem::remove(record, ec);
}

}  // namespace win::x11
