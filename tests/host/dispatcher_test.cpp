#include "host/dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/capabilities.h"
#include "shell/fake/fake_shell.h"

namespace corvane::dispatcher {
namespace {

using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

shell::Invocation call(std::string command, json::Value arguments = json::Value::object(), std::string window = "main") {
  return {std::move(window), "corvane://localhost/index.html", std::move(command), std::move(arguments)};
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Collects the answers given through responders, to count them.
class Answers {
 public:
  shell::Responder responder(int id) {
    return [this, id](Reply r) {
      std::lock_guard lock(mutex_);
      replies_.emplace(id, std::move(r));
      ++count_[id];
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `n` answers arrived in all.
  bool wait_total(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return replies_.size() >= n; });
  }
  int count(int id) {
    std::lock_guard lock(mutex_);
    return count_[id];
  }
  Reply reply(int id) {
    std::lock_guard lock(mutex_);
    return replies_.find(id)->second;
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<int, Reply> replies_;
  std::map<int, int> count_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { shell_.on_command(table_.handler(app_)); }

  Reply invoke(shell::Invocation c) { return shell_.invoke(std::move(c)); }

  shell::FakeShell shell_;
  runtime::Runtime runtime_{2};
  App app_{shell_, runtime_};
  Table table_;
};

// --- Names and modes --------------------------------------------------------------------------------

TEST(CommandNames, AreTheSeventyFiveWithTheirModes) {
  const std::set<std::string_view> sync = {
      "cli_reply", "cli_info", "ssh_agent_load", "ssh_agent_status", "ssh_agent_reply", "ssh_agent_forget",
      "quick_end", "quick_hide", "auto_type_present", "shield_panic", "alert_dismiss", "alert_open_main",
      "desktop_settings_get", "desktop_settings_set", "desktop_settings_patch", "desktop_org_baseline_set",
      "desktop_policy", "clipboard_clear", "shield_take_clipboard", "shield_clear_clipboard", "shield_status",
      "shield_check_link", "shield_classify", "browser_link_send", "browser_site_blocks", "sign_in_listen",
      "signin_fill", "signin_save", "remote_attention", "remote_set_unattended"};
  const std::set<std::string_view> task = {
      "cli_install_path", "ssh_key_generate", "ssh_key_inspect", "sprawl_extract", "sprawl_read_export",
      "sprawl_trash", "scan_start", "scan_status", "scan_report", "scan_cancel", "clipboard_copy", "guard_alert",
      "secure_get", "secure_set", "secure_remove", "download_quarantine", "reveal_path", "remote_screens",
      "remote_readiness", "remote_begin", "remote_update", "remote_end", "remote_bar_action"};
  const std::set<std::string_view> blocking = {
      "sprawl_scan", "presentation_check", "wifi_status", "sticky_scan", "endpoint_extensions", "network_snapshot",
      "endpoint_inventory", "endpoint_posture", "desktop_info", "update_check", "lock_screen", "biometric_enrolled",
      "biometric_enroll", "biometric_unlock", "biometric_remove", "endpoint_browsers", "browser_close_site",
      "downloads_recent", "auto_type_info", "auto_type_perform", "remote_input", "remote_clipboard_poll"};
  ASSERT_EQ(sync.size(), 30u);
  ASSERT_EQ(task.size(), 23u);
  ASSERT_EQ(blocking.size(), 22u);

  ASSERT_EQ(app_commands().size(), 75u);
  std::set<std::string_view> seen;
  for (const CommandSpec& s : app_commands()) {
    EXPECT_TRUE(seen.insert(s.name).second) << s.name;
    const Mode expected = sync.count(s.name) ? Mode::Sync : task.count(s.name) ? Mode::Task : Mode::Blocking;
    EXPECT_TRUE(sync.count(s.name) + task.count(s.name) + blocking.count(s.name) == 1) << s.name;
    EXPECT_EQ(s.mode, expected) << s.name;
    EXPECT_EQ(s.failure, s.name == "lock_screen" ? "unsupported" : "unavailable") << s.name;
  }
  // The same names as the capability map's application commands.
  const auto& mapped = capabilities::app_commands();
  EXPECT_EQ(seen, std::set<std::string_view>(mapped.begin(), mapped.end()));
  EXPECT_FALSE(spec("CLI_INFO"));
  EXPECT_FALSE(spec("cli_info "));
  EXPECT_FALSE(spec("plugin:window|set_content_protected"));
}

TEST_F(DispatcherTest, UnrecognisedNamesAreLeftToTheShell) {
  std::atomic<int> runs{0};
  table_.add("cli_info", Mode::Sync, args(), [&](const Call&) { ++runs; });
  for (const char* name : {"CLI_INFO", "cli_info ", "cli_inf", " cli_info", "", "quick_end"}) {
    Reply r = invoke(call(name));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, "command " + std::string(name) + " not found");
  }
  // Directly: the call and its responder stay untouched.
  bool answered = false;
  shell::Invocation c = call("CLI_INFO", parse(R"({"x":1})"));
  shell::Responder respond = [&](Reply) { answered = true; };
  EXPECT_FALSE(table_.dispatch(app_, std::move(c), std::move(respond)));
  EXPECT_EQ(c.command, "CLI_INFO");
  EXPECT_EQ(c.args, parse(R"({"x":1})"));
  ASSERT_TRUE(respond);
  EXPECT_FALSE(answered);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(invoke(call("cli_info")).ok);
  EXPECT_EQ(runs, 1);
}

// --- The argument reader ------------------------------------------------------------------------------

TEST_F(DispatcherTest, ReaderRefusesIllTypedArgumentsWithoutRunningTheCommand) {
  std::atomic<int> runs{0};
  std::uint64_t got_minutes = 0;
  table_.add("ssh_agent_reply", Mode::Sync, args(text("id"), boolean("allow"), u64("rememberMinutes")),
             [&](const Call&, std::string id, bool allow, std::uint64_t minutes) {
               ++runs;
               got_minutes = minutes;
               EXPECT_EQ(id, "x");
               EXPECT_TRUE(allow);
             });
  struct Case {
    const char* args;
    const char* refused_key;  // null: accepted
  } cases[] = {
      {R"({"id":"x","allow":true,"rememberMinutes":-1})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":1.5})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":1.0})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":1e1})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":"5"})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":null})", "rememberMinutes"},
      {R"({"id":"x","allow":true,"rememberMinutes":18446744073709551616})", "rememberMinutes"},
      {R"({"id":"x","allow":true})", "rememberMinutes"},
      {R"({"id":"x","allow":"yes","rememberMinutes":5})", "allow"},
      {R"({"id":"x","allow":1,"rememberMinutes":5})", "allow"},
      {R"({"id":null,"allow":true,"rememberMinutes":5})", "id"},
      {R"({"id":5,"allow":true,"rememberMinutes":5})", "id"},
      {R"({"allow":true,"rememberMinutes":5})", "id"},
      {R"({"allow":"yes"})", "id"},  // the first failing parameter answers; later ones are not read
      {R"(["x",true,5])", "id"},
      {R"("x")", "id"},
      {"null", "id"},
      {R"({"id":"x","allow":true,"rememberMinutes":5})", nullptr},
      {R"({"id":"x","allow":true,"rememberMinutes":0,"extra":[1],"window":"toast"})", nullptr},
      {R"({"id":"x","allow":true,"rememberMinutes":18446744073709551615})", nullptr},
  };
  for (const auto& c : cases) {
    const int before = runs;
    Reply r = invoke(call("ssh_agent_reply", parse(c.args)));
    if (c.refused_key == nullptr) {
      EXPECT_TRUE(r.ok) << c.args << " " << r.value;
      EXPECT_EQ(r.value, nullptr) << c.args;
      EXPECT_EQ(runs, before + 1) << c.args;
    } else {
      EXPECT_FALSE(r.ok) << c.args;
      EXPECT_EQ(runs, before) << "the command ran for " << c.args;
      const std::string message = r.value.get<std::string>();
      EXPECT_NE(message.find("ssh_agent_reply"), std::string::npos) << message;
      EXPECT_NE(message.find("\"" + std::string(c.refused_key) + "\""), std::string::npos) << message;
    }
  }
  EXPECT_EQ(got_minutes, 18446744073709551615u);
}

