#pragma once
// The structural hash of a value message, matching its field-by-field
// equality (TGPIsEqual): equal messages hash equal, since the hash reads only
// fields that equality compares. The escaping list and the tag reference do
// not take part. Arithmetic wraps around modulo 2^64.

#include <cstdint>
#include <functional>

#include "tagmanager/TGPMessages.h"

uint64_t TGPValueHash(const TGPValue& value);

/// Hashing and equality of value messages held by pointer, for hashed
/// collections keyed by value (not by object).
struct TGPValuePtrHash {
  size_t operator()(const TGPValuePtr& value) const { return value ? static_cast<size_t>(TGPValueHash(*value)) : 0; }
};
struct TGPValuePtrEqual {
  bool operator()(const TGPValuePtr& a, const TGPValuePtr& b) const { return a == b || (a && b && TGPIsEqual(*a, *b)); }
};
