// orvale-server: the bundled lookup service.
#include "server/run.h"

int main(int argc, char** argv) { return orvale::server::Main(argc, argv); }
