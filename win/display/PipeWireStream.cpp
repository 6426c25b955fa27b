// PipeWire consumers of the session's monitors: video/raw in a 32-bit format, buffers in shared
// memory mapped by PipeWire (no DMA-BUF is offered, so compositors fall back to memfd buffers),
// the cursor from the streams' cursor metadata. Rows are compared as they are copied, so a frame
// without damage metadata still reports only the rows that changed.
#include "win/display/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/buffer/meta.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "win/display/Cursor.h"

namespace win {
namespace {

// Receives monitor video and cursor data through PipeWire and merges it into one shared
// framebuffer. Start builds loop, context, core and one stream per monitor; format negotiation in
// OnParamChanged then settles the pixel layout and asks for buffers and metadata. OnProcess drains
// the queued buffers, feeding each to Cursor and the newest picture to Copy, which writes
// differing pixels and reports their bounding rectangle. Two locks are involved: callbacks
// serialises the slots' state, and the frame's own mutex guards what readers share. Where both are
// needed, callbacks is taken first.
constexpr int kMaxSide = 16384;
// Largest cursor side accepted. It bounds both the metadata size offered in OnParamChanged and the
// bitmaps Cursor will read, so the two have to change together.
constexpr std::uint32_t kMaxCursorMeta = 384;
// Bytes for a cursor header, a bitmap header and w by h pixels of 4 bytes; 64 by 64 needs 16384
// bytes of pixels plus the two headers.
constexpr std::size_t CursorMetaSize(std::uint32_t w, std::uint32_t h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{w} * h * 4;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One 32-bit pixel of the stream's format as 0x00RRGGBB.
inline DWORD Pixel(const std::uint8_t* p, bool rgbOrder) {
  return rgbOrder ? (DWORD{p[0]} << 16 | DWORD{p[1]} << 8 | p[2]) : (DWORD{p[2]} << 16 | DWORD{p[1]} << 8 | p[0]);
}

}  // namespace

struct PipeWireFrames::Impl {
  // Per-stream state, handed to PipeWire as the callbacks' data pointer. Slots are held by
  // unique_ptr so that their addresses, and the listener hook inside, stay put when the vector
  // grows.
  struct Slot {
    Impl* owner = nullptr;
    // Position in the list given to Start; also the index into the frame's delivered flags.
    std::size_t index = 0;
    RemoteStream source;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_video_info_raw format{};
    bool haveFormat = false;
    bool copied = false;  // a whole frame went into the framebuffer
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  std::shared_ptr<RemoteFrame> frame;
  FrameEvents events;
  // Slot that last reported a visible cursor, SIZE_MAX before there is one. It keeps a monitor the
  // pointer has left from hiding a cursor that another monitor already shows.
  std::size_t cursorOwner = SIZE_MAX;
  std::uint64_t cursorSerial = 0;
  // The streams' callbacks come from the loop's thread and at times from PipeWire's data thread:
  // one at a time, for the slots' state and the cursor's above.
  std::mutex callbacks;

  // The loop's thread is stopped first so that it runs no callback while the streams go away. The
  // rest is released in reverse order of creation, since streams depend on the core, the core on
  // the context and the context on the loop. The null checks matter because Start also drops
  // half-built objects through here.
  ~Impl() {
    if (loop) pw_thread_loop_stop(loop);
    for (auto& slot : slots)
      if (slot->stream) pw_stream_destroy(slot->stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void OnProcess(void* data);
  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error);

  void Cursor(Slot& slot, spa_buffer* buffer, bool& cursorEvent);
  void Copy(Slot& slot, spa_buffer* buffer);
};

void PipeWireFrames::Impl::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* slot = static_cast<Slot*>(data);
  if (state == PW_STREAM_STATE_ERROR)
    std::fprintf(stderr, "Orvane: PipeWire stream %u failed: %s\n", slot->source.nodeId, error ? error : "");
}

void PipeWireFrames::Impl::OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* slot = static_cast<Slot*>(data);
  // A null param means the format was cleared; the last one stays in the slot.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    // Not held across the stream's calls below, which may wait for the data thread.
    std::lock_guard<std::mutex> lock(slot->owner->callbacks);
    slot->format = info;
    slot->haveFormat = true;
  }

  // Backing store for the pods built below. They point into this array, so they have to be handed
  // over before the function returns.
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[4];
  // Asks for 8 buffers and accepts 2 to 16. dataType is a bit mask, one bit per memory type, and
  // Copy turns away buffers of types other than these two.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  // Room for 16 damage regions by preference, with one as the least accepted.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region), sizeof(spa_meta_region) * 16)));
  // The preferred size fits a 64 by 64 cursor, and the range reaches up to the largest one Cursor
  // accepts.
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(64, 64), CursorMetaSize(1, 1),
                               CursorMetaSize(kMaxCursorMeta, kMaxCursorMeta))));
  pw_stream_update_params(slot->stream, params, 4);
}

