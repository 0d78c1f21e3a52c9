// The login session's screen-lock state, as the login manager (logind) reports it over D-Bus in the
// session's LockedHint property.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {

class SessionLock {
 public:
  struct Options {
    std::string bus_address;                // empty: the system bus
    std::optional<std::string> session_id;  // none: $XDG_SESSION_ID, else the session of this process
  };

  SessionLock();
  explicit SessionLock(Options options);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // LockedHint of the session; none when it is unknown: no bus, no such session, or no answer within
  // `limit` (connecting and every call included). Never waits longer than `limit` plus the time to
  // take back a cancelled call. Thread-safe; calls run one at a time.
  std::optional<bool> locked(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
