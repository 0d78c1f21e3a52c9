// Helpers for the secret-scan tests: real-shaped tokens, key files made by the real tools, and
// small file writers.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::testing {

// `n` characters cycling through `alphabet`, so tokens look random enough to be no placeholder.
inline std::string chars(std::size_t n, std::string_view alphabet = "aB3dE5gH7jK9mN2pQ4sT6vW8yZ0") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[(i * 7 + 3) % alphabet.size()];
  return out;
}

// A fresh folder for the life of the object; removed with everything in it, also what a test
// locked away from its owner.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvscan.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    // Each folder is opened up before the walk goes into it; increment() never throws.
    std::error_code walk;
    for (std::filesystem::recursive_directory_iterator it(path_, walk), end; !walk && it != end; it.increment(walk)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                   ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its standard output, or none when it fails.
inline std::optional<std::string> shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Private keys made once per test process by ssh-keygen and openssl, by kind:
//   "openssh"           ssh-keygen -t ed25519 without a passphrase
//   "openssh-encrypted" the same with a passphrase
//   "pkcs8"             openssl genpkey (RSA, "BEGIN PRIVATE KEY")
//   "pkcs8-encrypted"   openssl genpkey with -aes256 ("BEGIN ENCRYPTED PRIVATE KEY")
//   "ec"                openssl ecparam -genkey ("BEGIN EC PRIVATE KEY")
//   "rsa"               openssl genrsa -traditional ("BEGIN RSA PRIVATE KEY")
//   "rsa-encrypted"     the same with -aes256 ("Proc-Type: 4,ENCRYPTED")
//   "certificate"       a self-signed certificate for "pkcs8"
// An empty text when the tool failed.
inline const std::string& key(const std::string& kind) {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> made;
    std::string pattern = (std::filesystem::temp_directory_path() / "cvkeys.XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const std::string d = dir.string();
    const auto run = [](const std::string& command) { return shell(command + " 2>/dev/null").has_value(); };
    if (run("ssh-keygen -q -t ed25519 -N '' -C scan-test -f " + d + "/openssh")) {
      made["openssh"] = read_file(dir / "openssh");
    }
    if (run("ssh-keygen -q -t ed25519 -N 'pw-123456' -C scan-test -f " + d + "/openssh-encrypted")) {
      made["openssh-encrypted"] = read_file(dir / "openssh-encrypted");
    }
    if (run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "/pkcs8")) {
      made["pkcs8"] = read_file(dir / "pkcs8");
    }
    if (run("openssl genpkey -algorithm ed25519 -aes256 -pass pass:x -out " + d + "/pkcs8-encrypted")) {
      made["pkcs8-encrypted"] = read_file(dir / "pkcs8-encrypted");
    }
    if (run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec")) made["ec"] = read_file(dir / "ec");
    if (run("openssl genrsa -traditional -out " + d + "/rsa 1024")) made["rsa"] = read_file(dir / "rsa");
    if (run("openssl genrsa -traditional -aes256 -passout pass:x -out " + d + "/rsa-encrypted 1024")) {
      made["rsa-encrypted"] = read_file(dir / "rsa-encrypted");
    }
    if (run("openssl req -x509 -key " + d + "/pkcs8 -subj /CN=scan-test -days 1 -out " + d + "/certificate")) {
      made["certificate"] = read_file(dir / "certificate");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return made;
  }();
  static const std::string none;
  const auto it = keys.find(kind);
  return it == keys.end() ? none : it->second;
}

}  // namespace corvane::testing
