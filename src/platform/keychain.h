// Generic passwords addressed by a service and an account name. On Linux they live in the Secret
// Service (the desktop keyring) through libsecret, with the attributes "service" and "account".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.h"

namespace corvane::platform {

class Keychain {
 public:
  enum class Outcome {
    Found,
    NotFound,  // the keyring answered and holds no such item
    Failure,   // no keyring, one that stays locked, no session bus, any other error: never NotFound
  };
  struct Lookup {
    Outcome outcome = Outcome::Failure;
    secret::String password;  // when Found
  };

  virtual ~Keychain() = default;
  virtual Lookup get(std::string_view service, std::string_view account) = 0;
  // Stores the password, replacing an item with the same service and account. False on failure.
  virtual bool add(std::string_view service, std::string_view account, std::string_view password) = 0;
  // Deletes the item. True when it is gone (or was never there).
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

// The desktop keyring over the Secret Service. A locked collection is asked to unlock with the
// keyring's own prompt (at most a minute); one that stays locked is a failure.
class SecretServiceKeychain : public Keychain {
 public:
  // Initialises, on the constructing thread, the GObject classes that the calls below use. GLib
  // deadlocks when one thread initialises a class while another registers a type that the class
  // refers to: the keyring's connection opening on a pool thread while the tray's D-Bus watch
  // starts on the UI thread did. Make the keychain before handing its calls to other threads.
  SecretServiceKeychain();

  Lookup get(std::string_view service, std::string_view account) override;
  bool add(std::string_view service, std::string_view account, std::string_view password) override;
  bool remove(std::string_view service, std::string_view account) override;

  // Opens the connection to the keyring and its encrypted session (a key exchange), which every later
  // call shares, so that the first call waits less. Reads, writes and unlocks nothing. From any thread
  // once a keychain has been made (which sets up the classes it uses).
  static void connect();
};

// An in-memory keychain for tests; while failing, every call fails as a locked keyring does.
class MemoryKeychain : public Keychain {
 public:
  Lookup get(std::string_view service, std::string_view account) override;
  bool add(std::string_view service, std::string_view account, std::string_view password) override;
  bool remove(std::string_view service, std::string_view account) override;

  void set_failing(bool failing);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::map<std::pair<std::string, std::string>, secret::String> items_;
};

}  // namespace corvane::platform