// Updates the shared cursor from one buffer's metadata. cursorEvent is set but never cleared, so
// the caller can gather several buffers into one notification. A bad or absent bitmap still leaves
// the new position in force, with the earlier shape kept.
void PipeWireFrames::Impl::Cursor(Slot& slot, spa_buffer* buffer, bool& cursorEvent) {
  spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
  if (!meta || meta->size < sizeof(spa_meta_cursor)) return;
  auto* mc = static_cast<spa_meta_cursor*>(meta->data);
  std::lock_guard<std::mutex> lock(frame->mutex);
  // An invalid entry means this stream shows no cursor now. It hides the cursor only if this
  // stream was the last to show it.
  if (!spa_meta_cursor_is_valid(mc)) {
    if (cursorOwner == slot.index && frame->cursorVisible) {
      frame->cursorVisible = false;
      cursorEvent = true;
    }
    return;
  }
  // Positions are relative to the monitor. On a monitor whose left edge is 1920, x = 100 becomes
  // 2020 in the layout.
  const POINT at{slot.source.rect.left + mc->position.x, slot.source.rect.top + mc->position.y};
  if (at.x != frame->cursor.x || at.y != frame->cursor.y || !frame->cursorVisible) cursorEvent = true;
  frame->cursor = at;
  frame->cursorKnown = true;
  frame->cursorVisible = true;
  cursorOwner = slot.index;
  // An offset too small to lie behind the cursor header, such as 0, means that no bitmap came with
  // this update.
  if (mc->bitmap_offset < sizeof(spa_meta_cursor) || mc->bitmap_offset + sizeof(spa_meta_bitmap) > meta->size) return;
  auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
  const std::uint32_t w = bm->size.width, h = bm->size.height;
  if (w == 0 || h == 0 || w > kMaxCursorMeta || h > kMaxCursorMeta || bm->offset < sizeof(spa_meta_bitmap)) return;
  const std::size_t stride = bm->stride > 0 ? static_cast<std::size_t>(bm->stride) : std::size_t{w} * 4;
  // The last row needs only its pixels, not a full stride: 2 by 2 pixels with a stride of 16 take
  // 16 + 8 = 24 bytes after the bitmap's offset.
  if (stride < std::size_t{w} * 4 ||
      mc->bitmap_offset + bm->offset + stride * (h - 1) + std::size_t{w} * 4 > meta->size)
    return;
  const auto* pixels = SPA_PTROFF(bm, bm->offset, std::uint8_t);
  // Byte positions of the channels within a pixel, preset for RGBA; the switch only adjusts what
  // differs.
  int r = 0, g = 1, bl = 2, a = 3;
  switch (bm->format) {
    case SPA_VIDEO_FORMAT_RGBA: break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2, bl = 0; break;
    case SPA_VIDEO_FORMAT_ARGB: a = 0, r = 1, g = 2, bl = 3; break;
    case SPA_VIDEO_FORMAT_ABGR: a = 0, bl = 1, g = 2, r = 3; break;
    default: return;
  }
  std::vector<DWORD> argb(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = pixels + y * stride + x * 4;
      const DWORD alpha = p[a];
      // Undoes premultiplied alpha with rounding: v = 64 at alpha 128 gives (16320 + 64) / 128 =
      // 128. Alpha 0 is passed through to avoid dividing by zero, and the cap at 255 covers
      // colours larger than their alpha.
      auto un = [alpha](DWORD v) { return alpha == 0 || alpha == 255 ? v : std::min<DWORD>(255, (v * 255 + alpha / 2) / alpha); };
      argb[std::size_t{y} * w + x] = alpha << 24 | un(p[r]) << 16 | un(p[g]) << 8 | un(p[bl]);
    }
  // Keeps the hotspot inside the bitmap; w and h are at least 1 here, so the clamp's range is
  // valid.
  const LONG hx = std::clamp<LONG>(mc->hotspot.x, 0, static_cast<LONG>(w) - 1);
  const LONG hy = std::clamp<LONG>(mc->hotspot.y, 0, static_cast<LONG>(h) - 1);
  frame->cursorImage = CursorFromArgb(static_cast<LONG>(w), static_cast<LONG>(h), POINT{hx, hy}, std::move(argb));
  // Set after the assignment above, which replaces the whole image. Each accepted bitmap gets a
  // new number, starting at 1, even if its pixels match the previous one.
  frame->cursorImage.serial = ++cursorSerial;
  frame->cursorShape = true;
  cursorEvent = true;
}

