// Built-in options of the sanitizer runtime for the test programs.
//
// The OCR module is loaded with dlopen, and OpenCV's libraries bring blocks of dynamic
// thread-local storage with them. g++ 12's runtime misreads those blocks under glibc 2.36,
// and its leak check at exit then crashes instead of reporting. Without the tracking of
// __tls_get_addr the leak check runs as usual. Options given in ASAN_OPTIONS still apply
// on top of these.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
