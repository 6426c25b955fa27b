// libjpeg with a destination manager over a fixed area and an error manager that returns control:
// the only setjmp is in RunCompressor, whose frame holds no object with a destructor.
#include "morvex/encoders/TightJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace tightjpeg {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct Destination {
  jpeg_destination_mgr pub;
  JOCTET* start;
  std::size_t size;
};

extern "C" void OnError(j_common_ptr cinfo) {
  auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(em->jump, 1);
}

// Warnings and traces are not written anywhere.
extern "C" void OnMessage(j_common_ptr, int) {}
extern "C" void OnOutput(j_common_ptr) {}

extern "C" void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->start;
  d->pub.free_in_buffer = d->size;
}

// Out of room: the image is abandoned through the error path.
extern "C" boolean EmptyOutput(j_compress_ptr cinfo) {
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  return FALSE;
}

extern "C" void TermDestination(j_compress_ptr) {}

struct Job {
  int width;
  int height;
  int quality;
  RowSource rows;
  const void* context;
  std::uint8_t* row;
};

bool RunCompressor(jpeg_compress_struct* ci, ErrorManager* em, Destination* dest, const Job* job) {
  if (setjmp(em->jump) != 0) {
    jpeg_destroy_compress(ci);
    return false;
  }
  jpeg_create_compress(ci);
  ci->dest = &dest->pub;
  ci->image_width = JDIMENSION(job->width);
  ci->image_height = JDIMENSION(job->height);
  ci->input_components = 3;
  ci->in_color_space = JCS_RGB;
  jpeg_set_defaults(ci);
  jpeg_set_quality(ci, job->quality, TRUE);
  jpeg_start_compress(ci, TRUE);
  for (int y = 0; y < job->height; ++y) {
    job->rows(job->context, y, job->row);
    JSAMPROW r = job->row;
    jpeg_write_scanlines(ci, &r, 1);
  }
  jpeg_finish_compress(ci);
  jpeg_destroy_compress(ci);
  return true;
}

}  // namespace

std::size_t Compress(int width, int height, int quality, RowSource rows, const void* context,
                     std::span<std::uint8_t> out) {
  if (width <= 0 || height <= 0 || rows == nullptr || out.empty()) return 0;
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  jpeg_compress_struct ci{};
  ErrorManager em{};
  jpeg_std_error(&em.pub);
  em.pub.error_exit = OnError;
  em.pub.emit_message = OnMessage;
  em.pub.output_message = OnOutput;
  ci.err = &em.pub;
  Destination dest{};
  dest.pub.init_destination = InitDestination;
  dest.pub.empty_output_buffer = EmptyOutput;
  dest.pub.term_destination = TermDestination;
  dest.start = out.data();
  dest.size = out.size();
  const Job job{width, height, quality, rows, context, row.data()};
  if (!RunCompressor(&ci, &em, &dest, &job)) return 0;
  return out.size() - dest.pub.free_in_buffer;
}

}  // namespace tightjpeg
