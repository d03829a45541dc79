// Under ThreadSanitizer a process sleeps a second at its exit by default; the
// tests start this client by the hundred, so it exits at once. TSAN_OPTIONS
// from the environment still overrides this.
#if defined(__SANITIZE_THREAD__)
#define QB17_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB17_TSAN 1
#endif
#endif

#ifdef QB17_TSAN
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif
