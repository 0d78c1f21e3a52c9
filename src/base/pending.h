// Requests that wait for the user's answer in the page, each under its own id and with its own time
// limit, without parking a thread: a timer ends the wait. The command-line server and the SSH agent
// keep their waiting requests here, and both refuse a request at once when too many already wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/random.h"

namespace corvane::pending {

// How many requests may wait at once per server; a local process can open connections far faster
// than anyone can answer prompts.
inline constexpr std::size_t kMaxWaiting = 32;

template <class Answer>
class Table : public std::enable_shared_from_this<Table<Answer>> {
 public:
  // Runs once per request: with the answer, or with none when the wait ended or the table was closed.
  using Done = std::function<void(std::optional<Answer>)>;

  static std::shared_ptr<Table> create(asio::io_context& io, std::size_t max = kMaxWaiting) {
    return std::shared_ptr<Table>(new Table(io, max));
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Enters a request that waits at most `wait`, under a fresh id (24 hexadecimal digits), and
  // returns the id. `done` then runs exactly once, as a task of the runtime. None, and `done` is
  // dropped uncalled, when `max` requests wait already.
  std::optional<std::string> add(std::chrono::steady_clock::duration wait, Done done) {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io_));
    std::string id = random::token(12);
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() >= max_) return std::nullopt;
      entries_.insert_or_assign(id, Entry{std::move(done), timer});
      // Armed before the entry can be answered: an answer cancels the timer on its strand, which
      // runs after this wait has been set up.
      timer->expires_after(wait);
      timer->async_wait([weak = this->weak_from_this(), id](std::error_code ec) {
        if (ec) return;  // cancelled: the request was answered or closed
        if (auto self = weak.lock()) self->finish(id, std::nullopt, /*post=*/false);
      });
    }
    return id;
  }

  // Hands the answer to the request waiting under `id`; false when none waits there (never
  // entered, answered already, timed out or closed).
  bool answer(const std::string& id, Answer answer) { return finish(id, std::move(answer), /*post=*/true); }

  // Ends every waiting request with none.
  void close_all() {
    std::map<std::string, Entry> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(entries_);
    }
    for (auto& [id, entry] : ended) complete(std::move(entry), std::nullopt, /*post=*/true);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Done done;
    std::shared_ptr<asio::steady_timer> timer;
  };

  Table(asio::io_context& io, std::size_t max) : io_(io), max_(max) {}

  bool finish(const std::string& id, std::optional<Answer> answer, bool post) {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      entry.emplace(std::move(it->second));
      entries_.erase(it);
    }
    complete(std::move(*entry), std::move(answer), post);
    return true;
  }

  // Whoever took the entry out of the map completes it, so `done` runs once. Answers and closes
  // arrive on any thread (the UI thread among them): `done` is posted to the runtime instead.
  void complete(Entry entry, std::optional<Answer> answer, bool post) {
    asio::post(entry.timer->get_executor(), [timer = entry.timer] { timer->cancel(); });
    if (!post) return entry.done(std::move(answer));
    asio::post(io_, [done = std::move(entry.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
  }

  asio::io_context& io_;
  const std::size_t max_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace corvane::pending
