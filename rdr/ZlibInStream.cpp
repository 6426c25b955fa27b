// Inflation with a sync flush per step; every step is bounded by the allowed compressed count.
#define ZLIB_CONST
#include "rdr/ZlibInStream.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "rdr/Exception.h"

namespace rdr {

void ZlibInStream::ZStreamDeleter::operator()(z_stream_s* zs) const {
  inflateEnd(zs);
  delete zs;
}

ZlibInStream::ZlibInStream() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  auto zs = std::make_unique<z_stream>();  // zeroed: default allocators, no input yet
  if (inflateInit(zs.get()) != Z_OK) throw Exception("ZlibInStream: inflateInit failed");
  // The stream lives as long as its connection and never ends, so its checksum is never compared.
  inflateValidate(zs.get(), 0);
  zs_.reset(zs.release());
  ptr_ = end_ = buffer_.get();
}

ZlibInStream::~ZlibInStream() = default;

std::size_t ZlibInStream::Position() const {
  return offset_ + static_cast<std::size_t>(ptr_ - buffer_.get());
}

void ZlibInStream::EmptyWindow() {
  offset_ += static_cast<std::size_t>(ptr_ - buffer_.get());
  ptr_ = end_ = buffer_.get();
}

void ZlibInStream::AttachSource(InStream* source, std::size_t compressedBytes) {
  source_ = source;
  allowed_ = compressedBytes;
  EmptyWindow();
}

void ZlibInStream::DrainInput() {
  EmptyWindow();
  if (!source_) return;
  while (allowed_ > 0) {
    end_ = buffer_.get();
    Inflate();
  }
  source_ = nullptr;
  ptr_ = end_ = buffer_.get();
}

std::size_t ZlibInStream::Overrun(std::size_t itemSize, std::size_t nItems) {
  if (itemSize > kBufferSize) throw Exception("ZlibInStream overrun: max itemSize exceeded");
  if (!source_) throw Exception("ZlibInStream overrun: no underlying stream");

  std::uint8_t* start = buffer_.get();
  std::size_t unread = static_cast<std::size_t>(end_ - ptr_);
  if (ptr_ != start) {
    std::memmove(start, ptr_, unread);
    offset_ += static_cast<std::size_t>(ptr_ - start);
    ptr_ = start;
    end_ = start + unread;
  }

  while (static_cast<std::size_t>(end_ - ptr_) < itemSize) Inflate();

  std::size_t avail = static_cast<std::size_t>(end_ - ptr_);
  if (nItems > avail / itemSize) nItems = avail / itemSize;
  return nItems;
}

void ZlibInStream::Inflate() {
  if (!InflateStep()) throw Exception("ZlibInStream: inflate failed");
}

bool ZlibInStream::InflateStep() {
  std::uint8_t* out = buffer_.get() + (end_ - buffer_.get());
  std::size_t room = kBufferSize - static_cast<std::size_t>(out - buffer_.get());

  // No allowed input left: only output zlib still holds can come out; never wait on the source.
  const std::uint8_t* in = nullptr;
  std::size_t inLen = 0;
  if (allowed_ > 0) {
    source_->RequireItems(1, 1);
    in = source_->ptr_;
    inLen = static_cast<std::size_t>(source_->end_ - source_->ptr_);
    if (inLen > allowed_) inLen = allowed_;
    if (inLen > UINT_MAX) inLen = UINT_MAX;
  }

  z_stream& zs = *zs_;
  zs.next_in = in;
  zs.avail_in = static_cast<uInt>(inLen);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(room);

  int rc = inflate(&zs, Z_SYNC_FLUSH);
  // Z_BUF_ERROR only means no progress; Z_STREAM_END delivers its output, and any later need
  // for more makes no progress.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    throw Exception("ZlibInStream: inflate failed");
  }

  std::size_t consumed = inLen - zs.avail_in;
  std::size_t produced = room - zs.avail_out;
  allowed_ -= consumed;
  if (consumed > 0) source_->ptr_ += consumed;
  end_ = out + produced;
  return consumed > 0 || produced > 0;
}

}  // namespace rdr
