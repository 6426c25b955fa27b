// libjpeg over a memory source (callbacks with internal linkage, as the encoder has its own of the
// same names). The only setjmp is in RunDecompressor, whose frame holds no object
// with a destructor; every libjpeg error comes back there.
#include "vncviewer/decoders/TightJpegDecoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace decoders {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct Source {
  jpeg_source_mgr pub;
  const JOCTET* data;
  std::size_t size;
  bool missing;  // the decoder wanted more than the data holds
};

// What a source hands out once the data is used up: an end-of-image marker, so libjpeg stops
// instead of reading the data again.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void OnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void OnMessage(j_common_ptr, int) {}
void OnOutput(j_common_ptr) {}

void InitSource(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  s->missing = false;
  s->pub.next_input_byte = s->data;
  s->pub.bytes_in_buffer = s->size;
}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  s->missing = true;
  s->pub.next_input_byte = kEndOfImage;
  s->pub.bytes_in_buffer = sizeof kEndOfImage;
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  if (count <= 0) return;
  if (std::size_t(count) <= s->pub.bytes_in_buffer && !s->missing) {
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= std::size_t(count);
  } else {
    FillInput(cinfo);
  }
}

void TermSource(j_decompress_ptr) {}

constexpr int kBatchRows = 16;  // rows decoded into the job's buffer before they are delivered

struct Job {
  int width;
  int height;
  JpegRowSink sink;
  void* context;
  std::uint32_t* rows;  // kBatchRows rows of width pixels
  std::uint32_t* out;   // or every row in place, outStride pixels apart
  std::size_t outStride;
  JpegResult result;
};

bool RunDecompressor(jpeg_decompress_struct* ci, ErrorManager* em, Source* src, Job* job) {
  if (setjmp(em->jump) != 0) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_create_decompress(ci);
  ci->src = &src->pub;
  jpeg_read_header(ci, TRUE);
  if (src->missing) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  if (ci->image_width != JDIMENSION(job->width) || ci->image_height != JDIMENSION(job->height) ||
      ci->num_components != 3) {
    job->result = JpegResult::kWrongSize;
    jpeg_destroy_decompress(ci);
    return true;
  }
  ci->out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(ci);
  if (ci->output_components != 4 || ci->output_width != JDIMENSION(job->width) ||
      ci->output_height != JDIMENSION(job->height)) {
    job->result = JpegResult::kWrongSize;
    jpeg_destroy_decompress(ci);
    return true;
  }
  // Rows come in batches; a row that the data's end cut short is not delivered.
  const std::size_t stride = job->out ? job->outStride : std::size_t(job->width);
  JSAMPROW rows[kBatchRows];
  while (ci->output_scanline < ci->output_height) {
    const int first = int(ci->output_scanline);
    const int want = std::min(kBatchRows, int(ci->output_height) - first);
    std::uint32_t* const batch = job->out ? job->out + std::size_t(first) * stride : job->rows;
    for (int i = 0; i < want; ++i) rows[i] = reinterpret_cast<JSAMPROW>(batch + std::size_t(i) * stride);
    int got = 0;
    bool cut = false;
    // Into a batch buffer one row a call, so that exactly the rows read before the data ran out
    // count; in place as many as libjpeg gives.
    while (got < want) {
      const int n = int(jpeg_read_scanlines(ci, rows + got, JDIMENSION(job->out ? want - got : 1)));
      if (n <= 0 || src->missing) {
        cut = true;
        break;
      }
      got += n;
    }
    if (got > 0) job->sink(job->context, first, got, batch, stride);
    if (cut) break;
  }
  if (ci->output_scanline < ci->output_height || src->missing) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  job->result = JpegResult::kDrawn;
  return true;
}

}  // namespace

JpegResult DecodeJpeg(std::span<const std::uint8_t> data, int width, int height, JpegRowSink sink, void* context,
                      std::vector<std::uint32_t>& rows, std::uint32_t* out, std::size_t outStride) {
  if (width <= 0 || height <= 0 || data.empty() || sink == nullptr) return JpegResult::kBroken;
  if (out == nullptr && rows.size() < std::size_t(width) * kBatchRows) rows.resize(std::size_t(width) * kBatchRows);
  jpeg_decompress_struct ci{};
  ErrorManager em{};
  jpeg_std_error(&em.pub);
  em.pub.error_exit = OnError;
  em.pub.emit_message = OnMessage;
  em.pub.output_message = OnOutput;
  ci.err = &em.pub;
  Source src{};
  src.pub.init_source = InitSource;
  src.pub.fill_input_buffer = FillInput;
  src.pub.skip_input_data = SkipInput;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = TermSource;
  src.data = data.data();
  src.size = data.size();
  Job job{width, height, sink, context, rows.data(), out, outStride, JpegResult::kBroken};
  if (!RunDecompressor(&ci, &em, &src, &job)) return JpegResult::kBroken;
  return job.result;
}

}  // namespace decoders