// Brings the framebuffer up to date with one picture and reports what differed. Runs with
// callbacks held, and takes the frame's mutex only around the pixel work.
void PipeWireFrames::Impl::Copy(Slot& slot, spa_buffer* buffer) {
  if (!slot.haveFormat || buffer->n_datas < 1) return;
  const spa_data& d = buffer->datas[0];
  if (!d.data || !d.chunk || (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr)) return;
  if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;  // cursor only
  const LONG w = static_cast<LONG>(slot.format.size.width), h = static_cast<LONG>(slot.format.size.height);
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return;
  const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : std::size_t(w) * 4;
  // The offset wraps at the buffer's size. The max avoids a modulo by zero; a maxsize of 0 is then
  // turned away by the next check.
  const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
  // The furthest byte read must lie within the buffer. For 1920 by 1080 with a stride of 7680 that
  // is 7680 * 1079 + 7680 = 8294400 bytes from the offset.
  if (stride < std::size_t(w) * 4 || offset + stride * std::size_t(h - 1) + std::size_t(w) * 4 > d.maxsize) return;
  const bool rgbOrder = slot.format.format == SPA_VIDEO_FORMAT_RGBx || slot.format.format == SPA_VIDEO_FORMAT_RGBA;
  const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;

  // The frame's damage, where the stream gives it: only those rows and columns are compared.
  RECT area{0, 0, w, h};
  if (spa_meta* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
    // Starts inside out so that the first region sets all four edges. Regions are joined into one
    // box: 20 by 20 at (10, 10) and 10 by 10 at (100, 50) give (10, 10) to (110, 60).
    RECT box{w, h, 0, 0};
    bool any = false;
    spa_meta_region* r = nullptr;
    spa_meta_for_each(r, damage) {
      // The first invalid region ends the list.
      if (!spa_meta_region_is_valid(r)) break;
      box.left = std::min<LONG>(box.left, std::max<LONG>(0, r->region.position.x));
      box.top = std::min<LONG>(box.top, std::max<LONG>(0, r->region.position.y));
      box.right = std::max<LONG>(box.right, std::min<LONG>(w, r->region.position.x + LONG(r->region.size.width)));
      box.bottom = std::max<LONG>(box.bottom, std::min<LONG>(h, r->region.position.y + LONG(r->region.size.height)));
      any = true;
    }
    // Damage narrows the work only once this slot has copied a picture, because before that the
    // framebuffer holds nothing of this stream. An empty box also falls back to the whole picture.
    if (any && box.right > box.left && box.bottom > box.top && slot.copied) area = box;
  }
  RECT changed{0, 0, 0, 0};
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(frame->mutex);
    const RECT& r = slot.source.rect;
    const LONG fbWidth = frame->bounds.right - frame->bounds.left;
    const LONG fbHeight = frame->bounds.bottom - frame->bounds.top;
    const LONG left = r.left - frame->bounds.left, top = r.top - frame->bounds.top;
    // The picture is clipped, not scaled, to the smallest of its own size, the monitor's rectangle
    // and the room left in the framebuffer.
    const LONG cw = std::min({w, r.right - r.left, fbWidth - left}), ch = std::min({h, r.bottom - r.top, fbHeight - top});
    // Leaves before delivered and copied are set, so a picture that cannot be placed does not
    // count as a first frame.
    if (cw <= 0 || ch <= 0 || left < 0 || top < 0) return;
    // Starting values for an empty result: minX above and maxX below every column, and minY = -1
    // while no row has changed.
    LONG minX = cw, maxX = -1, minY = -1, maxY = -1;
    const LONG x0 = std::min(area.left, cw), x1 = std::min(area.right, cw);
    for (LONG y = std::min(area.top, ch); y < std::min(area.bottom, ch); ++y) {
      const std::uint8_t* row = src + std::size_t(y) * stride;
      DWORD* out = frame->pixels.data() + std::size_t(top + y) * std::size_t(fbWidth) + std::size_t(left);
      LONG rowMin = -1, rowMax = -1;
      for (LONG x = x0; x < x1; ++x) {
        const DWORD p = Pixel(row + std::size_t(x) * 4, rgbOrder);
        if (out[x] == p) continue;
        out[x] = p;
        if (rowMin < 0) rowMin = x;
        rowMax = x;
      }
      if (rowMin < 0) continue;
      if (minY < 0) minY = y;
      maxY = y;
      minX = std::min(minX, rowMin);
      maxX = std::max(maxX, rowMax);
    }
    // Counted even when no pixel differed, so a first picture equal to the framebuffer's content
    // still wakes those waiting on arrived.
    if (slot.index < frame->delivered.size() && !frame->delivered[slot.index]) {
      frame->delivered[slot.index] = true;
      first = true;
    }
    // Right and bottom are exclusive, hence the + 1: columns 5 to 9 on a monitor at 1920 are
    // reported as 1925 to 1930.
    if (minY >= 0)
      changed = RECT{r.left + minX, r.top + minY, r.left + maxX + 1, r.top + maxY + 1};
  }
  slot.copied = true;
  if (first) frame->arrived.notify_all();
  // Called after the frame's mutex is released, so the handler can lock the frame to read the
  // pixels. OnProcess still holds callbacks at this point.
  if (changed.right > changed.left && events.changed) events.changed(changed);
}

