// The command-line tool.
#include <cstdio>

int main() {
  std::fputs("cvn: not built yet\n", stderr);
  return 1;
}
