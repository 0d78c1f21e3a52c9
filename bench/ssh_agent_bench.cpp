// Signatures per second through the agent's socket with a remembered approval, side by side with
// OpenSSH's ssh-agent holding the same key, in one run. Two shapes: many requests on one connection
// (the agent's own cost) and one connection per signature (what every ssh or git run does). Beside
// them, the raw Ed25519 signing rate of the same key and data in this process (OpenSSL, as `openssl
// speed` signs): the ceiling of any agent. Prints the ratios of ours to ssh-agent's and to the raw
// rate at the end.
//
// Each agent runs in a process of its own, and this process is only their client, as ssh or git is:
// ours is this program started again with --serve, so the checks it makes of its client see a client
// that holds nothing but its own connection, not the agent's descriptors as well.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "ssh/ssh_agent.h"
#include "ssh/sshkey.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string SshString(std::string_view s) { return U32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadExact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One request and its reply's first byte (0 on a broken connection).
char Request(int fd, const std::string& frame, std::string& reply) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 0;
  char header[4];
  if (!ReadExact(fd, header, 4)) return 0;
  const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(header[0])) << 24) |
                          (std::uint32_t(static_cast<unsigned char>(header[1])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(header[2])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(header[3]));
  reply.resize(n);
  if (n == 0 || !ReadExact(fd, reply.data(), n)) return 0;
  return reply[0];
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

constexpr std::uint8_t kSeedByte = 0x5a;

// The serving side: our agent with the bench key, approving the first request and remembering it.
// Prints its socket's path on one line, then serves until its standard input closes.
int Serve() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  runtime::Runtime rt{2};
  std::array<std::uint8_t, 32> seed{};
  seed.fill(kSeedByte);
  const auto key = sshkey::from_seed(seed, "bench");
  const auto text = sshkey::encode(key);
  auto agent = ssh_agent::Agent::create(rt, std::nullopt);
  auto started =
      agent->start([&agent](json::Value detail) { agent->reply(detail["id"].get<std::string>(), true, 60); });
  if (!started.ok()) {
    std::fprintf(stderr, "our agent did not start: %s\n", started.error().c_str());
    return 1;
  }
  std::vector<ssh_agent::KeyInput> in;
  in.push_back({"bench", "bench", secret::String(text.view())});
  agent->load(std::move(in));
  std::printf("%s\n", started.value().c_str());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  agent->stop();
  return 0;
}

// Both agents with the same key, each in its own process, set up once for the whole run.
struct Peers {
  fs::path dir;
  std::string ours_path, theirs_path;
  pid_t ours_pid = -1, theirs_pid = -1;
  int ours_stdin = -1;
  std::string sign_frame;
  std::array<std::uint8_t, 32> seed{};
  std::string data;
  std::string error;

