// ONNX Runtime keeps a few bytes of process-wide state that it never frees; the leak checker of
// the sanitizer build is told to ignore allocations made inside that library (ours are checked).
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