void PipeWireFrames::Impl::OnProcess(void* data) {
  auto* slot = static_cast<Slot*>(data);
  Impl& self = *slot->owner;
  std::lock_guard<std::mutex> lock(self.callbacks);
  pw_buffer* last = nullptr;
  bool cursorEvent = false;
  // Every waiting buffer's cursor counts; only the newest picture is copied.
  while (pw_buffer* next = pw_stream_dequeue_buffer(slot->stream)) {
    self.Cursor(*slot, next->buffer, cursorEvent);
    const spa_data& d = next->buffer->datas[0];
    const bool picture = next->buffer->n_datas > 0 && d.chunk && d.chunk->size > 0;
    if (!picture) {
      // No picture to keep, so the buffer goes straight back for the stream to refill.
      pw_stream_queue_buffer(slot->stream, next);
      continue;
    }
    // A newer picture replaces the one held so far. Every dequeued buffer has to be queued again,
    // or the stream would run out of them.
    if (last) pw_stream_queue_buffer(slot->stream, last);
    last = next;
  }
  if (last) {
    self.Copy(*slot, last->buffer);
    pw_stream_queue_buffer(slot->stream, last);
  }
  // At most one cursor notification per call, however many buffers were drained, and after Cursor
  // has released the frame's mutex.
  if (cursorEvent && self.events.cursor) self.events.cursor();
}

PipeWireFrames::PipeWireFrames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireFrames::~PipeWireFrames() = default;

std::unique_ptr<PipeWireFrames> PipeWireFrames::Start(int fd, const std::vector<RemoteStream>& streams,
                                                      std::shared_ptr<RemoteFrame> frame, FrameEvents events) {
  InitOnce();
  auto impl = std::make_unique<Impl>();
  impl->frame = std::move(frame);
  impl->events = std::move(events);
  impl->loop = pw_thread_loop_new("orvane-pipewire", nullptr);
  // Until pw_context_connect_fd takes the descriptor over, each early return has to close it here.
  if (!impl->loop) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (pw_thread_loop_start(impl->loop) < 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // Static because the listeners keep a pointer to this table for as long as the streams live.
  static const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::OnStateChanged;
    e.param_changed = &Impl::OnParamChanged;
    e.process = &Impl::OnProcess;
    return e;
  }();
  // The loop's thread is already running, so the core and the streams may be touched only under
  // its lock.
  pw_thread_loop_lock(impl->loop);
  impl->core = fd >= 0 ? pw_context_connect_fd(impl->context, fd, nullptr, 0) : pw_context_connect(impl->context, nullptr, 0);
  bool ok = impl->core != nullptr;
  for (std::size_t i = 0; ok && i < streams.size(); ++i) {
    auto slot = std::make_unique<Impl::Slot>();
    // A plain back pointer. It stays valid because the Impl is on the heap and only its unique_ptr
    // is moved into the result.
    slot->owner = impl.get();
    slot->index = i;
    slot->source = streams[i];
    slot->stream = pw_stream_new(impl->core, "Orvane",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!slot->stream) {
      ok = false;
      break;
    }
    pw_stream_add_listener(slot->stream, &slot->listener, &kEvents, slot.get());
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The monitor's own size is the preferred one, but other sizes are accepted and clipped later
    // by Copy.
    const spa_rectangle def{static_cast<std::uint32_t>(streams[i].rect.right - streams[i].rect.left),
                            static_cast<std::uint32_t>(streams[i].rect.bottom - streams[i].rect.top)};
    const spa_rectangle minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
    const spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{60, 1};
    // In the format choice the first value is the default and is then repeated among the
    // alternatives, so 5 entries stand for 4 formats. Pixel and Copy depend on these being the two
    // byte orders they know.
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)))};
    // MAP_BUFFERS makes PipeWire map the memory, which is where the data pointer read by Copy
    // comes from.
    if (pw_stream_connect(slot->stream, PW_DIRECTION_INPUT, streams[i].nodeId,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                          1) < 0)
      ok = false;
    // Stored even when connecting failed, so that the destructor destroys the stream.
    impl->slots.push_back(std::move(slot));
  }
  // Released before a failed impl is dropped: its destructor stops the loop, which must not happen
  // with the lock held.
  pw_thread_loop_unlock(impl->loop);
  if (!ok) return nullptr;
  return std::unique_ptr<PipeWireFrames>(new PipeWireFrames(std::move(impl)));
}

}  // namespace win
