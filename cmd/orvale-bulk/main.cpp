#include "bulk/bulk.h"

int main(int argc, char** argv) { return orvale::cli::bulk::Run(argc, argv); }
