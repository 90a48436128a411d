// Whether this build runs under AddressSanitizer. Its allocator replaces
// malloc: the allocator's own counters then report nothing useful, and the
// resident set is the sanitizer's (padded blocks, a quarantine of freed
// ones), not the program's.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_ADDRESS_SANITIZER 1
#endif
#endif

namespace test_support {

#ifdef TEST_SUPPORT_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace test_support
