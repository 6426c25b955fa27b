// The source is the graph's driver: a timer of its loop asks for a frame every 50 ms.
#include "tests/peers/support/PipeWireSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace peers {

// Runs a daemon whose runtime directory is this object's own, so its socket is separate from any
// PipeWire of the user's session. It then tries to connect up to 500 times, 20 ms apart, about ten
// seconds, before giving up.
PipeWireDaemon::PipeWireDaemon(bool sessionManager) {
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_.path(), "PIPEWIRE_RUNTIME_DIR=" + dir_.path(),
                                     "PIPEWIRE_DEBUG=0"};
  daemon_ = std::make_unique<Process>(std::vector<std::string>{"pipewire"}, env);
  for (int i = 0; i < 500; ++i) {
    const int fd = Connect();
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int fd = Connect();
  if (fd < 0) throw std::runtime_error("pipewire did not start");
  close(fd);
  // Started only once the daemon accepts connections, since the session manager is itself a client
  // of it.
  if (sessionManager) manager_ = std::make_unique<Process>(std::vector<std::string>{"wireplumber"}, env);
}

PipeWireDaemon::~PipeWireDaemon() {
  // The manager goes first because it depends on the daemon.
  if (manager_) manager_->Stop();
  if (daemon_) daemon_->Stop();
}

std::string PipeWireDaemon::Log() const {
  std::string log = "pipewire: " + daemon_->Output(Stream::kErr);
  if (manager_) log += "\nwireplumber: " + manager_->Output(Stream::kErr) + manager_->Output(Stream::kOut);
  return log;
}

