// Running a transfer queue, and its uploads: the offer, the served side's checksums and answer,
// blocks sent on a 1-millisecond tick on the window's thread while the socket takes them, and the
// end of each file.
#include <chrono>
#include <cstdio>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "rfb/FileTransferMsg.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"

namespace {

namespace ft = rfb::ft;
using namespace ftid;

constexpr win::UINT kMsgSendPacket = win::WM_APP + 0x172;
constexpr std::uint64_t kCompressKbits = 2048;  // links at most this fast get zlib blocks
// When the window leaves a tick unhandled for about 200 ms, the pacing thread pauses another 150
// ms before it tries again.
constexpr int kSlowTickMs = 200, kBackOffMs = 150;
// A tick sends blocks while the socket takes them without waiting, at most this many and for at
// most this long, so that the window stays responsive (Stop).
constexpr int kBlocksPerTick = 128;
// Measured after each block, so a tick can overrun it by the time one block takes.
constexpr auto kTickSlice = std::chrono::milliseconds(30);

std::string S(int id) { return LoadUiString(win::UINT(id)); }


}  // namespace

// Every entry begins here, first or later, so this is the one place where the end of the queue and
// a stop between two entries are noticed. An entry that cannot be started logs its failure and
// calls NextEntry, which comes back here for the next one.
void FileTransfer::StartEntry() {
  if (m_stopRequested || m_current == m_queue.end()) {
    FinishTransfer();
    return;
  }
  ++m_currentNumber;
  ShowFileCount();
  if (m_sending) {
    UploadEntry(*m_current);
  } else {
    DownloadEntry(*m_current);
  }
}

void FileTransfer::NextEntry() {
  // The end position must not be advanced. An answer arriving after FinishTransfer has emptied the
  // queue finds m_current there.
  if (m_current != m_queue.end()) ++m_current;
  StartEntry();
}

// Ends a transfer in either direction, whether finished or stopped. The pacing thread is stopped
// first, and what the closing line needs is copied to locals before the members are reset for the
// next transfer.
void FileTransfer::FinishTransfer() {
  StopPacing();
  const bool stopped = m_stopRequested;
  const bool sending = m_sending;
  // A transfer whose files failed does not end as completed.
  const int failed = m_failedFiles;
  m_failedFiles = 0;
  std::string ended = S(stopped ? (sending ? 40085 : 40083) : 40084);
  // A stop takes precedence: its line is kept even when files failed before it.
  if (!stopped && failed > 0) ended = ftpaths::Fill(S(40256), {std::to_string(failed)});
  // Kept past the reset because ConfirmSent may still have to correct the closing line when the
  // last file's result comes in.
  m_endFailures = failed;
  m_endStopped = stopped;
  m_queue.clear();
  m_folders.clear();
  // Clearing the queue invalidated the iterator; it has to point at the new end for the checks in
  // StartEntry and NextEntry to hold.
  m_current = m_queue.end();
  m_total = m_currentNumber = 0;
  m_listingQueued = m_queuedPathPending = false;
  m_waitFolder = m_waitAccept = m_waitHeader = false;
  m_stopRequested = false;
  m_busy = false;
  BusyLayout(false);
  if (sending) {
    // The last file has been sent but its result is not known yet. Its own line must come before
    // the closing one, so the closing text waits in m_completionPending until ConfirmSent writes
    // both.
    if (m_unconfirmed.empty()) {
      History(ended);
    } else {
      m_completionPending = ended;
    }
    RequestRemote(ItemText(kRemotePath));
  } else {
    History(ended);
    ListLocal(ItemText(kLocalPath));
  }
  ShowOrMinimize(true);
}

void FileTransfer::ShowFileCount() {
  char text[64];
  std::snprintf(text, sizeof text, "File %d/%d", m_currentNumber, m_total);
  SetItemText(kFileCount, text);
}

