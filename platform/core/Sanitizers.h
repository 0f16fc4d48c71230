#pragma once
// Whether this build runs under a sanitizer. GCC says so by macros, clang
// (before 16) only through __has_feature; the macros below are defined in
// either case, for code that must be left out (a header only such a build
// has), the constants for the rest.

#if defined(__SANITIZE_ADDRESS__)
#define YS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YS_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define YS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define YS_THREAD_SANITIZER 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define YS_MEMORY_SANITIZER 1
#endif
#endif

namespace platform {

#ifdef YS_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#ifdef YS_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#ifdef YS_MEMORY_SANITIZER
inline constexpr bool kMemorySanitizer = true;
#else
inline constexpr bool kMemorySanitizer = false;
#endif

}  // namespace platform
