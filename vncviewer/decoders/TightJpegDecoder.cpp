// libjpeg over a memory source (callbacks with internal linkage, as the encoder has its own of the
// same names). The only setjmp is in RunDecompressor, whose frame holds no object
// with a destructor; every libjpeg error comes back there, and the decompressor is put back to its
// idle state (jpeg_abort_decompress) rather than made again, so one serves a whole connection.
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

constexpr int kBatchRows = 16;  // rows decoded into the batch buffer, or in place, before they are delivered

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

}  // namespace

struct JpegDecompressor::Parts {
  jpeg_decompress_struct ci{};
  ErrorManager em{};
  Source src{};
  bool created = false;
};

namespace {

// Back to idle after a failure; a decompressor whose making failed is given up.
void Idle(JpegDecompressor::Parts* p) {
  if (p->created) {
    jpeg_abort_decompress(&p->ci);
  } else {
    jpeg_destroy_decompress(&p->ci);
  }
}

bool RunDecompressor(JpegDecompressor::Parts* p, Job* job) {
  jpeg_decompress_struct* const ci = &p->ci;
  Source* const src = &p->src;
  if (setjmp(p->em.jump) != 0) {
    Idle(p);
    return false;
  }
  if (!p->created) {
    jpeg_create_decompress(ci);
    p->created = true;
  }
  ci->src = &src->pub;
  jpeg_read_header(ci, TRUE);
  if (src->missing) {
    Idle(p);
    return false;
  }
  if (ci->image_width != JDIMENSION(job->width) || ci->image_height != JDIMENSION(job->height) ||
      ci->num_components != 3) {
    job->result = JpegResult::kWrongSize;
    Idle(p);
    return true;
  }
  ci->out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(ci);
  if (ci->output_components != 4 || ci->output_width != JDIMENSION(job->width) ||
      ci->output_height != JDIMENSION(job->height)) {
    job->result = JpegResult::kWrongSize;
    Idle(p);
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
    // count; in place as many as libjpeg gives, each call's rows delivered while they are still
    // in the cache.
    while (got < want) {
      const int n = int(jpeg_read_scanlines(ci, rows + got, JDIMENSION(job->out ? want - got : 1)));
      if (n <= 0 || src->missing) {
        cut = true;
        break;
      }
      if (job->out) job->sink(job->context, first + got, n, batch + std::size_t(got) * stride, stride);
      got += n;
    }
    if (!job->out && got > 0) job->sink(job->context, first, got, batch, stride);
    if (cut) break;
  }
  if (ci->output_scanline < ci->output_height || src->missing) {
    Idle(p);
    return false;
  }
  jpeg_finish_decompress(ci);  // idle again
  job->result = JpegResult::kDrawn;
  return true;
}

}  // namespace

JpegDecompressor::JpegDecompressor() : m_parts(std::make_unique<Parts>()) {
  Parts& p = *m_parts;
  jpeg_std_error(&p.em.pub);
  p.em.pub.error_exit = OnError;
  p.em.pub.emit_message = OnMessage;
  p.em.pub.output_message = OnOutput;
  p.ci.err = &p.em.pub;
  p.src.pub.init_source = InitSource;
  p.src.pub.fill_input_buffer = FillInput;
  p.src.pub.skip_input_data = SkipInput;
  p.src.pub.resync_to_restart = jpeg_resync_to_restart;
  p.src.pub.term_source = TermSource;
}

JpegDecompressor::~JpegDecompressor() {
  if (m_parts->created) jpeg_destroy_decompress(&m_parts->ci);
}

JpegResult JpegDecompressor::Decode(std::span<const std::uint8_t> data, int width, int height, JpegRowSink sink,
                                    void* context, std::uint32_t* out, std::size_t outStride) {
  if (width <= 0 || height <= 0 || data.empty() || sink == nullptr) return JpegResult::kBroken;
  if (out == nullptr && m_rows.size() < std::size_t(width) * kBatchRows) m_rows.resize(std::size_t(width) * kBatchRows);
  Parts& p = *m_parts;
  p.ci.err = &p.em.pub;  // making it again after a failed making clears the structure
  p.src.data = data.data();
  p.src.size = data.size();
  p.src.missing = false;
  Job job{width, height, sink, context, m_rows.data(), out, outStride, JpegResult::kBroken};
  if (!RunDecompressor(&p, &job)) return JpegResult::kBroken;
  return job.result;
}

}  // namespace decoders