// The bar counts blocks rather than bytes, rounded up, so that large files fit its 32-bit range;
// beyond 0x7FFFFFFF blocks it is capped. The values of -1 match no real position, so the first
// Progress call writes both controls.
void FileTransfer::ResetProgress(std::uint64_t size) {
  m_fileSize = size;
  m_lastBar = m_lastPercent = -1;
  const std::uint64_t blocks = (size + m_blockSize - 1) / m_blockSize;
  win::SendDlgItemMessage(m_hWnd, kProgress, win::PBM_SETRANGE32, 0, win::LPARAM(blocks > 0x7FFFFFFF ? 0x7FFFFFFF : blocks));
  win::SendDlgItemMessage(m_hWnd, kProgress, win::PBM_SETPOS, 0, 0);
  SetItemText(kPercent, "0%");
}

// Runs after every block sent, so the controls are touched only when their value changes. The
// percentage is rounded down: 1500 of 4000 bytes shows 37, and 100 appears only once all announced
// bytes are through. The cap covers a file that grew after it was offered.
void FileTransfer::Progress(std::uint64_t done) {
  const int bar = int(std::min<std::uint64_t>(done / m_blockSize, 0x7FFFFFFF));
  if (bar != m_lastBar) {
    m_lastBar = bar;
    win::SendDlgItemMessage(m_hWnd, kProgress, win::PBM_SETPOS, win::WPARAM(bar), 0);
  }
  const int percent = m_fileSize == 0 ? 100 : int(std::min<std::uint64_t>(done * 100 / m_fileSize, 100));
  if (percent != m_lastPercent) {
    m_lastPercent = percent;
    SetItemText(kPercent, std::to_string(percent) + "%");
  }
}

// Starts one entry and returns without waiting. A folder continues in OnCommandResult and a file
// in OnAccept. If an entry fails before anything is sent, it is logged and counted, and NextEntry
// is called directly, as no answer will do so.
void FileTransfer::UploadEntry(const QueueEntry& e) {
  if (!e.source.empty() && e.source.back() == '\\') {
    const std::string folder = ftpaths::WithoutSeparator(e.destination);
    if (folder.size() > ft::kMaxDirPath) {  // the served side would drop the command unanswered
      History(ftpaths::Fill("%s < %s >", {S(40257), folder}));
      ++m_failedFiles;
      NextEntry();
      return;
    }
    m_waitFolder = true;
    Send(ft::EncodeCommand({ft::kCmdMkdir, folder, ""}));
    return;
  }
  const std::string name = e.source;
  const std::optional<std::string> path = ftpaths::LocalFsPath(e.source);
  win::sys::File file = path ? win::sys::File::OpenRead(*path) : win::sys::File();
  win::sys::FileInfo info;
  // A path that could not be mapped arrives here as a closed file, so all local failures share one
  // branch. The regular-file test also refuses a link that opens to something else.
  if (!file.IsOpen() || !file.Info(info) || !info.isRegular) {
    History(ftpaths::Fill(" %s < %s >", {S(40099), name}));
    ++m_failedFiles;
    NextEntry();
    return;
  }
  const std::uint64_t size = info.size;
  History(ftpaths::Fill(" %s < %s > (%s) >>>", {S(40100), name, ftpaths::SizeText(size)}));
  ResetProgress(size);
  m_upName = name;
  m_checksums.clear();
  m_checksumAt = 0;
  const std::uint64_t words = (size + ft::kBlockSize - 1) / ft::kBlockSize;
  // One 4-byte word for each block, the last partial one included: a file of 10 blocks allows 40
  // bytes of checksums. The minimum is taken in 64 bits, before the narrowing, so a huge file
  // cannot wrap to a small limit. A legacy peer gets a limit of 0.
  m_checksumLimit = m_legacy ? 0 : std::uint32_t(std::min<std::uint64_t>(words * 4, ft::kMaxChecksumList));
  const std::string announcement = ft::FormatAnnouncement(e.destination, ft::DateFromUnix(info.writeTime));
  std::optional<std::vector<std::uint8_t>> offer = ft::EncodeUploadOffer(announcement, size);
  if (!offer || announcement.size() > ft::kMaxFilePath) {
    History(announcement.size() > ft::kMaxFilePath ? ftpaths::Fill("%s < %s >", {S(40257), e.destination})
                                                    : ftpaths::Fill(" %s < %s > %s", {S(40090), name, S(40102)}));
    ++m_failedFiles;
    NextEntry();
    return;
  }
  if (m_legacy) offer->resize(offer->size() - 4);  // a legacy peer takes no high size word
  // The file stays open from the offer to the answer, so the blocks are read from the same file
  // whose size was announced.
  m_upFile = std::move(file);
  m_waitAccept = true;
  // An offer that did not go out gets no answer, so waiting for one is switched off again.
  if (!Send(*offer)) m_waitAccept = false;
}

