// Deflation into the room of the underlying stream, growing it one required byte at a time.
#define ZLIB_CONST
#include "rdr/ZlibOutStream.h"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "rdr/Exception.h"

namespace rdr {

void ZlibOutStream::ZStreamDeleter::operator()(z_stream_s* zs) const {
  deflateEnd(zs);
  delete zs;
}

ZlibOutStream::ZlibOutStream() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  auto zs = std::make_unique<z_stream>();
  if (deflateInit2(zs.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Exception("ZlibOutStream: deflateInit failed");
  }
  zs_.reset(zs.release());
  ptr_ = buffer_.get();
  end_ = ptr_ + kBufferSize;
}

ZlibOutStream::~ZlibOutStream() {
  if (!underlying_) return;
  try {
    Flush();
  } catch (...) {
    // A destructor must not throw; the owner has nowhere to send the rest.
  }
}

std::size_t ZlibOutStream::Length() const {
  return offset_ + static_cast<std::size_t>(ptr_ - buffer_.get());
}

void ZlibOutStream::DeflateIntoUnderlying(int flush) {
  if (!underlying_) throw Exception("ZlibOutStream: no underlying stream");
  z_stream& zs = *zs_;
  do {
    underlying_->RequireRoom(1, 1);
    std::uint8_t* out = underlying_->ptr_;
    std::size_t room = static_cast<std::size_t>(underlying_->end_ - out);
    if (room > UINT_MAX) room = UINT_MAX;
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(room);
    int rc = deflate(&zs, flush);
    // Z_BUF_ERROR: nothing left to do, which ends the loop since the room stays free.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Exception("ZlibOutStream: deflate failed");
    underlying_->ptr_ = out + (room - zs.avail_out);
  } while (zs.avail_out == 0);
}

std::size_t ZlibOutStream::Overrun(std::size_t itemSize, std::size_t nItems) {
  if (itemSize > kBufferSize) throw Exception("ZlibOutStream overrun: max itemSize exceeded");

  std::uint8_t* start = buffer_.get();
  z_stream& zs = *zs_;
  while (static_cast<std::size_t>(end_ - ptr_) < itemSize) {
    zs.next_in = start;
    zs.avail_in = static_cast<uInt>(ptr_ - start);
    DeflateIntoUnderlying(Z_NO_FLUSH);
    std::size_t used = static_cast<std::size_t>(zs.next_in - start);
    if (used > 0) unflushed_ = true;
    if (zs.avail_in == 0) {
      offset_ += used;
      ptr_ = start;
    } else {
      std::fprintf(stderr, "z out buf not full, but in data not consumed\n");
      if (used == 0) throw Exception("ZlibOutStream: deflate failed");
      std::memmove(start, zs.next_in, zs.avail_in);
      offset_ += used;
      ptr_ -= used;
    }
  }

  std::size_t room = static_cast<std::size_t>(end_ - ptr_);
  if (nItems > room / itemSize) nItems = room / itemSize;
  return nItems;
}

void ZlibOutStream::Flush() {
  std::uint8_t* start = buffer_.get();
  // Input handed to deflate by Overrun must still get its flush, even with nothing buffered.
  if (ptr_ == start && !unflushed_) return;

  z_stream& zs = *zs_;
  zs.next_in = start;
  zs.avail_in = static_cast<uInt>(ptr_ - start);
  do {
    DeflateIntoUnderlying(Z_SYNC_FLUSH);
  } while (zs.avail_in != 0);

  offset_ += static_cast<std::size_t>(ptr_ - start);
  ptr_ = start;
  unflushed_ = false;
}

}  // namespace rdr
