// libjpeg with a destination manager over a fixed area and an error manager that returns control:
// the only setjmp is in RunCompressor, whose frame holds no object with a destructor. A failed
// image leaves the object for the next one (jpeg_abort); its settings are made again then.
#include "morvex/encoders/TightJpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace tightjpeg {
namespace {

// pub has to stay the first member: libjpeg holds only a pointer to it, and OnError casts that
// pointer back to the whole struct to reach jump.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct Destination {
  jpeg_destination_mgr pub;
  JOCTET* start;
  std::size_t size;
};

// libjpeg does not expect error_exit to return, so control jumps to the setjmp in RunCompressor,
// which must still be on the call stack.
extern "C" void OnError(j_common_ptr cinfo) {
  auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(em->jump, 1);
}

// Warnings and traces are not written anywhere.
extern "C" void OnMessage(j_common_ptr, int) {}
extern "C" void OnOutput(j_common_ptr) {}

// Called from jpeg_start_compress, so every image starts again at the beginning of the area Run
// has set.
extern "C" void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->start;
  d->pub.free_in_buffer = d->size;
}

// Out of room: the image is abandoned through the error path.
extern "C" boolean EmptyOutput(j_compress_ptr cinfo) {
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  // Not reached, since error_exit jumps away. libjpeg asks for more room as soon as the last byte
  // is used, so an image that exactly fills the area fails too.
  return FALSE;
}

// Nothing to flush: the bytes are already in the caller's area, and Run reads the length from
// free_in_buffer.
extern "C" void TermDestination(j_compress_ptr) {}

struct Job {
  int width;
  int height;
  int quality;
  RowSource rows;  // null: the rows are `pixels` themselves
  const void* context;
  std::uint8_t* row;
  J_COLOR_SPACE space;
  const std::uint8_t* pixels;
  std::size_t stride;
};

constexpr int kRowsPerCall = 16;

}  // namespace

// ci points into em and dest of the same object, so a State must not be copied or moved;
// Compressor keeps it on the heap.
struct Compressor::State {
  jpeg_compress_struct ci{};
  ErrorManager em{};
  Destination dest{};
  bool created = false;
  // The settings made for this colour space and quality, -1: none yet (or after a failure).
  int space = -1;
  int quality = -1;
  // Kept here and not in RunCompressor's frame, where a longjmp would skip its destructor.
  std::vector<std::uint8_t> row;  // one row of 3-byte pixels for a RowSource

  State() {
    // Fills in the whole table of handlers, so the three replacements have to come after it.
    jpeg_std_error(&em.pub);
    em.pub.error_exit = OnError;
    em.pub.emit_message = OnMessage;
    em.pub.output_message = OnOutput;
    ci.err = &em.pub;
    dest.pub.init_destination = InitDestination;
    dest.pub.empty_output_buffer = EmptyOutput;
    dest.pub.term_destination = TermDestination;
  }
  ~State() {
    if (created) jpeg_destroy_compress(&ci);
  }
};

