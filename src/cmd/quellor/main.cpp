// quellor: the Korvane node and its operator command-line tool.
#include "cmd/quellor/dispatch.h"

int main(int argc, char** argv) { return korvane::cmd::dispatch(argc, argv); }
