/*
 * Checks the path of a command from a window to its reply. Bridge::call first asks the admission
 * check, then either serves the content protection command itself or passes the invocation to the
 * handler with a Responder. The first answer given through any copy of that responder is delivered
 * and later ones are ignored; if the last copy goes without an answer, a failure word is delivered
 * instead. The first tests drive a bare Bridge, the last one goes through FakeShell.
 */
#include "shell/bridge.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "shell/fake/fake_shell.h"

namespace corvane::shell {
namespace {

// Collects the replies one call produces.
struct Replies {
  std::vector<Reply> got;
  // The callback points at this object, so it must outlive the call. It takes no lock and suits
  // replies that arrive on the test's own thread.
  Bridge::Deliver deliver() {
    return [this](Reply r) { got.push_back(std::move(r)); };
  }
};

// Serves as the window callback in calls that aren't meant to reach a window, so it ignores its
// arguments.
bool no_window(const std::string&, bool) { return false; }

// Arguments default to JSON null and the window to "main", the one the admission checks in these
// tests let through.
Invocation call(std::string command, nlohmann::json args = nullptr, std::string window = "main") {
  return {std::move(window), "corvane://localhost/index.html", std::move(command), std::move(args)};
}

TEST(Bridge, ExactlyOneReplyWhateverTheHandlerDoes) {
  struct Case {
    const char* name;
    std::function<void(Invocation, Responder)> handler;
    Reply expected;
  };
  std::vector<Responder> kept;  // responders a handler keeps beyond the call
  // Two rules are covered: the first answer wins, even when a copy gave it or an exception
  // follows, and a call without an answer fails with "unavailable" or with the word set through
  // set_failure. fail() answers at once, so the success after it is ignored.
  const Case cases[] = {
      {"answers once", [](Invocation, Responder r) { r(Reply::success(7)); }, Reply::success(7)},
      {"answers twice", [](Invocation, Responder r) { r(Reply::success(1)); r(Reply::error("late")); },
       Reply::success(1)},
      {"copies and answers from both",
       [](Invocation, Responder r) {
         Responder copy = r;
         copy(Reply::error("first"));
         r(Reply::success(2));
       },
       Reply::error("first")},
      {"drops the responder", [](Invocation, Responder) {}, Reply::error("unavailable")},
      {"throws before answering", [](Invocation, Responder) { throw std::runtime_error("x"); },
       Reply::error("unavailable")},
      {"throws after answering", [](Invocation, Responder r) { r(Reply::success(3)); throw 1; }, Reply::success(3)},
      // A handler may name the word its calls fail with.
      {"names its failure word and throws",
       [](Invocation, Responder r) {
         r.set_failure("unsupported");
         throw std::runtime_error("x");
       },
       Reply::error("unsupported")},
      {"names its failure word and drops the responder", [](Invocation, Responder r) { r.set_failure("unsupported"); },
       Reply::error("unsupported")},
      {"fails", [](Invocation, Responder r) { r.fail(); r(Reply::success(4)); }, Reply::error("unavailable")},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    // Without an admission check the bridge refuses the call, and the handler under test would
    // never run.
    bridge.set_admit([](const Invocation&) { return std::nullopt; });
    bridge.set_handler(c.handler);
    Replies replies;
    bridge.call(call("cmd"), replies.deliver(), no_window);
    // Stops here on a wrong count, since the lines below index the first reply.
    ASSERT_EQ(replies.got.size(), 1u) << c.name;
    EXPECT_EQ(replies.got[0].ok, c.expected.ok) << c.name;
    EXPECT_EQ(replies.got[0].value, c.expected.value) << c.name;
  }
}

TEST(Bridge, ResponderKeptAndAnsweredOnAnotherThreadOrDroppedThere) {
  Bridge bridge;
  bridge.set_admit([](const Invocation&) { return std::nullopt; });
  std::promise<Reply> answered;
  std::thread worker;
  bridge.set_handler([&](Invocation, Responder r) {
    worker = std::thread([r = std::move(r)] { r(Reply::success("done")); });
  });
  bridge.call(call("cmd"), [&](Reply r) { answered.set_value(std::move(r)); }, no_window);
  // The join comes first because a joinable std::thread must not be assigned to, and worker is
  // reused below. A second reply would make set_value throw.
  worker.join();
  EXPECT_EQ(answered.get_future().get().value, "done");

  std::promise<Reply> dropped;
  // The thread's closure holds the last responder and does nothing with it. Destroying the closure
  // sends the failure reply, and that is done by the time join returns.
  bridge.set_handler([&](Invocation, Responder r) { worker = std::thread([r = std::move(r)] {}); });
  bridge.call(call("cmd"), [&](Reply r) { dropped.set_value(std::move(r)); }, no_window);
  worker.join();
  auto reply = dropped.get_future().get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "unavailable");
}

TEST(Bridge, AdmissionRefusesBeforeAnyCommandRuns) {
  Bridge bridge;
  int handled = 0;
  bridge.set_handler([&](Invocation, Responder r) {
    ++handled;
    r(Reply::success(nullptr));
  });
  Replies replies;
  // No check installed: the real shell refuses everything.
  bridge.call(call("desktop_info"), replies.deliver(), no_window);
  // Returning nullopt admits the call, while a string refuses it and becomes the error text of the
  // reply.
  bridge.set_admit([](const Invocation& inv) -> std::optional<std::string> {
    if (inv.window == "main" && inv.command != "alert_dismiss") return std::nullopt;
    return "not allowed: " + inv.command;
  });
  bridge.call(call("alert_dismiss"), replies.deliver(), no_window);
  int protect_calls = 0;
  // The command comes from the window "alert" and is refused, so the window callback must not run
  // although the arguments are valid.
  bridge.call(call(std::string(kSetContentProtected), {{"label", "main"}, {"value", true}}, "alert"),
              replies.deliver(), [&](const std::string&, bool) { return ++protect_calls, true; });
  // An exception from the check counts as a refusal. It doesn't escape from call, and the reply is
  // "unavailable".
  bridge.set_admit([](const Invocation&) -> std::optional<std::string> { throw std::runtime_error("broken"); });
  bridge.call(call("desktop_info"), replies.deliver(), no_window);

  ASSERT_EQ(replies.got.size(), 4u);
  EXPECT_EQ(replies.got[0].value, "not allowed");
  EXPECT_EQ(replies.got[1].value, "not allowed: alert_dismiss");
  EXPECT_EQ(replies.got[2].value, "not allowed: plugin:window|set_content_protected");
  EXPECT_EQ(replies.got[3].value, "unavailable");
  for (const auto& r : replies.got) EXPECT_FALSE(r.ok);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(protect_calls, 0);
}

TEST(Bridge, SetContentProtectedIsTheShellsOwnCommand) {
  FakeShell shell;
  WindowSpec spec;
  spec.label = "main";
  spec.url = "/index.html";
  shell.run_sync([&] { shell.create_window(spec); });
  int handled = 0;
  shell.on_command([&](Invocation, Responder r) {
    ++handled;
    r(Reply::success(nullptr));
  });
  // Ties the content protection command to the calling window "main", whatever label its arguments
  // name.
  shell.on_admit([](const Invocation& inv) -> std::optional<std::string> {
    if (inv.command == kSetContentProtected && inv.window != "main") return "not allowed";
    return std::nullopt;
  });
  const std::string cmd(kSetContentProtected);

  auto on = shell.invoke(call(cmd, {{"label", "main"}, {"value", true}}));
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.value, nullptr);
  EXPECT_TRUE(shell.window_state("main")->content_protected);
  // Turning protection off again gives the table below a known start: if any bad call switched it
  // on, the check after the loop would show it.
  EXPECT_TRUE(shell.invoke(call(cmd, {{"label", "main"}, {"value", false}})).ok);
  EXPECT_FALSE(shell.window_state("main")->content_protected);

