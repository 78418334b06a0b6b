// Built-in options of the sanitizer runtime for the test programs.
//
// Leaks of the optional components that the tests load, which are not the service's:
//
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
//
// ONNX Runtime keeps a few small blocks of its own until the process ends, without a
// pointer to them left: not a leak of the service's, which keeps the runtime loaded on
// purpose.
//
// With LOCPATH set (the Wine runs compile their locale into the build folder), the C
// library's newlocale keeps the search path it builds (by argz_add_sep, whose caller the
// quick unwinder does not see) for the locale that p11-kit's initialiser asks for, once
// per process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ggml_init\n"
         "leak:ggml_backend_alloc_ctx_tensors_from_buft\n"
         "leak:libonnxruntime.so\n"
         "leak:__argz_add_sep\n";
}
