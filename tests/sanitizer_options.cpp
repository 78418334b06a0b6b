// Built-in options of the sanitizer runtime for the test programs.
//
// ONNX Runtime keeps a few small blocks of its own until the process ends, without a
// pointer to them left: not a leak of the service's, which keeps the runtime loaded on
// purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
