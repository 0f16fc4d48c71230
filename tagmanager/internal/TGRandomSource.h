#pragma once
// The random numbers of the random macro and the experiment values: uniform
// draws from a generator of each thread's own, seeded from the system.

#include <cstdint>
#include <random>

/// Uniform in 0 ... bound - 1; 0 for the bound 0.
inline uint32_t TGRandomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator);
}