namespace {

bool RunCompressor(Compressor::State* s, const Job* job) {
  jpeg_compress_struct* ci = &s->ci;
  // s, job and ci are not changed after this point, so they still hold their values when longjmp
  // returns here.
  if (setjmp(s->em.jump) != 0) {
    // An error inside jpeg_create_compress arrives with created still false, and there is then no
    // object to abort.
    if (s->created) jpeg_abort_compress(ci);
    s->space = s->quality = -1;
    return false;
  }
  if (!s->created) {
    jpeg_create_compress(ci);
    s->created = true;
    // Set after creation because jpeg_create_compress clears the struct except for err and
    // client_data.
    ci->dest = &s->dest.pub;
  }
  ci->image_width = JDIMENSION(job->width);
  ci->image_height = JDIMENSION(job->height);
  if (s->space != int(job->space) || s->quality != job->quality) {
    s->space = s->quality = -1;
    // The component count needs no check of its own above: RowSource jobs use JCS_RGB, pixel jobs
    // one of the 4-byte spaces.
    ci->input_components = job->rows != nullptr ? 3 : 4;
    ci->in_color_space = job->space;
    // Reads in_color_space, so that is set first; it also loads default quantization tables, so
    // the quality follows.
    jpeg_set_defaults(ci);
    jpeg_set_quality(ci, job->quality, TRUE);
    s->space = int(job->space);
    s->quality = job->quality;
  }
  // TRUE writes all tables into each image; otherwise a reused object would leave out those
  // already sent with the previous one.
  jpeg_start_compress(ci, TRUE);
  if (job->rows != nullptr) {
    for (int y = 0; y < job->height; ++y) {
      job->rows(job->context, y, job->row);
      JSAMPROW r = job->row;
      jpeg_write_scanlines(ci, &r, 1);
    }
  } else {
    JSAMPROW rows[kRowsPerCall];
    while (ci->next_scanline < ci->image_height) {
      const JDIMENSION first = ci->next_scanline;
      // 40 rows go in calls of 16, 16 and 8.
      const JDIMENSION n = std::min<JDIMENSION>(kRowsPerCall, ci->image_height - first);
      for (JDIMENSION i = 0; i < n; ++i)
        rows[i] = const_cast<JSAMPROW>(job->pixels + std::size_t(first + i) * job->stride);
      jpeg_write_scanlines(ci, rows, n);
    }
  }
  jpeg_finish_compress(ci);
  return true;
}

std::size_t Run(Compressor::State& s, const Job& job, std::span<std::uint8_t> out) {
  s.dest.start = out.data();
  s.dest.size = out.size();
  s.dest.pub.free_in_buffer = out.size();
  if (!RunCompressor(&s, &job)) return 0;
  // With 10000 bytes given and 9200 still free, the image is 800 bytes long.
  return out.size() - s.dest.pub.free_in_buffer;
}

}  // namespace

Compressor::Compressor() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where the type is complete.
Compressor::~Compressor() = default;

std::size_t Compressor::Compress(int width, int height, int quality, RowSource rows, const void* context,
                                 std::span<std::uint8_t> out) {
  if (width <= 0 || height <= 0 || rows == nullptr || out.empty()) return 0;
  const std::uint64_t bytes = std::uint64_t(width) * 3;
  // The row buffer only grows: 64 pixels need 192 bytes, and a narrower image later reuses them.
  if (state_->row.size() < bytes) state_->row.resize(bytes);
  return Run(*state_, Job{width, height, quality, rows, context, state_->row.data(), JCS_RGB, nullptr, 0}, out);
}

std::size_t Compressor::CompressPixels(int width, int height, int quality, Layout layout,
                                       std::span<const std::uint8_t> pixels, std::size_t stride,
                                       std::span<std::uint8_t> out) {
  if (width <= 0 || height <= 0 || out.empty()) return 0;
  const std::uint64_t row = std::uint64_t(width) * 4;
  // The last row needs no padding after it: width 10, height 3 and stride 64 take 2 × 64 + 40 =
  // 168 bytes. Checking the size against row first keeps the subtraction from wrapping, and
  // dividing avoids an overflowing product.
  if (stride < row || pixels.size() < row || std::uint64_t(height - 1) > (pixels.size() - row) / stride) return 0;
  J_COLOR_SPACE space = JCS_EXT_RGBX;
  switch (layout) {
    case Layout::kRgbx: space = JCS_EXT_RGBX; break;
    case Layout::kBgrx: space = JCS_EXT_BGRX; break;
    case Layout::kXrgb: space = JCS_EXT_XRGB; break;
    case Layout::kXbgr: space = JCS_EXT_XBGR; break;
  }
  return Run(*state_, Job{width, height, quality, nullptr, nullptr, nullptr, space, pixels.data(), stride}, out);
}

std::size_t Compress(int width, int height, int quality, RowSource rows, const void* context,
                     std::span<std::uint8_t> out) {
  // The temporary creates and destroys a libjpeg object for this one image; a kept Compressor
  // saves that and the settings.
  return Compressor().Compress(width, height, quality, rows, context, out);
}

std::size_t CompressPixels(int width, int height, int quality, Layout layout, std::span<const std::uint8_t> pixels,
                           std::size_t stride, std::span<std::uint8_t> out) {
  return Compressor().CompressPixels(width, height, quality, layout, pixels, stride, out);
}

}  // namespace tightjpeg
