// What the sanitizers are told to leave alone in the libraries this layer calls. Each entry names a
// library's own internals, never our code.
extern "C" {

// fontconfig keeps the patterns of the fonts Cairo has looked up for the life of the process and
// frees them only in FcFini, which nothing calls at exit.
const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

}