  struct Bad {
    nlohmann::json args;
    const char* error;
  };
  // Types are checked without conversion, so 1 and "true" don't count as booleans. "window not
  // found" is the answer when the arguments are well formed but the label names no window.
  const Bad bad[] = {
      {nullptr, "invalid arguments"},
      {{{"label", "main"}}, "invalid arguments"},
      {{{"value", true}}, "invalid arguments"},
      {{{"label", "main"}, {"value", 1}}, "invalid arguments"},
      {{{"label", "main"}, {"value", "true"}}, "invalid arguments"},
      {{{"label", 5}, {"value", true}}, "invalid arguments"},
      {{{"label", "toast"}, {"value", true}}, "window not found"},
  };
  for (const auto& b : bad) {
    auto r = shell.invoke(call(cmd, b.args));
    EXPECT_FALSE(r.ok) << b.args.dump();
    EXPECT_EQ(r.value, b.error) << b.args.dump();
  }
  EXPECT_FALSE(shell.window_state("main")->content_protected);
  auto refused = shell.invoke(call(cmd, {{"label", "main"}, {"value", true}}, "alert"));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(shell.window_state("main")->content_protected);
  // Neither the good, the bad nor the refused calls reached the handler, so the command isn't
  // passed on when it fails.
  EXPECT_EQ(handled, 0);
  // Every other command goes to the handler.
  EXPECT_TRUE(shell.invoke(call("quick_end")).ok);
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace corvane::shell
