// Include once per program (the server's main, tests that run the HTTP layer in-process).
//
// h2o keeps freed buffers in per-thread recycling pools and does not free its context queues on
// dispose; the leak checker of sanitizer builds would report those at every exit. Only
// allocations made inside h2o are excused, and quietly, so that standard error holds nothing but
// the log. Without a sanitizer nothing calls these functions.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libh2o-evloop.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
