// Downloads: the request, the announcement with its 64-bit size, the checksums of the copy this
// machine already holds, the blocks, and the end of the file. A file is written under a
// temporary name beside its target and renamed into place only when it arrived whole, so an
// interrupted download never leaves a half-written file under the target's name; the partial
// file stays for the next attempt to resume from.
#include <cstdio>
#include <filesystem>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "rfb/FileTransferMsg.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/MessageQueue.h"

namespace {

namespace ft = rfb::ft;

constexpr std::uint64_t kCompressKbits = 2048;
constexpr std::uint32_t kLegacyAnswerEvery = 11;  // a legacy peer waits for a word every 11 blocks
constexpr char kPartialSuffix[] = ".halvek-part";

std::string S(int id) { return LoadUiString(win::UINT(id)); }


// The partial file of a download: hidden, beside the target.
std::string PartialPath(const std::string& target) {
  const std::filesystem::path p(target);
  return (p.parent_path() / ("." + p.filename().string() + kPartialSuffix)).string();
}

// Adler-32 of each block of the file, in order; none on a read error. A long file takes a while:
// what other threads send to the window meanwhile is answered, nothing posted is taken.
std::optional<std::vector<std::uint32_t>> FileChecksums(const win::sys::File& file, std::uint32_t blockSize) {
  constexpr std::size_t kAnswerEvery = 4096;
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> block(blockSize);
  for (std::uint64_t at = 0; words.size() < ft::kMaxChecksumList / 4;) {
    if (words.size() % kAnswerEvery == kAnswerEvery - 1) {
      win::MSG msg;
      win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);
    }
    std::size_t n = 0;
    if (!file.ReadAt(at, block.data(), block.size(), n)) return std::nullopt;
    if (n == 0) break;
    words.push_back(ft::BlockChecksum(std::span<const std::uint8_t>(block.data(), n)));
    at += n;
  }
  return words;
}

}  // namespace

void FileTransfer::DownloadEntry(const QueueEntry& e) {
  m_downName = e.destination;
  m_downSource = e.source;
  if (e.source.size() > ft::kMaxFilePath) {  // longer than a download request may be
    History(ftpaths::Fill("%s < %s >", {S(40257), e.source}));
    ++m_failedFiles;
    NextEntry();
    return;
  }
  m_waitHeader = true;
  Send(ft::EncodeFileRequest(e.source, m_conn.KbitsPerSecond() <= kCompressKbits));
}

void FileTransfer::OnFileHeader(const FtIncoming& m) {
  if (!m_waitHeader) {
    // Answered after Stop gave up on it: the served side holds the file open for an answer.
    vnclog.Print(2, "File transfer: a file announcement nobody asked for refused\n");
    if (m.size != rfb::FtRefused) Send(ft::EncodeFileAnswer(false, 0));
    return;
  }
  m_waitHeader = false;
  const std::string& name = m_downName;
  auto refuse = [&](const std::string& line) {
    if (!line.empty()) {
      History(line);
      ++m_failedFiles;
    }
    Send(ft::EncodeFileAnswer(false, 0));
    NextEntry();
  };
  // What the served side cannot give is named by its path there.
  if (m.size == rfb::FtRefused) {
    History(ftpaths::Fill(" %s < %s > %s", {S(40090), m_downSource, S(40091)}));
    ++m_failedFiles;
    ResetProgress(0);
    NextEntry();
    return;
  }
  const std::optional<ft::Announcement> announced = m.overLimit ? std::nullopt : ft::ParseAnnouncement(m.data);
  if (!announced) {
    refuse(ftpaths::Fill(" %s < %s > %s", {S(40090), m_downSource, S(40091)}));
    return;
  }
  if (m_stopRequested) {
    refuse("");
    return;
  }
  const std::uint64_t size = std::uint64_t(std::uint32_t(m.size)) | (m_legacy ? 0 : std::uint64_t(m.highSize) << 32);
  m_downDate = announced->date ? ft::FormatDate(*announced->date) : "";
  const std::optional<std::string> target = ftpaths::LocalFsPath(name);
  std::error_code error;
  const std::filesystem::path folder = target ? std::filesystem::path(*target).parent_path() : std::filesystem::path();
  const std::filesystem::space_info space = std::filesystem::space(folder.empty() ? "/nonexistent" : folder, error);
  if (!target || folder.empty() || error || space.available / 1024 < size / 1000) {
    refuse(ftpaths::Fill(" %s < %s >", {S(40092), name}));
    return;
  }
  History(ftpaths::Fill(" %s < %s > (%s) <<<", {S(40093), name, ftpaths::SizeText(size)}));
  ResetProgress(size);
  // An earlier partial file is resumed in place; else a new one takes the unchanged blocks from
  // the old copy under the target's name.
  m_downTarget = *target;
  m_downTemp = PartialPath(*target);
  m_downBase.Close();
  bool resuming = false;
  const std::optional<win::sys::FileInfo> earlier = win::sys::PathInfo(m_downTemp);
  if (earlier && earlier->isRegular) {
    m_downFile = win::sys::File::OpenReadWrite(m_downTemp);
    resuming = m_downFile.IsOpen();
  } else if (!earlier) {
    m_downFile = win::sys::File::CreateNew(m_downTemp, 0666);
    const std::optional<win::sys::FileInfo> old = win::sys::PathInfo(*target);
    if (m_downFile.IsOpen() && old && old->isRegular) m_downBase = win::sys::File::OpenRead(*target);
  }
  if (!m_downFile.IsOpen()) {
    refuse(ftpaths::Fill(" %s < %s > %s", {S(40090), name, S(40094)}));
    return;
  }
  if (!m_legacy && (resuming || m_downBase.IsOpen())) {
    const auto words = FileChecksums(resuming ? m_downFile : m_downBase, ft::kBlockSize);
    if (words && !words->empty())
      Send(ft::EncodeChecksums(*words, std::int32_t(std::min<std::uint64_t>(words->size() * 4 + 1024, 0x7FFFFFFF))));
  }
  m_downReceiving = true;
  m_downError = m_abortSent = false;
  m_downWritten = 0;
  m_downTotal = size;
  m_downBlocks = 0;
  Send(ft::EncodeFileAnswer(true, size));
}

