// Round trips of a resolve request against the command-line server, whose page answers at once, beside
// the floor of a bare Unix-domain socket exchange of the same sizes (one connection per request, as
// `cvn` makes). Also the whole `cvn read` process beside a new process making one bare exchange, and
// `cvn version`, the cost of starting it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cli/cli_server.h"
#include "cli/cvn.h"
#include "base/json.h"
#include "platform/local_ipc.h"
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

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  if (micros.empty()) return;
  state.counters["median_us"] = median(micros);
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

// The floor's server: a blocking accept loop that reads one frame and writes one frame, nothing else.
class BareServer {
 public:
  explicit BareServer(const std::filesystem::path& folder) : path_((folder / "bare.sock").string()) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path_.c_str(), sizeof address_.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, address(), sizeof address_) != 0 || ::listen(listener_, 64) != 0) return;
    listening_ = true;
    thread_ = std::thread([this] {
      std::vector<char> buffer(request_.size());
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        if (read_exact(fd, buffer.data(), buffer.size())) send_all(fd, reply_.data(), reply_.size());
        ::close(fd);
      }
    });
  }
  ~BareServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listening_; }
  const std::string& path() const { return path_; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  const std::string& request() const { return request_; }
  std::size_t reply_bytes() const { return reply_.size(); }

 private:
  std::string path_;
  sockaddr_un address_{};
  int listener_ = -1;
  bool listening_ = false;
  const std::string request_ = framed(request_size());
  const std::string reply_ = framed(reply_size());
  std::thread thread_;
};

// The floor within one process: connect, one frame each way, close.
void BM_BareUnixRoundTrip(benchmark::State& state) {
  Home home;
  BareServer bare(home.path);
  if (!bare.listening()) {
    state.SkipWithError("bind failed");
    return;
  }
  std::vector<char> in(bare.reply_bytes());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, bare.address(), sizeof(sockaddr_un)) != 0 ||
        !send_all(fd, bare.request().data(), bare.request().size()) || !read_exact(fd, in.data(), in.size())) {
      state.SkipWithError("exchange failed");
      ::close(fd);
      break;
    }
    ::close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}
BENCHMARK(BM_BareUnixRoundTrip)->UseRealTime()->MinTime(2.0);

// Runs a program built beside this benchmark and waits for it; its exit status, or -1.
int run_beside(const char* program, const std::vector<std::string>& words) {
  const auto path = std::filesystem::canonical("/proc/self/exe").parent_path() / program;
  std::vector<std::string> args{path.string()};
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

int run_cvn(const std::vector<std::string>& words) { return run_beside("cvn", words); }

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

// `cvn read` beside its floor in the same run, turn about: a new process making one bare exchange of the
// same sizes with a server that does nothing else. "ratio" is the median of the first over the second.
void BM_CvnReadBesideFloor(benchmark::State& state) {
  Home home;
  runtime::Runtime rt{2};
  auto server = std::make_shared<cli_server::CliServer>(rt);
  BareServer bare(home.path);
  if (!bare.listening() ||
      !server->start([&](json::Value detail) { server->reply(detail["id"], {{"values", {{kRef, kValue}}}}); })) {
    state.SkipWithError("a server did not start");
    return;
  }
  const std::string request_bytes = std::to_string(request_size());
  std::vector<double> cvn_micros;
  std::vector<double> floor_micros;
  for (auto _ : state) {
    auto start = Clock::now();
    if (run_cvn({"read", kRef}) != 0) {
      state.SkipWithError("cvn read failed");
      break;
    }
    cvn_micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    if (run_beside("bare_client", {bare.path(), request_bytes}) != 0) {
      state.SkipWithError("bare client failed");
      break;
    }
    floor_micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  server->stop();
  if (cvn_micros.empty() || floor_micros.empty()) return;
  state.counters["cvn_us"] = median(cvn_micros);
  state.counters["floor_us"] = median(floor_micros);
  state.counters["ratio"] = median(cvn_micros) / median(floor_micros);
}
BENCHMARK(BM_CvnReadBesideFloor)->UseRealTime()->MinTime(3.0);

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
