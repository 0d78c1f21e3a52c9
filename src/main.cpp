// The desktop program.
#include <cstdio>

int main() {
  std::fputs("corvane: the desktop shell is not built yet\n", stderr);
  return 1;
}