void FileTransfer::OnFilePacket(const FtIncoming& m) {
  if (!m_downReceiving) {
    vnclog.Print(2, "File transfer: a block outside a download ignored\n");
    return;
  }
  if (!m_downError) {
    std::optional<std::vector<std::uint8_t>> inflated;
    const std::uint8_t* data = m.data.data();
    std::uint64_t n = m.data.size();
    if (m.size == ft::kBlockUnchanged) n = m.length;
    if (m.size == ft::kBlockZlib && !m.overLimit) {
      inflated = ft::InflateBlock(m.data, m_blockSize + 1024);
      if (inflated) {
        data = inflated->data();
        n = inflated->size();
      }
    }
    const bool known = m.size == ft::kBlockPlain || m.size == ft::kBlockZlib || m.size == ft::kBlockUnchanged;
    // More than was announced, a broken block or a failed write ends this file as failed.
    bool ok = known && !m.overLimit && (m.size != ft::kBlockZlib || inflated) && n <= m_blockSize + 1024 &&
              m_downWritten + n <= m_downTotal;
    if (ok && m.size == ft::kBlockUnchanged) {
      if (m_downBase.IsOpen()) {
        std::vector<std::uint8_t> copy(n);
        std::size_t got = 0;
        ok = m_downBase.ReadAt(m_downWritten, copy.data(), n, got) && got == n &&
             m_downFile.WriteAt(m_downWritten, copy.data(), n);
      } else {
        win::sys::FileInfo info;
        ok = m_downFile.Info(info) && info.size >= m_downWritten + n;
      }
    } else if (ok) {
      ok = m_downFile.WriteAt(m_downWritten, data, n);
    }
    if (ok) {
      m_downWritten += n;
      Progress(m_downWritten);
    } else {
      m_downError = true;
      vnclog.Print(1, "File transfer: block %u of < %s > not written\n", m_downBlocks, m_downName.c_str());
    }
  }
  ++m_downBlocks;
  if (m_legacy) {
    if (m_downBlocks % kLegacyAnswerEvery == 0)
      Send(ft::Encode(rfb::FtFilePacket, 0, m_stopRequested || m_downError ? rfb::FtRefused : 0, {}));
  } else if ((m_stopRequested || m_downError) && !m_abortSent) {
    SendDownloadAbort();
  }
}

void FileTransfer::FinishDownload(bool error) {
  m_downReceiving = false;
  bool failed = error || m_downError || m_downWritten != m_downTotal;
  if (!failed) {
    failed = !m_downFile.Truncate(m_downWritten) || !m_downFile.Sync();
  }
  if (!failed && !m_downDate.empty()) {
    if (const auto date = ft::ParseDate(m_downDate)) m_downFile.SetTimes(ft::UnixFromDate(*date));
  }
  m_downFile.Close();
  m_downBase.Close();
  if (!failed) failed = !win::sys::ReplaceFile(m_downTemp, m_downTarget);
  if (failed) {
    // The target keeps what it held; the partial file stays to resume from, unless the peer
    // cannot resume.
    if (m_legacy) win::sys::RemoveFile(m_downTemp);
    History(ftpaths::Fill(" %s < %s > %s", {S(40097), m_downName, S(40098)}));
    ++m_failedFiles;
  } else {
    History(ftpaths::Fill(" %s < %s > %s", {S(40095), m_downName, S(40096)}));
  }
  NextEntry();
}

void FileTransfer::FinishDownloadQuietly() {
  m_downReceiving = false;
  m_downFile.Close();
  m_downBase.Close();
  if (m_legacy) win::sys::RemoveFile(m_downTemp);
}
