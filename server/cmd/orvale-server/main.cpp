// orvale-server: the bundled lookup service.
#include "server/run.h"
#include "server/sanitizer.h"

int main(int argc, char** argv) { return orvale::server::Main(argc, argv); }
