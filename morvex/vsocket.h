// The served side's TCP connection: exact reads, sends through an 8192-byte queue, time-outs,
// an optional output buffer drained by a writer thread of its own, and the process-wide
// socket-library guard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/types.h"

// Started once per process by the mode dispatcher; SetIoTimeout needs a library of version 2.
class SocketsInit {
 public:
  SocketsInit();
  ~SocketsInit();
  SocketsInit(const SocketsInit&) = delete;
  SocketsInit& operator=(const SocketsInit&) = delete;

  bool Started() const { return started_; }

 private:
  bool started_ = false;
};

// The socket library's version while a SocketsInit lives (low byte the major), else 0.
win::WORD SocketLibraryVersion();

class VSocket {
 public:
  static constexpr std::size_t kQueueSize = 8192;

  VSocket();
  virtual ~VSocket();
  VSocket(const VSocket&) = delete;
  VSocket& operator=(const VSocket&) = delete;

  bool AttachHandle(int handle);  // adopts a connected socket
  bool Open();                    // a new stream socket with keep-alive and no-delay
  void Close();                   // any thread; wakes a thread blocked on this socket
  void Shutdown();                // both directions; the handle stays open

  bool BindPort(int port, bool loopbackOnly);  // 127.0.0.1 only, or every local address
  bool StartListening();
  std::unique_ptr<VSocket> AcceptConnection();  // nothing on failure; the last error tells why
  bool ProbeLocalPort(int port);                // true when something listens there

  bool SetIoTimeout(win::DWORD milliseconds);  // receive and send; 0 means none
  bool SetIoTimeouts(win::DWORD receiveMs, win::DWORD sendMs);

  std::string PeerAddress() const;  // dotted IPv4, or "<unavailable>"
  int PeerPort() const;             // 0 when unknown
  std::string OwnAddress() const;
  int OwnPort() const;  // the bound port; 0 when none
  int Handle() const;   // -1 when none; for handing the connection on
  // Gives the connected handle away, open, to a new owner; -1 when none or while in use.
  int ReleaseHandle();

  // False on failure with the last error set: WSAETIMEDOUT when a time-out expired.
  bool ReadAll(void* buffer, std::size_t n);
  // Copies up to n bytes that have already arrived, without taking them or waiting; 0 when none.
  std::size_t PeekArrived(void* buffer, std::size_t n);
  bool SendAll(const void* buffer, std::size_t n);    // queue and data, then the queue is empty
  // Full blocks go out as they fill: the queue and the whole blocks after it in one call.
  bool QueueSend(const void* buffer, std::size_t n);
  bool FlushQueue();

  // From now on every send lands in an output buffer that a writer thread of this socket drains,
  // so that no caller waits for the peer. The writer closes the socket when the peer takes no
  // byte for `stallMs` (0: never) or the connection fails; later sends then fail. `limit` is
  // the level at which SendBufferFull tells writers to hold back; a send that would take the
  // buffer past kHardBufferLimit closes the connection instead.
  bool StartSendBuffer(std::size_t limit, win::DWORD stallMs);
  // Waits until the writer has sent everything buffered (or failed), then sends directly again.
  // False when the connection failed meanwhile.
  bool StopSendBuffer();
  // While the output buffer is on and already holds bytes that wait for the peer (a send now would
  // be buffered): room for n bytes after everything queued and buffered, for the caller to write in
  // place rather than have them copied. Null when not so (send as usual) or when the connection
  // failed (the last error set). CommitSend(k <= n) hands over the first k written bytes; nothing
  // else may be sent in between.
  std::uint8_t* ReserveSend(std::size_t n);
  bool CommitSend(std::size_t n);
  bool SendBufferFull() const;     // at or above the limit: start nothing new that can wait
  bool Closing() const;            // closed, being closed, or its writer failed: sends fail
  std::size_t BufferedBytes() const;  // given to the buffer and not yet taken by the system
  static constexpr std::size_t kHardBufferLimit = std::size_t(256) << 20;
  // The writer keeps its buffers' room (up to kSpareKeepBytes each) until nothing new came for
  // kSpareKeepMs.
  static constexpr std::size_t kSpareKeepBytes = std::size_t(64) << 20;
  static constexpr int kSpareKeepMs = 200;
  // What Close leaves the writer to send before the connection really ends.
  static constexpr win::DWORD kCloseFlushMs = 500;
  // A send with nothing buffered ahead of it may wait for room in the system's buffer and send
  // from the caller's memory; past that it is buffered. The sockets of the process wait at most
  // kRoomWaitMs together in every kRoomWaitWindowMs: the sender may hold a lock that other
  // viewers' updates need, so slow viewers, however many, hold them up by at most that share.
  static constexpr int kRoomWaitMs = 10;
  static constexpr int kRoomWaitWindowMs = 100;

