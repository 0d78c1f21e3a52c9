// The command-line tool.
#include <cstdio>
#include <string>
#include <vector>

#include "cvn.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = corvane::cvn::main(args, stdout, stderr);
  return status < 0 || status > 255 ? 1 : status;
}