// The served side's answer to the offer. A refusal counts as a failed file and moves on; an
// acceptance arms the upload and starts the ticks that send the blocks.
void FileTransfer::OnAccept(const FtIncoming& m) {
  if (!m_waitAccept) {
    // Answered after Stop gave up on it: the served side waits for blocks that never come.
    vnclog.Print(2, "File transfer: an accept nobody waited for ignored\n");
    if (m.size != rfb::FtRefused) Send(ft::EncodeAbort());
    return;
  }
  m_waitAccept = false;
  m_checksumLimit = 0;
  if (m.size == rfb::FtRefused) {
    m_upFile.Close();
    History(ftpaths::Fill(" %s < %s > %s", {S(40090), m_upName, S(40102)}));
    History(ftpaths::Fill(" %s < %s >%s", {S(40103), m_upName, S(40104)}));
    ++m_failedFiles;
    NextEntry();
    return;
  }
  if (m_stopRequested || !m_upFile.IsOpen()) {
    // The served side waits for blocks: it is told that none come.
    Send(ft::EncodeAbort());
    m_upFile.Close();
    // After a stop the entry is not counted as failed, because the stop was asked for; a file no
    // longer open is.
    if (!m_stopRequested) {
      History(ftpaths::Fill(" %s < %s >", {S(40099), m_upName}));
      ++m_failedFiles;
    }
    NextEntry();
    return;
  }
  m_upSending = true;
  m_upEof = m_upError = false;
  m_upTotal = 0;
  m_upCompress = m_conn.KbitsPerSecond() <= kCompressKbits && !m_legacy;
  // Last, since a tick can be posted as soon as pacing runs and SendNextFilePacket acts on
  // m_upSending. If the thread still runs from the file before, it simply goes on.
  StartPacing();
}

// One tick of the upload. At least one block is tried; more follow while the socket would take
// them without waiting, up to 128 blocks or about 30 ms.
void FileTransfer::SendNextFilePacket() {
  if (!m_upSending || m_waitFolder) return;
  ++m_uploadTicks;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocksPerTick; ++i) {
    if (!SendOneFilePacket()) return;
    if (!m_conn.WriteWouldNotWait() || std::chrono::steady_clock::now() - start >= kTickSlice) return;
  }
}

// Sends one block and returns true if another may follow. False means the file ended, failed, was
// stopped, or nothing is being sent.
bool FileTransfer::SendOneFilePacket() {
  if (!m_upSending || m_waitFolder) return false;
  // A stop takes the error path, so FinishUpload sends an abort and not a normal end of file.
  if (m_stopRequested) m_upError = true;
  if (m_upEof || m_upError) {
    FinishUpload(false);
    return false;
  }
  std::vector<std::uint8_t> block(m_blockSize);
  std::size_t n = 0;
  const bool read = m_upFile.ReadAt(m_upTotal, block.data(), block.size(), n);
  // A successful read of zero bytes is the end of the file and an unsuccessful one an error;
  // FinishUpload treats the two differently. An empty file ends here on its first call.
  if (!read || n == 0) {
    (read ? m_upEof : m_upError) = true;
    FinishUpload(false);
    return false;
  }
  block.resize(n);
  std::optional<std::uint32_t> word;
  // Blocks use up the received checksums in order, one word each. Once the list is used up, the
  // rest are encoded without a word.
  if (m_checksumAt < m_checksums.size()) word = m_checksums[m_checksumAt++];
  const std::optional<std::vector<std::uint8_t>> message = ft::EncodeBlock(block, m_upCompress, word);
  if (!message) {
    m_upError = true;
    FinishUpload(false);
    return false;
  }
  // When sending fails, neither an abort nor the next entry is tried, since both would need the
  // same connection.
  if (!Send(*message)) {
    StopPacing();
    m_upFile.Close();
    m_upSending = false;
    return false;
  }
  m_upTotal += std::uint64_t(n);
  Progress(m_upTotal);
  return true;
}