TEST_F(DispatcherTest, ReaderHandlesOptionalAnyListAndRecordParameters) {
  std::vector<std::string> seen;
  table_.add("shield_clear_clipboard", Mode::Sync, args(optional(text("digest"))),
             [&](const Call&, std::optional<std::string> digest) {
               seen.push_back(digest.value_or("<absent>"));
               return true;
             });
  table_.add("cli_reply", Mode::Sync, args(text("id"), any("answer")),
             [&](const Call&, std::string, json::Value answer) { return answer; });
  table_.add("browser_site_blocks", Mode::Sync,
             args(text_list("blocks"), optional(boolean("active")), optional(text_list("allowOnly"))),
             [&](const Call&, std::vector<std::string> blocks, std::optional<bool> active,
                 std::optional<std::vector<std::string>> allow_only) {
               return json::Value{{"blocks", blocks.size()},
                                  {"active", active ? json::Value(*active) : json::Value()},
                                  {"allowOnly", allow_only ? json::Value(*allow_only) : json::Value()}};
             });
  table_.add("desktop_settings_set", Mode::Sync,
             args(record<bool>("settings", "a settings record",
                               [](const json::Value& v) -> std::optional<bool> {
                                 if (!v.is_object() || !v.contains("x") || !v["x"].is_boolean()) return std::nullopt;
                                 return v["x"].get<bool>();
                               })),
             [&](const Call&, bool x) { return x; });

  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse("{}"))).value, true);
  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse(R"({"digest":null})"))).value, true);
  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse(R"({"digest":"ab12"})"))).value, true);
  EXPECT_FALSE(invoke(call("shield_clear_clipboard", parse(R"({"digest":12})"))).ok);
  EXPECT_FALSE(invoke(call("shield_clear_clipboard", parse(R"([])"))).ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"<absent>", "<absent>", "ab12"}));

  Reply r = invoke(call("cli_reply", parse(R"({"id":"x","answer":null})")));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(invoke(call("cli_reply", parse(R"({"id":"x","answer":{"a":[1]}})"))).value, parse(R"({"a":[1]})"));
  EXPECT_FALSE(invoke(call("cli_reply", parse(R"({"id":"x"})"))).ok);

  EXPECT_EQ(invoke(call("browser_site_blocks", parse(R"({"blocks":["a","b"]})"))).value,
            parse(R"({"blocks":2,"active":null,"allowOnly":null})"));
  EXPECT_EQ(invoke(call("browser_site_blocks", parse(R"({"blocks":[],"active":false,"allowOnly":["x"]})"))).value,
            parse(R"({"blocks":0,"active":false,"allowOnly":["x"]})"));
  for (const char* bad : {R"({"blocks":[],"active":"yes"})", R"({"blocks":["a",1]})", R"({"blocks":"a"})",
                          R"({"blocks":[],"allowOnly":[null]})", R"({})"}) {
    EXPECT_FALSE(invoke(call("browser_site_blocks", parse(bad))).ok) << bad;
  }

  table_.add("sprawl_extract", Mode::Task, args(text("path"), unsigned_size("line"), text("rule")),
             [](const Call&, std::string, std::size_t line, std::string) { return line; });
  EXPECT_EQ(invoke(call("sprawl_extract", parse(R"({"path":"p","line":12,"rule":"r"})"))).value, 12);
  for (const char* bad : {R"({"path":"p","line":-1,"rule":"r"})", R"({"path":"p","line":1.0,"rule":"r"})",
                          R"({"path":"p","line":"5","rule":"r"})", R"({"path":"p","rule":"r"})"}) {
    Reply refusal = invoke(call("sprawl_extract", parse(bad)));
    EXPECT_FALSE(refusal.ok) << bad;
    EXPECT_NE(refusal.value.get<std::string>().find("\"line\""), std::string::npos) << bad;
  }

  EXPECT_EQ(invoke(call("desktop_settings_set", parse(R"({"settings":{"x":true}})"))).value, true);
  Reply refused = invoke(call("desktop_settings_set", parse(R"({"settings":{"x":"true"}})")));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("a settings record"), std::string::npos);
}

