// The one owner of a file descriptor: whoever holds it closes the descriptor when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvane::fd {

class Owned {
 public:
  Owned() noexcept = default;
  explicit Owned(int fd) noexcept : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and says whether close succeeded: for files whose last write errors only close reports.
  bool close() noexcept {
    if (fd_ < 0) return true;
    return ::close(release()) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane::fd
