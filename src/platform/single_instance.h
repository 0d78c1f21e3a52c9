// One desktop instance per user. The instance holds an flock on a lock file in a private folder
// (mode 0700) and listens on a Unix socket beside it; a second start that finds the lock taken hands
// its arguments and working folder over through the socket and ends. Both ends check that the peer
// runs under the expected user id (SO_PEERCRED). Needs no session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace corvane::platform {

// What a second start passes to the running instance.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// The hand-over message: compact JSON {"args":[...],"cwd":"..."} (invalid UTF-8 replaced).
std::string encode_handover(const Handover& handover);
// None unless the text is exactly such an object (extra keys refused, every value of its type).
std::optional<Handover> decode_handover(std::string_view text);

// The folder for the lock and the socket: $XDG_RUNTIME_DIR/com.tarnwick.corvane when XDG_RUNTIME_DIR
// is an absolute path, else /tmp/com.tarnwick.corvane-<uid>.
std::string single_instance_dir();

class SingleInstance {
 public:
  struct Options {
    std::string dir;  // created with mode 0700 when missing
    uid_t peer_uid;   // the user id every peer must have (normally our own)
    std::chrono::milliseconds timeout{3000};  // for reaching the running instance and its answer
  };
  static Options default_options();

  enum class Outcome {
    Primary,     // this process is the instance; call serve()
    HandedOver,  // another instance took the hand-over: end with status 0
    Failed,      // neither (folder unusable, instance unreachable): start normally without the lock
  };
  struct Result {
    Outcome outcome;
    std::unique_ptr<SingleInstance> instance;  // set for Primary
    std::string error;                         // set for Failed
  };

  // Takes the per-user lock, or hands `handover` to the process that holds it.
  static Result acquire(const Options& options, const Handover& handover);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops serving, removes the socket and releases the lock.
  ~SingleInstance();

  // Serves hand-overs on a thread of its own; `on_handover` runs on that thread, once per accepted
  // hand-over, before the second start is answered. False when there is no socket to serve (the lock
  // is held all the same, so later starts find the instance but cannot reach it).
  bool serve(std::function<void(Handover)> on_handover);

 private:
  SingleInstance() = default;
  void loop();
  void handle(int client);

  Options options_;
  std::string socket_path_;
  fd::Owned lock_fd_;
  fd::Owned listen_fd_;
  fd::Owned stop_read_;
  fd::Owned stop_write_;
  std::function<void(Handover)> on_handover_;
  std::thread thread_;
};

}  // namespace corvane::platform