TEST(ArgumentMessages, NameCommandAndKeyButNeverRepeatTheValue) {
  auto read = read_args("secure_set", parse(R"({"key":"k","value":["hunter2-secret"]})"),
                        args(text("key"), text("value")));
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  const std::string message = std::get<std::string>(read);
  EXPECT_NE(message.find("secure_set"), std::string::npos);
  EXPECT_NE(message.find("\"value\""), std::string::npos);
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

// --- Execution modes and answers ------------------------------------------------------------------------

TEST_F(DispatcherTest, SyncCommandsRunOnTheUiThreadAndAnswerBeforeTheHandlerReturns) {
  std::atomic<bool> on_ui{false};
  table_.add("quick_end", Mode::Sync, args(), [&](const Call& c) { on_ui = c.app.shell.is_ui_thread(); });
  Answers answers;
  shell_.run_sync([&] {
    EXPECT_TRUE(table_.dispatch(app_, call("quick_end"), answers.responder(1)));
    EXPECT_EQ(answers.count(1), 1);
  });
  EXPECT_TRUE(on_ui);
  EXPECT_EQ(answers.reply(1).value, nullptr);
}

TEST_F(DispatcherTest, TaskAndBlockingCommandsAreTakenOverAtOnceAndRunOffTheUiThread) {
  std::latch release(1);
  std::promise<std::string> task_thread, pool_thread;
  table_.add("secure_get", Mode::Task, args(text("key")), [&](const Call& c, std::string key) {
    release.wait();
    task_thread.set_value(c.app.shell.is_ui_thread() ? "ui" : thread_name());
    return key;
  });
  table_.add("desktop_info", Mode::Blocking, args(), [&](const Call& c) {
    release.wait();
    pool_thread.set_value(c.app.shell.is_ui_thread() ? "ui" : thread_name());
    return json::Value{{"version", "1.18.6"}};
  });
  Answers answers;
  shell_.run_sync([&] {
    EXPECT_TRUE(table_.dispatch(app_, call("secure_get", parse(R"({"key":"k"})")), answers.responder(1)));
    EXPECT_TRUE(table_.dispatch(app_, call("desktop_info"), answers.responder(2)));
  });
  EXPECT_EQ(answers.total(), 0u) << "answered before the work ran";
  release.count_down();
  ASSERT_TRUE(answers.wait_total(2));
  EXPECT_EQ(answers.reply(1).value, "k");
  EXPECT_EQ(answers.reply(2).value, parse(R"({"version":"1.18.6"})"));
  EXPECT_EQ(task_thread.get_future().get().rfind("cv-task-", 0), 0u);
  EXPECT_EQ(pool_thread.get_future().get(), "cv-blocking");
}

TEST_F(DispatcherTest, BlockingCallsRunSideBySideAndAnswerInTheOrderTheyFinish) {
  // The first call cannot finish before the second has been answered.
  std::promise<void> second_answered;
  std::shared_future<void> second = second_answered.get_future().share();
  table_.add("sprawl_scan", Mode::Blocking, args(u64("n")), [&](const Call&, std::uint64_t n) {
    if (n == 1) second.wait();
    return n;
  });
  std::mutex mutex;
  std::vector<std::uint64_t> order;
  Answers answers;
  shell_.run_sync([&] {
    for (int n : {1, 2}) {
      table_.dispatch(app_, call("sprawl_scan", json::Value{{"n", n}}), [&, n, respond = answers.responder(n)](Reply r) {
        {
          std::lock_guard lock(mutex);
          order.push_back(r.value.get<std::uint64_t>());
        }
        respond(std::move(r));
        if (n == 2) second_answered.set_value();
      });
    }
  });
  ASSERT_TRUE(answers.wait_total(2));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredOnceWithItsFailureWord) {
  table_.add("quick_hide", Mode::Sync, args(), [](const Call&) -> Reply { throw std::runtime_error("boom"); });
  table_.add("secure_set", Mode::Task, args(text("key"), text("value")),
             [](const Call&, std::string, std::string) -> Reply { throw std::runtime_error("boom"); });
  table_.add("desktop_info", Mode::Blocking, args(), [](const Call&) -> Reply { throw 42; });
  table_.add("lock_screen", Mode::Blocking, args(), [](const Call&) -> json::Value { throw std::bad_alloc(); });
  table_.add("guard_alert", Mode::Task, args(any("alert")), [](const Call&, json::Value) {
    return Reply::error("invalid");
  });

  Answers answers;
  shell_.run_sync([&] {
    table_.dispatch(app_, call("quick_hide"), answers.responder(1));
    table_.dispatch(app_, call("secure_set", parse(R"({"key":"k","value":"v"})")), answers.responder(2));
    table_.dispatch(app_, call("desktop_info"), answers.responder(3));
    table_.dispatch(app_, call("lock_screen"), answers.responder(4));
    table_.dispatch(app_, call("guard_alert", parse(R"({"alert":1})")), answers.responder(5));
    table_.dispatch(app_, call("secure_set", parse(R"({"key":"k"})")), answers.responder(6));
  });
  ASSERT_TRUE(answers.wait_total(6));
  std::this_thread::sleep_for(20ms);  // room for a wrong second answer to show up
  const std::pair<int, const char*> expected[] = {
      {1, "unavailable"}, {2, "unavailable"}, {3, "unavailable"}, {4, "unsupported"}, {5, "invalid"}};
  for (auto [id, word] : expected) {
    EXPECT_EQ(answers.count(id), 1) << id;
    EXPECT_FALSE(answers.reply(id).ok) << id;
    EXPECT_EQ(answers.reply(id).value, word) << id;
  }
  EXPECT_EQ(answers.count(6), 1);
  EXPECT_NE(answers.reply(6).value.get<std::string>().find("\"value\""), std::string::npos);
  EXPECT_EQ(answers.total(), 6u);
}

TEST_F(DispatcherTest, EveryCallOfAMixedStreamIsAnsweredExactlyOnce) {
  table_.add("quick_end", Mode::Sync, args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 7 == 0) throw std::runtime_error("boom");
    return i;
  });
  table_.add("scan_status", Mode::Task, args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 5 == 0) throw std::runtime_error("boom");
    return i;
  });
  table_.add("wifi_status", Mode::Blocking, args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 3 == 0) throw std::runtime_error("boom");
    return i;
  });
  const char* names[] = {"quick_end", "scan_status", "wifi_status", "CLI_INFO"};
  constexpr int kCalls = 1000;
  Answers answers;
  shell_.run_sync([&] {
    for (int i = 0; i < kCalls; ++i) {
      // Every eleventh call carries a refused argument.
      json::Value arguments = i % 11 == 0 ? json::Value{{"i", -1}} : json::Value{{"i", i}};
      auto respond = answers.responder(i);
      if (!table_.dispatch(app_, call(names[i % 4], std::move(arguments)), std::move(respond))) {
        respond(Reply::error(not_found_message(names[i % 4])));
      }
    }
  });
  ASSERT_TRUE(answers.wait_total(kCalls));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.total(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers.count(i), 1) << i;
    const Reply r = answers.reply(i);
    if (i % 4 == 3 || i % 11 == 0) {
      EXPECT_FALSE(r.ok) << i;
    } else if ((i % 4 == 0 && i % 7 == 0) || (i % 4 == 1 && i % 5 == 0) || (i % 4 == 2 && i % 3 == 0)) {
      EXPECT_EQ(r.value, "unavailable") << i;
    } else {
      EXPECT_EQ(r.value, i) << i;
    }
  }
}

