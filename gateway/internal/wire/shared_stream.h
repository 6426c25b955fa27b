// A stream shared by several owners handed on as a unique one, so that the task that keeps a
// reference can still close it after another part took ownership.
#pragma once

#include <memory>
#include <utility>

#include "gateway/internal/wire/stream.h"

namespace wire {

class SharedStream final : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  IoResult Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  IoResult Write(std::span<const std::uint8_t> data) override { return s_->Write(data); }
  Error Close() override { return s_->Close(); }
  bool CanCloseWrite() const override { return s_->CanCloseWrite(); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error SetReadDeadline(Deadline d) override { return s_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return s_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace wire
