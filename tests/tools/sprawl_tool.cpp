// Runs the file secret scan and the move to the Trash outside the program, for the scan's
// end-to-end test, its benchmark and the Trash test:
//   sprawl_tool scan [--limits quick|full|unbounded] [--stats] [--threads N | --serial] ROOT...
//       prints the report JSON, as the scan command answers it, and a line feed; with --stats also
//       "files F read R bytes B seconds S" on standard error (files seen, files read, their bytes,
//       wall-clock time of the scan); --threads sets how many threads read and match files (the
//       default is the scan's own choice); --serial examines each file on the walk's own thread
//   sprawl_tool trash PATH [ALLOWED...]
//       moves PATH to the Trash if it lies in one of the ALLOWED folders (default: the scan's
//       allowed roots); prints "ok" or the failure code, and exits 0 or 1
//   sprawl_tool rules
//       prints the secret rules in table order, one a line: id, group, settings-only (0 or 1) and
//       pattern, separated by tabs, so that the peers of the tests match with the same patterns
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "scan/sprawl.h"

using namespace corvane;

namespace {

int usage() {
  std::cerr << "usage: sprawl_tool scan [--limits quick|full|unbounded] [--stats] [--threads N | --serial] ROOT...\n"
               "       sprawl_tool trash PATH [ALLOWED...]\n"
               "       sprawl_tool rules\n";
  return 2;
}

int scan(int argc, char** argv) {
  sprawl::Limits limits = sprawl::kQuickLimits;
  bool stats = false;
  std::size_t threads = 0;
  bool serial = false;
  std::vector<std::filesystem::path> roots;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--limits" && i + 1 < argc) {
      const std::string preset = argv[++i];
      if (preset == "quick") {
        limits = sprawl::kQuickLimits;
      } else if (preset == "full") {
        limits = sprawl::kFullLimits;
      } else if (preset == "unbounded") {
        limits = {UINT64_MAX, UINT64_MAX, UINT64_MAX, std::chrono::steady_clock::duration::max()};
      } else {
        return usage();
      }
    } else if (arg == "--stats") {
      stats = true;
    } else if (arg == "--serial") {
      serial = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      const std::string n = argv[++i];
      if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return usage();
      threads = std::stoul(n);
    } else {
      roots.emplace_back(arg);
    }
  }
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  sprawl::Probe probe;
  probe.files_read = &files_read;
  probe.bytes_read = &bytes_read;
  probe.threads = threads;
  probe.serial = serial;
  sprawl::Silent silent;
  const auto start = std::chrono::steady_clock::now();
  const sprawl::Report report = sprawl::scan_observed(roots, limits, silent, probe);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << sprawl::write(report) << "\n";
  if (stats) {
    std::fprintf(stderr, "files %llu read %llu bytes %llu seconds %.3f\n",
                 static_cast<unsigned long long>(report.files_scanned), static_cast<unsigned long long>(files_read),
                 static_cast<unsigned long long>(bytes_read), took.count());
  }
  return 0;
}

int trash(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<std::filesystem::path> allowed;
  for (int i = 3; i < argc; ++i) {
    std::error_code ec;
    auto folder = std::filesystem::canonical(argv[i], ec);
    if (!ec) allowed.push_back(std::move(folder));
  }
  if (argc == 3) allowed = sprawl::allowed_roots();
  const Status moved = sprawl::trash(argv[2], allowed);
  std::cout << (moved ? std::string("ok") : moved.error()) << "\n";
  return moved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "scan") return scan(argc, argv);
  if (command == "trash") return trash(argc, argv);
  if (command == "rules" && argc == 2) {
    for (const sprawl::Rule& rule : sprawl::RULES) {
      std::cout << rule.id << '\t' << rule.group << '\t' << rule.settings_only << '\t' << rule.pattern << '\n';
    }
    return 0;
  }
  return usage();
}
