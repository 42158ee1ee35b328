// Linked into every program that runs the HTTP layer (the server, tests that run it in-process):
// the sanitizer runtime looks these hooks up by name.
//
// h2o keeps freed buffers in per-thread recycling pools and does not free its context queues on
// dispose; the leak checker of sanitizer builds would report those at every exit. Only
// allocations made inside h2o are excused, and quietly, so that standard error holds nothing but
// the log. Without a sanitizer nothing calls these functions.
extern "C" const char* __lsan_default_suppressions() { return "leak:libh2o-evloop.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