// Ends the current file and goes to the next. A file sent to its end is not yet reported as
// arrived: its name goes to m_unconfirmed and ConfirmSent writes the result. An abort from the
// served side is logged here at once.
void FileTransfer::FinishUpload(bool remoteAbort) {
  m_upFile.Close();
  const bool wasWaiting = m_waitAccept;
  m_upSending = m_waitAccept = false;
  m_checksumLimit = 0;
  if (remoteAbort) {
    // The served side gave up (write error, full disk): the file did not arrive.
    History(ftpaths::Fill(" %s < %s > %s", {S(40097), m_upName, S(40098)}));
    ++m_failedFiles;
    if (wasWaiting || m_current != m_queue.end()) NextEntry();
    return;
  }
  if (!m_upError || m_upEof) {
    if (Send(ft::EncodeEndOfFile())) m_unconfirmed = m_upName;
  } else {
    Send(ft::EncodeAbort());
    History(ftpaths::Fill(" %s < %s > %s", {S(40097), m_upName, S(40106)}));
    ++m_failedFiles;
  }
  NextEntry();
}

// Writes the result of the last file sent, then a closing line that was held back for it. When
// that file failed, the closing line is rebuilt with one more failure: 0 becomes 1, and a transfer
// that had looked complete no longer says so. A stopped transfer keeps its text.
void FileTransfer::ConfirmSent(bool failed) {
  if (!m_unconfirmed.empty()) {
    History(ftpaths::Fill(" %s < %s > %s", {S(failed ? 40097 : 40095), m_unconfirmed, S(failed ? 40098 : 40105)}));
    m_unconfirmed.clear();
    // The transfer's last file failed after its end line was written: that line says so.
    if (failed && !m_completionPending.empty() && !m_endStopped)
      m_completionPending = ftpaths::Fill(S(40256), {std::to_string(++m_endFailures)});
  }
  if (!m_completionPending.empty()) {
    History(m_completionPending);
    m_completionPending.clear();
  }
}

void FileTransfer::StartPacing() {
  if (m_pacing.exchange(true)) return;
  // An earlier thread that has ended is still joinable until joined, and assigning a new thread
  // over a joinable one terminates the program.
  if (m_pacer.joinable()) m_pacer.join();
  const win::HWND hwnd = m_hWnd.load();
  m_tickPending = false;
  // One tick a millisecond, none while the last is still handled; after a slow one, a pause.
  m_pacer = std::thread([this, hwnd] {
    while (m_pacing.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (m_tickPending.exchange(true)) continue;
      // If the message could not be posted, nobody will handle the tick. The mark is taken back so
      // that the next round tries again.
      if (!win::PostMessage(hwnd, kMsgSendPacket, 0, 0)) {
        m_tickPending = false;
        continue;
      }
      int waited = 0;
      // Also watches m_pacing, so StopPacing does not have to sit out the full wait.
      while (m_tickPending.load() && m_pacing.load() && waited < kSlowTickMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++waited;
      }
      if (waited >= kSlowTickMs && m_pacing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kBackOffMs));
    }
  });
}

void FileTransfer::StopPacing() {
  m_pacing = false;
  // The wait is bounded by the thread's own sleeps, because it posts to the window and does not
  // wait for it; the window thread can therefore join it. A thread cannot join itself, hence the
  // id check.
  if (m_pacer.joinable() && m_pacer.get_id() != std::this_thread::get_id()) m_pacer.join();
}
