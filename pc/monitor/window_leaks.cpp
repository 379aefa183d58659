// The monitor program's own leak suppressions, read by the leak checker of a sanitizer build.
// libdbus, which SDL's video loads to look for a session bus, keeps a buffer for the life of the
// process, and a video start that fails (no X server) leaves it behind. The report would reach
// the program's standard error, which the monitor shares; it is about a library, not about
// anything the program did, so the monitor keeps it to itself (LSAN_OPTIONS may add more).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVPC_MONITOR_CHECKS_LEAKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVPC_MONITOR_CHECKS_LEAKS 1
#endif

#ifdef KIVPC_MONITOR_CHECKS_LEAKS
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
// Nor does it list the suppressions it used.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
