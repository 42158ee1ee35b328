#include "client/cli.h"

int main(int argc, char** argv) { return orvale::cli::Run(argc, argv); }