TEST(DispatcherShutdown, ACallDroppedWithTheRuntimeIsStillAnsweredOnce) {
  shell::FakeShell shell;
  Table table;
  std::atomic<int> runs{0};
  table.add("scan_report", Mode::Task, args(), [&](const Call&) { ++runs; });
  table.add("sticky_scan", Mode::Blocking, args(), [&](const Call&) { ++runs; });
  Answers answers;
  {
    runtime::Runtime runtime(1);
    runtime.stop();
    App app{shell, runtime};
    EXPECT_TRUE(table.dispatch(app, call("scan_report"), answers.responder(1)));
    EXPECT_TRUE(table.dispatch(app, call("sticky_scan"), answers.responder(2)));
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(answers.count(1), 1);
  EXPECT_EQ(answers.count(2), 1);
  EXPECT_EQ(answers.reply(1).value, "unavailable");
}

TEST_F(DispatcherTest, BodiesSeeTheCallingWindow) {
  table_.add("signin_fill", Mode::Sync, args(), [](const Call& c) -> Reply {
    if (c.window != "toast") return Reply::error("invalid");
    return Reply::success(nullptr);
  });
  // A member named like the window is an ordinary, unread argument.
  Reply from_alert = invoke(call("signin_fill", parse(R"({"window":"toast"})"), "alert"));
  EXPECT_FALSE(from_alert.ok);
  EXPECT_EQ(from_alert.value, "invalid");
  Reply from_toast = invoke(call("signin_fill", json::Value::object(), "toast"));
  EXPECT_TRUE(from_toast.ok);
}

// The whole road of a page call through the shell's bridge: the capability map admits or refuses,
// the shell performs its own window command, the table runs the application's commands.
TEST_F(DispatcherTest, ThroughTheShellTheMapDecidesBeforeTheTableRuns) {
  shell_.on_admit([](const shell::Invocation& c) { return capabilities::admit(c); });
  std::atomic<int> runs{0};
  table_.add("desktop_settings_get", Mode::Sync, args(), [&](const Call&) {
    ++runs;
    return json::Value{{"clipboardSeconds", 30}};
  });
  table_.add("alert_dismiss", Mode::Sync, args(), [&](const Call&) { ++runs; });
  table_.add("signin_fill", Mode::Sync, args(), [&](const Call& c) -> Reply {
    ++runs;
    return c.window == "toast" ? Reply::success(nullptr) : Reply::error("invalid");
  });
  shell::WindowSpec main;
  main.label = "main";
  shell_.run_sync([&] { shell_.create_window(main); });
  const std::string protect(capabilities::kSetContentProtected);

  // Refused by the map: nothing runs.
  EXPECT_FALSE(invoke(call("desktop_settings_get", json::Value::object(), "alert")).ok);
  EXPECT_FALSE(invoke(call("alert_dismiss", json::Value::object(), "main")).ok);
  shell::Invocation foreign = call("desktop_settings_get");
  foreign.url = "http://localhost/index.html";
  EXPECT_FALSE(invoke(foreign).ok);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(invoke(call(protect, parse(R"({"label":"main","value":true})"), "toast")).ok);
  EXPECT_FALSE(shell_.window_state("main")->content_protected);

  // Admitted.
  EXPECT_EQ(invoke(call("desktop_settings_get")).value, parse(R"({"clipboardSeconds":30})"));
  EXPECT_TRUE(invoke(call("alert_dismiss", json::Value::object(), "toast")).ok);
  Reply fill = invoke(call("signin_fill", json::Value::object(), "alert"));  // admitted, refused by the command
  EXPECT_EQ(fill.value, "invalid");
  EXPECT_EQ(runs, 3);
  Reply on = invoke(call(protect, parse(R"({"label":"main","value":true})")));
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.value, nullptr);
  EXPECT_TRUE(shell_.window_state("main")->content_protected);

  // Admitted by the map, but its row is not in this table: the shell's not-found message.
  EXPECT_EQ(invoke(call("quick_end")).value, "command quick_end not found");
}

TEST(TableRegistration, RefusesUnknownNamesWrongModesAndDuplicates) {
  EXPECT_DEATH(
      {
        Table t;
        t.add("no_such_command", Mode::Sync, args(), [](const Call&) {});
      },
      "unknown command no_such_command");
  EXPECT_DEATH(
      {
        Table t;
        t.add("lock_screen", Mode::Task, args(), [](const Call&) {});
      },
      "wrong execution mode for lock_screen");
  EXPECT_DEATH(
      {
        Table t;
        t.add("quick_end", Mode::Sync, args(), [](const Call&) {});
        t.add("quick_end", Mode::Sync, args(), [](const Call&) {});
      },
      "registered twice: quick_end");
}

}  // namespace
}  // namespace corvane::dispatcher
