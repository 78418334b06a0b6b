// Built-in options of the sanitizer runtime for the test programs.
//
// The OCR module is loaded with dlopen, and OpenCV's libraries bring blocks of dynamic
// thread-local storage with them. g++ 12's runtime misreads those blocks under glibc 2.36,
// and its leak check at exit then crashes instead of reporting. Without the tracking of
// __tls_get_addr the leak check runs as usual. Options given in ASAN_OPTIONS still apply
// on top of these.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

// The speech recognition component (whisper.cpp 1.9.1) leaks on one path of its own: when
// a model file is refused after its weights were laid out (a file cut short, a header
// that does not fit its tensors), whisper_init_with_params_no_state deletes the
// half-built context without freeing the ggml contexts and weight buffers that
// whisper_model_load made for it (whisper_free would). The tests load such files on
// purpose. Only those two kinds of ggml allocation are left out of the report, not the
// frames of whisper_model_load: everything reachable from a suppressed block is taken as
// live, and the model's vocabulary, allocated there too, points back into the context, so
// a context that the service forgot to free would go unreported. With these two, such a
// context and its state are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ggml_init\n"
         "leak:ggml_backend_alloc_ctx_tensors_from_buft\n";
}