  Peers() {
    std::string pattern = (fs::temp_directory_path() / "cvbench.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir.c_str(), 1);

    seed.fill(kSeedByte);
    const auto key = sshkey::from_seed(seed, "bench");
    const auto text = sshkey::encode(key);
    data.assign(1024, 'd');  // what ssh-add -T signs
    const auto blob = sshkey::public_blob(key.public_key());
    const std::string payload = std::string(1, static_cast<char>(ssh_agent::kSignRequest)) +
                                SshString(std::string(blob.begin(), blob.end())) + SshString(data) + U32(0);
    sign_frame = U32(static_cast<std::uint32_t>(payload.size())) + payload;

    // Ours: this program again, serving, with HOME in the same folder.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("--serve"), nullptr};
    const std::string home = "HOME=" + dir.string();
    std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    if (::posix_spawn(&ours_pid, self.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) ours_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ours_stdin = to_child[1];
    for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) ours_path += c;
    ::close(from_child[0]);
    if (ours_pid < 0 || ours_path.empty()) {
      error = "our agent did not start";
      return;
    }

    // Theirs: ssh-agent in the foreground on its own socket, given the same key by ssh-add.
    const fs::path key_file = dir / "id_bench";
    {
      std::ofstream out(key_file, std::ios::binary);
      out << text.view();
    }
    fs::permissions(key_file, fs::perms(0600));
    theirs_path = (dir / "openssh-agent.sock").string();
    theirs_pid = Spawn({"/usr/bin/ssh-agent", "-D", "-a", theirs_path}, {"PATH=/usr/bin:/bin"});
    for (int i = 0; i < 500 && !fs::exists(theirs_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t add = Spawn({"/usr/bin/ssh-add", "-q", key_file.string()},
                            {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + theirs_path});
    int status = -1;
    if (add > 0) ::waitpid(add, &status, 0);
    if (theirs_pid < 0 || status != 0) error = "ssh-agent or ssh-add failed";

    std::string reply;
    const int fd = Connect(ours_path);
    if (fd < 0 || Request(fd, sign_frame, reply) != ssh_agent::kSignResponse) error = "the first signature failed";
    if (fd >= 0) ::close(fd);
  }

  ~Peers() {
    if (ours_stdin >= 0) ::close(ours_stdin);
    if (ours_pid > 0) ::waitpid(ours_pid, nullptr, 0);
    if (theirs_pid > 0) {
      ::kill(theirs_pid, SIGTERM);
      ::waitpid(theirs_pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Peers* peers = nullptr;

const std::string& Path(bool ours) { return ours ? peers->ours_path : peers->theirs_path; }

void BM_SignOneConnection(benchmark::State& state, bool ours) {
  if (!peers->error.empty()) return state.SkipWithError(peers->error.c_str());
  const int fd = Connect(Path(ours));
  std::string reply;
  for (auto _ : state) {
    if (Request(fd, peers->sign_frame, reply) != ssh_agent::kSignResponse) {
      state.SkipWithError("no signature");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_SignNewConnection(benchmark::State& state, bool ours) {
  if (!peers->error.empty()) return state.SkipWithError(peers->error.c_str());
  std::string reply;
  for (auto _ : state) {
    const int fd = Connect(Path(ours));
    const char kind = Request(fd, peers->sign_frame, reply);
    ::close(fd);
    if (kind != ssh_agent::kSignResponse) {
      state.SkipWithError("no signature");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The signature alone: the same key and data, one EVP_PKEY and one context, as `openssl speed`.
void BM_SignRaw(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, peers->seed.data(), peers->seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (key == nullptr || ctx == nullptr || EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1) {
    state.SkipWithError("no Ed25519 key");
  } else {
    const auto* bytes = reinterpret_cast<const unsigned char*>(peers->data.data());
    unsigned char signature[64];
    for (auto _ : state) {
      std::size_t size = sizeof signature;
      if (EVP_DigestSign(ctx, signature, &size, bytes, peers->data.size()) != 1) {
        state.SkipWithError("signing failed");
        break;
      }
      benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

BENCHMARK(BM_SignRaw)->UseRealTime();
BENCHMARK_CAPTURE(BM_SignOneConnection, corvane, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_SignOneConnection, openssh, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SignNewConnection, corvane, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_SignNewConnection, openssh, false)->UseRealTime();

// Prints every run as usual and keeps the rates for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) rates[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return Serve();
  benchmark::Initialize(&argc, argv);
  peers = new Peers();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.rates.find("BM_SignRaw/real_time");
  for (const char* shape : {"BM_SignOneConnection", "BM_SignNewConnection"}) {
    const std::string base = shape;
    const auto ours = reporter.rates.find(base + "/corvane/real_time");
    const auto theirs = reporter.rates.find(base + "/openssh/real_time");
    if (ours != reporter.rates.end() && theirs != reporter.rates.end() && theirs->second > 0) {
      std::printf("%s: corvane %.0f/s, ssh-agent %.0f/s, ratio %.2f", shape, ours->second, theirs->second,
                  ours->second / theirs->second);
      if (raw != reporter.rates.end() && raw->second > 0) {
        std::printf("; raw signing %.0f/s, corvane at %.0f%% of it", raw->second, 100 * ours->second / raw->second);
      }
      std::printf("\n");
    }
  }
  delete peers;
  benchmark::Shutdown();
  return 0;
}