// Returns a connected descriptor that the caller owns, or -1.
int PipeWireDaemon::Connect() const {
  const std::string path = Socket();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Equal length is refused too: the path needs a terminating zero, which comes from the cleared
  // structure and not from the memcpy.
  if (path.size() >= sizeof to.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(to.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The stream keeps pointers to both the hook and the event table, so they must stay in place for
// as long as the stream lives.
struct PipeWireSource::Listener {
  spa_hook hook{};
  pw_stream_events events{};
};

// Gives a test the expected colour of any pixel. Channels wrap at 256, and the shift moves red and
// blue but not green. Pixel 10,20 with shift 0 has red 50, green 60 and blue 10 ^ 20 = 30, so
// 0x323C1E.
std::uint32_t PipeWireSource::Pixel(int x, int y, int shift) {
  const std::uint32_t r = static_cast<std::uint32_t>((x + shift) * 5) & 0xff;
  const std::uint32_t g = static_cast<std::uint32_t>(y * 3) & 0xff;
  const std::uint32_t b = static_cast<std::uint32_t>((x ^ y) + shift) & 0xff;
  return (r << 16) | (g << 8) | b;
}

// Called on the loop's thread with the loop lock held, as the stream is not connected for
// real-time processing. That lock is what guards shift_ and frames_ against SetShift and
// FramesSent.
void PipeWireSource::OnProcess(void* data) {
  auto* self = static_cast<PipeWireSource*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  // With no free buffer this frame is dropped; the timer asks again 50 ms later.
  if (b == nullptr) return;
  spa_buffer* buf = b->buffer;
  spa_data& d = buf->datas[0];
  if (d.data != nullptr) {
    const int stride = self->width_ * 4;
    const std::size_t size = static_cast<std::size_t>(stride) * self->height_;
    // A buffer too small for a whole frame is neither written nor counted.
    if (d.maxsize >= size) {
      auto* row = static_cast<std::uint8_t*>(d.data);
      for (int y = 0; y < self->height_; ++y, row += stride)
        for (int x = 0; x < self->width_; ++x) {
          const std::uint32_t p = Pixel(x, y, self->shift_);
          // Blue, green, red and a filler byte: the BGRx layout offered in the constructor.
          row[x * 4 + 0] = p & 0xff;
          row[x * 4 + 1] = (p >> 8) & 0xff;
          row[x * 4 + 2] = (p >> 16) & 0xff;
          row[x * 4 + 3] = 0xff;
        }
      d.chunk->offset = 0;
      d.chunk->stride = stride;
      d.chunk->size = static_cast<std::uint32_t>(size);
      ++self->frames_;
    }
  }
  // A dequeued buffer goes back whether filled or not; otherwise the stream would run out of them.
  pw_stream_queue_buffer(self->stream_, b);
}

// Once the format is agreed: buffers of a whole frame, in shared memory.
void PipeWireSource::OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireSource*>(data);
  // A null param means the format was cleared, so there is nothing to size buffers for.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  const int stride = self->width_ * 4;
  std::uint8_t pod[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
  const spa_pod* params[1];
  // Asks for 4 buffers, accepting 2 to 8, each with a single block. At 640 x 480 the stride is
  // 2560 and the size 1228800 bytes.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->height_),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(self->stream_, params, 1);
}

// As the driver, the stream starts a graph cycle here, and that cycle leads to OnProcess.
void PipeWireSource::OnTimer(void* data, std::uint64_t) {
  auto* self = static_cast<PipeWireSource*>(data);
  pw_stream_trigger_process(self->stream_);
}

PipeWireSource::PipeWireSource(const PipeWireDaemon& daemon, int width, int height)
    : width_(width), height_(height), listener_(std::make_unique<Listener>()) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("test-source", nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  const int fd = daemon.Connect();
  if (loop_ == nullptr || context_ == nullptr || fd < 0 || pw_thread_loop_start(loop_) != 0) {
    // The descriptor has not been handed over yet, so it is closed here; pw_context_connect_fd
    // takes ownership of it, also when it fails.
    if (fd >= 0) close(fd);
    Teardown();
    throw std::runtime_error("no PipeWire loop");
  }
  // The loop's thread is running from here on, so PipeWire objects may be touched only with its
  // lock held.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
  if (core_ != nullptr)
    stream_ = pw_stream_new(core_, "halvek-test-screen",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                              PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                              nullptr));
  if (stream_ != nullptr) {
    listener_->events.version = PW_VERSION_STREAM_EVENTS;
    listener_->events.process = OnProcess;
    listener_->events.param_changed = OnParamChanged;
    pw_stream_add_listener(stream_, &listener_->hook, &listener_->events, this);
    std::uint8_t pod[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    // A rate of 0/1 stands for a variable frame rate; the timer below sets the real pace.
    const spa_fraction rate = SPA_FRACTION(0, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    // The driver flag lets OnTimer start cycles, and the mapping flag makes the memory reachable
    // through d.data in OnProcess. No automatic connection is requested.
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), OnTimer, this);
    timespec first{0, 50 * 1000 * 1000}, every{0, 50 * 1000 * 1000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &every, false);
  }
  pw_thread_loop_unlock(loop_);
  // The daemon assigns the node id asynchronously. The lock is released between tries so that the
  // loop can handle its answer; after 500 tries of 20 ms the source gives up.
  for (int i = 0; i < 500 && nodeId_ == 0; ++i) {
    pw_thread_loop_lock(loop_);
    const std::uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
    pw_thread_loop_unlock(loop_);
    if (id != SPA_ID_INVALID) nodeId_ = id;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (nodeId_ == 0) {
    // An exception from a constructor skips the destructor, so the cleanup is called by hand.
    Teardown();
    throw std::runtime_error("the PipeWire source has no node");
  }
}

PipeWireSource::~PipeWireSource() { Teardown(); }

void PipeWireSource::Teardown() {
  if (loop_ == nullptr) return;
  // The thread stops first, so no callback can run while the objects go. They are then destroyed
  // before what they were made from: timer and stream, core, context, loop.
  pw_thread_loop_stop(loop_);
  if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  timer_ = nullptr;
  stream_ = nullptr;
  core_ = nullptr;
  context_ = nullptr;
}

// The lock waits for a frame being drawn, so a frame never mixes two shifts.
void PipeWireSource::SetShift(int shift) {
  pw_thread_loop_lock(loop_);
  shift_ = shift;
  pw_thread_loop_unlock(loop_);
}

// Counts frames filled and queued, which does not prove that a consumer has read them.
unsigned PipeWireSource::FramesSent() const {
  pw_thread_loop_lock(loop_);
  const unsigned n = frames_;
  pw_thread_loop_unlock(loop_);
  return n;
}

}  // namespace peers

namespace peers {
namespace {

// Shared by the two callbacks below; pending is the number of the sync request whose answer ends
// the search.
struct NodeSearch {
  pw_main_loop* loop = nullptr;
  std::uint32_t wanted = 0;
  bool found = false;
  int pending = 0;
};

void OnGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
  auto* search = static_cast<NodeSearch*>(data);
  // An object may come without properties, and a node without a media class.
  const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
  if (id == search->wanted && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && mediaClass != nullptr &&
      std::strcmp(mediaClass, "Video/Source") == 0)
    search->found = true;
}

// The server answers requests in order, so the matching number means the registry's existing
// objects have already been announced.
void OnDone(void* data, std::uint32_t id, int seq) {
  auto* search = static_cast<NodeSearch*>(data);
  if (id == PW_ID_CORE && seq == search->pending) pw_main_loop_quit(search->loop);
}

}  // namespace

// Tells whether a client on this connection can see the node as a video source. The descriptor
// passes to PipeWire, so the caller must not close it or use it again.
bool PipeWireNodeVisible(int fd, std::uint32_t node) {
  pw_init(nullptr, nullptr);
  NodeSearch search;
  search.wanted = node;
  search.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(search.loop), nullptr, 0);
  pw_core* core = pw_context_connect_fd(context, fd, nullptr, 0);
  if (core != nullptr) {
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_hook registryHook{}, coreHook{};
    pw_registry_events registryEvents{};
    registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents.global = OnGlobal;
    pw_registry_add_listener(registry, &registryHook, &registryEvents, &search);
    pw_core_events coreEvents{};
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.done = OnDone;
    pw_core_add_listener(core, &coreHook, &coreEvents, &search);
    // Sent after the registry request, so its answer follows the announcements. The number is
    // stored before the loop runs and thus before OnDone can compare it.
    search.pending = pw_core_sync(core, PW_ID_CORE, 0);
    pw_main_loop_run(search.loop);
    // The hooks live on this stack frame, so they are unlinked before the registry and the core go
    // away.
    spa_hook_remove(&coreHook);
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_core_disconnect(core);
  }
  pw_context_destroy(context);
  pw_main_loop_destroy(search.loop);
  return search.found;
}

}  // namespace peers