  std::size_t QueuedBytes() const { return queued_; }
  std::uint64_t BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
  std::uint64_t BytesSent() const { return bytesSent_; }
  // When the read in progress began, on the layer's clock: how long the peer has owed us bytes.
  // 0 while no read is in progress.
  std::uint64_t ReadingSince() const { return readingSince_.load(std::memory_order_relaxed); }

 private:
  class Pin;
  bool SendExact(const std::uint8_t* data, std::size_t n);
  // Both parts in order with as few calls as the system takes.
  bool SendExact(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                 std::size_t secondBytes);

  // The close lock (a leaf): guards the handle, the pins of calls in progress and the handles
  // whose close waits for those calls to end.
  mutable std::mutex closeLock_;
  int sock_ = -1;
  mutable int pins_ = 0;
  mutable std::vector<int> deferredCloses_;

  bool SendBuffered(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                    std::size_t secondBytes, bool& handled);
  void WriterLoop();
  // Sends all of it through non-blocking writes; false (code set) when the peer took nothing
  // for the stall time, the close's flush time ran out, or the connection failed.
  bool Drain(const std::uint8_t* data, std::size_t n, win::DWORD& code);
  // Under the buffer lock: waits within what is left of the process's waiting time in this
  // window until the system takes more; false when it does not.
  static bool WaitForRoom(int fd);
  void CloseNow();

  // The buffer lock (a leaf, taken after the close lock when both are held): the output buffer
  // and the writer's state.
  // Bytes grown without being zeroed first: what is appended or reserved is written before it is read.
  class OutBytes {
   public:
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    void reserve(std::size_t n);
    void append(const std::uint8_t* bytes, std::size_t n);  // within the capacity
    void grow(std::size_t n) { size_ += n; }                 // n bytes written after size()
    void clear() { size_ = 0; }
    void release();
    void swap(OutBytes& other) noexcept;

   private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
  };
  // Under the buffer lock: room for n more bytes in pending_, grown at once to the most either
  // buffer needed so that both soon stop growing.
  void MakeRoom(std::size_t n);
  // Under the buffer lock: whether n more bytes may be buffered; false (the last error set, and
  // the connection ended past kHardBufferLimit) when not.
  bool MayBuffer(std::uint64_t n);

  mutable std::mutex bufferLock_;
  std::condition_variable bufferChanged_;
  OutBytes pending_;                   // not yet taken by the writer
  std::size_t reserved_ = 0;           // room handed out by ReserveSend, not yet committed
  std::size_t inFlight_ = 0;           // taken by the writer, not yet all sent
  std::size_t roomWanted_ = 0;         // the most room the buffer was grown to since the writer was idle
  std::size_t limit_ = 0;
  win::DWORD stallMs_ = 0;
  bool buffering_ = false;
  bool writerStop_ = false;
  bool broken_ = false;   // the writer failed: sends fail with brokenCode_
  bool closing_ = false;  // Close was asked while bytes were buffered; the writer ends it
  win::DWORD brokenCode_ = 0;
  std::uint64_t closeDeadline_ = 0;  // steady milliseconds
  std::thread writer_;

  std::uint8_t queue_[kQueueSize];
  std::size_t queued_ = 0;
  std::atomic<std::uint64_t> bytesReceived_{0};  // also read by the server's handshake watch
  std::atomic<std::uint64_t> readingSince_{0};   // likewise
  std::uint64_t bytesSent_ = 0;
};
