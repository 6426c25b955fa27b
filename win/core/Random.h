// Cryptographic random bytes (the system's CSPRNG), with a switch that lets tests make it fail.
#pragma once

#include <cstddef>

namespace win {

// Fills buf with len random bytes. Returns false (and sets the last error) when the source fails;
// buf is then left unchanged.
bool CryptGenRandom(void* buf, std::size_t len);

// Tests only: while on, every CryptGenRandom call fails.
void SetRandomFailureForTesting(bool fail);

}  // namespace win
