// What the sanitizers are told to leave alone in the libraries this layer calls: each entry names a
// library's own internals, never our code. Linked into every program that uses this layer or loads a
// module that does (see CMakeLists.txt), since any of them draws with Cairo and OpenGL. A program
// that brings its own suppressions must merge these into them.
extern "C" {

// fontconfig keeps the patterns of the fonts Cairo has looked up for the life of the process and
// frees them only in FcFini, which nothing calls at exit.
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
// Without this the leak checker writes which suppressions it used into its report file, and the
// test script counts every report file as a failure.
const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// Mesa's software rasteriser hands work to its own threads and orders them with futexes that
// ThreadSanitizer cannot see, so every access it makes looks unordered. Only the driver's own
// frames are named.
const char* __tsan_default_suppressions() {
    return "race:swrast_dri.so\n";
}
}
