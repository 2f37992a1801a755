#pragma once

// Which sanitizer instruments this build. GCC defines __SANITIZE_*__; clang
// answers through __has_feature.
#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define QUORVALEN_TEST_ASAN 1
 #endif
 #if __has_feature(thread_sanitizer)
  #define QUORVALEN_TEST_TSAN 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__)
 #define QUORVALEN_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
 #define QUORVALEN_TEST_TSAN 1
#endif
#ifndef QUORVALEN_TEST_ASAN
 #define QUORVALEN_TEST_ASAN 0
#endif
#ifndef QUORVALEN_TEST_TSAN
 #define QUORVALEN_TEST_TSAN 0
#endif
