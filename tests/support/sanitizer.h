// Whether this build runs under a sanitizer. Memory figures of such a build measure the
// sanitizer (shadow memory, the quarantine that holds freed blocks) more than the bridge, so
// checks of resident memory stand aside there and hold in the plain build.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
