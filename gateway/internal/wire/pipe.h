// The byte pump that joins two streams for the life of a session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "gateway/internal/wire/stream.h"

namespace wire {

// Bytes moved per read and write: large enough that a bulk transfer makes few system calls and an
// encrypted channel gets several records to send at once.
constexpr std::size_t kPipeChunk = 256 * 1024;
// How long the other direction may still run after one direction ended cleanly.
constexpr std::chrono::milliseconds kDrainTimeout{5000};

// Copies a to b and b to a until both directions end, then closes a and b.
// A direction whose source ends cleanly half-closes its destination, so the peer reads its end
// (a TCP end of stream, an encrypted channel's end record) after every byte; the other
// direction then has up to drain to finish, so its last bytes arrive too. A direction that
// ends with an error closes both streams at once. Bytes written are added to counter.
void PipeCounted(Stream& a, Stream& b, std::atomic<std::int64_t>* counter,
                 std::chrono::milliseconds drain = kDrainTimeout);

inline void Pipe(Stream& a, Stream& b) { PipeCounted(a, b, nullptr); }

}  // namespace wire
