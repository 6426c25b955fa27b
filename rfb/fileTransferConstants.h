// Message 7 (file transfer and support notices): the 12-byte header and its content types.
// Used in both directions; the payload of each content type is read by its own handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

constexpr std::size_t sz_FileTransferMsg = 12;  // then `length` data bytes
namespace FileTransferLayout {
constexpr std::size_t contentType = 1;
// Content parameter, two bytes: one-byte form (types 1..14 and 22) in byte 2 with byte 3 zero,
// or a big-endian u16 (types 25..30).
constexpr std::size_t contentParam = 2;
constexpr std::size_t size = 4;    // s32; FtRefused means refused or failed
constexpr std::size_t length = 8;  // u32, data bytes after the header
}  // namespace FileTransferLayout

constexpr std::int32_t FtRefused = -1;

// Content types (13 and 15..19 unused).
constexpr std::uint8_t FtDirRequest = 1;
constexpr std::uint8_t FtDirPacket = 2;
constexpr std::uint8_t FtFileRequest = 3;
constexpr std::uint8_t FtFileHeader = 4;
constexpr std::uint8_t FtFilePacket = 5;
constexpr std::uint8_t FtEndOfFile = 6;
constexpr std::uint8_t FtAbort = 7;
constexpr std::uint8_t FtUploadOffer = 8;
constexpr std::uint8_t FtAcceptHeader = 9;
constexpr std::uint8_t FtCommand = 10;
constexpr std::uint8_t FtCommandResult = 11;
constexpr std::uint8_t FtChecksums = 12;
constexpr std::uint8_t FtAccess = 14;
constexpr std::uint8_t FtPasteFolderRequest = 20;
constexpr std::uint8_t FtPasteFolderReply = 21;
constexpr std::uint8_t FtPasteList = 22;
constexpr std::uint8_t FtClipboardHasFiles = 23;
constexpr std::uint8_t FtClipboardFilesQuery = 24;
constexpr std::uint8_t FtClipboardFilesList = 25;
constexpr std::uint8_t FtPrivacyState = 26;
constexpr std::uint8_t FtRebootResult = 27;
constexpr std::uint8_t FtMonitorInfo = 28;
constexpr std::uint8_t FtToolRequest = 29;
constexpr std::uint8_t FtToolResult = 30;

}  // namespace rfb
