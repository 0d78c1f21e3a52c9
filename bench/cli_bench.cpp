// Round trips of a resolve request against the command-line server, whose page answers at once, beside
// the floor of a bare Unix-domain socket exchange of the same sizes (one connection per request, as
// `cvn` makes). Also the whole `cvn read` process against `cvn version`, the cost of starting it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cli/cli_server.h"
#include "cli/cvn.h"
#include "base/json.h"
#include "cli/local_ipc.h"
#include "base/runtime.h"

extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

const std::string kRef = "cv://Work/Database/password";
const std::string kValue = "correct horse battery staple";

// A temporary HOME for the benchmark's sockets.
struct Home {
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvbench.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("HOME", path.c_str(), 1);
  }
  ~Home() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.SetItemsProcessed(state.iterations());
}

// The command-line server of this process, answering every request at once with one value. It trusts
// this benchmark program, so the in-process client passes the peer check.
struct Server {
  Server() {
    server = std::make_shared<cli_server::CliServer>(
        rt, cli_server::CliServer::Options{cli_server::kAnswerWait, std::filesystem::canonical("/proc/self/exe")});
    auto started = server->start([this](json::Value detail) {
      json::Value values = json::Value::object();
      for (const auto& ref : detail["refs"]) values[ref.get<std::string>()] = kValue;
      server->reply(detail["id"], {{"values", std::move(values)}});
    });
    if (!started.ok()) std::abort();
  }
  ~Server() { server->stop(); }
  Home home;
  runtime::Runtime rt{2};
  std::shared_ptr<cli_server::CliServer> server;
};

void BM_ResolveRoundTrip(benchmark::State& state) {
  Server server;
  std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string refs[] = {kRef};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = cvn::resolve(refs, "cvn read " + kRef, sink);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result.ok() || result.values.size() != 1) {
      state.SkipWithError("resolve failed");
      break;
    }
  }
  std::fclose(sink);
  report(state, micros);
}
BENCHMARK(BM_ResolveRoundTrip)->UseRealTime()->MinTime(2.0);

// The sizes of one resolve exchange as the server above answers it.
std::size_t request_size() {
  json::Value request = {{"command", "cvn read " + kRef},
                         {"cwd", std::filesystem::current_path().string()},
                         {"refs", {kRef}},
                         {"type", "resolve"}};
  return json::compact(request).size();
}
std::size_t reply_size() { return json::compact(json::Value{{"ok", true}, {"values", {{kRef, kValue}}}}).size(); }

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string framed(std::size_t n) {
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  f.append(n, 'x');
  return f;
}

// The floor: a blocking accept loop that reads one frame and writes one frame, nothing else.
void BM_BareUnixRoundTrip(benchmark::State& state) {
  Home home;
  const std::string path = (home.path / "bare.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    state.SkipWithError("bind failed");
    return;
  }
  const std::string request = framed(request_size());
  const std::string reply = framed(reply_size());
  std::atomic<bool> done{false};
  std::thread server([&] {
    std::vector<char> buffer(request.size());
    while (!done) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      if (read_exact(fd, buffer.data(), buffer.size())) send_all(fd, reply.data(), reply.size());
      ::close(fd);
    }
  });
  std::vector<char> in(reply.size());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !send_all(fd, request.data(), request.size()) || !read_exact(fd, in.data(), in.size())) {
      state.SkipWithError("exchange failed");
      ::close(fd);
      break;
    }
    ::close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  report(state, micros);
}
BENCHMARK(BM_BareUnixRoundTrip)->UseRealTime()->MinTime(2.0);

int run_cvn(const std::vector<std::string>& words) {
  const auto cvn = std::filesystem::canonical("/proc/self/exe").parent_path() / "cvn";
  std::vector<std::string> args{cvn.string()};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole `cvn read` as a user runs it. The server trusts only the cvn beside the program, and the
// build puts it beside this benchmark.
void BM_CvnReadProcess(benchmark::State& state) {
  Home home;
  runtime::Runtime rt{2};
  auto server = std::make_shared<cli_server::CliServer>(rt);
  if (!server->start([&](json::Value detail) { server->reply(detail["id"], {{"values", {{kRef, kValue}}}}); })) {
    state.SkipWithError("server did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run_cvn({"read", kRef}) != 0) {
      state.SkipWithError("cvn read failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  server->stop();
  report(state, micros);
}
BENCHMARK(BM_CvnReadProcess)->UseRealTime()->MinTime(2.0);

// Starting cvn and doing nothing: the floor of the line above.
void BM_CvnVersionProcess(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run_cvn({"version"}) != 0) {
      state.SkipWithError("cvn version failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}
BENCHMARK(BM_CvnVersionProcess)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
