// Built-in options of the sanitizer runtimes, linked into every executable
// of a sanitized build. The end-to-end tests start the bridge with an
// environment of their own, without ASAN_OPTIONS and the like, and the
// bridge leaves through _Exit, which skips the runtimes' exit-time checks:
// only a report that ends the process at once, with a failing status, is
// sure to fail a test. Options in the environment still take precedence.

extern "C" {

const char* __asan_default_options() {
#if defined(__APPLE__)
  // Apple's runtime has no leak checker and refuses to start when asked.
  return "check_initialization_order=1";
#else
  return "detect_leaks=1:check_initialization_order=1";
#endif
}

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

const char* __tsan_default_options() {
  return "halt_on_error=1:exitcode=66:second_deadlock_stack=1";
}

}  // extern "C"
