// quellor: the Korvane node and its operator command-line tool.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "-version")) {
    std::puts("quellor (korvane node) development build");
    return 0;
  }
  std::fputs("quellor: the node daemon and its subcommands are not built yet\n", stderr);
  return 1;
}
