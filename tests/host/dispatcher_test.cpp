/*
 * Exercises the command table that carries a page's call to a typed function: looking up the name,
 * reading the arguments, running the body in its row's mode and delivering one answer. A test
 * takes a row of the real program, swaps in a body of its own and adds it to a table. Calls then
 * go either through the fake shell, which hands back the reply, or straight into dispatch with a
 * responder that counts its answers. The later tests cover a stopped runtime, the capability check
 * in front of the table and duplicate names.
 */
#include "host/dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "app/commands.h"
#include "host/capabilities.h"
#include "shell/fake/fake_shell.h"

namespace corvane::dispatcher {
namespace {

using namespace std::chrono_literals;

// A malformed literal is reported but does not stop the test, which goes on with a JSON null. The
// check asks whether parsing gave a value at all, so the valid text "null" passes it.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

// The defaults describe a call from the application's own page in the main window. Tests of
// admission change the window or the URL and keep the rest.
shell::Invocation call(std::string command, json::Value arguments = json::Value::object(), std::string window = "main") {
  return {std::move(window), "corvane://localhost/index.html", std::move(command), std::move(arguments)};
}

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name
  // whole.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The tests run the program's rows with bodies of their own: each call still gets its row's mode,
// failure word and windows.
std::span<const Command> program() { return commands::rows(); }

// Hands out a reference into the program's own rows, so callers that change a row must copy it
// first.
const Command& program_row(std::string_view name) {
  for (const Command& r : program()) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "the program has no row " << name;
  // ADD_FAILURE lets the test run on, so the returned reference needs something that outlives the
  // call; hence the static row.
  static const Command none = command("no_such_row", Mode::Sync);
  return none;
}

template <class... T, class F>
Command row(std::string_view name, std::tuple<Param<T>...> params, F function) {
  // Works on a copy: only the body is replaced, and the program's own row stays as it was for
  // other tests.
  Command out = program_row(name);
  out.body = body(std::move(params), std::move(function));
  return out;
}

// Names of as many of the program's rows of one mode that fail with "unavailable" as a test needs.
std::vector<std::string> rows_of(Mode mode, std::size_t count) {
  std::vector<std::string> out;
  for (const Command& r : program()) {
    // Filtering on the shared failure word lets callers compare with "unavailable" without knowing
    // which rows they were given.
    if (r.mode == mode && r.failure == "unavailable" && out.size() < count) out.emplace_back(r.name);
  }
  EXPECT_EQ(out.size(), count) << "the program has too few rows of that mode";
  // After a shortage the list is padded with empty names, so callers may still index up to count -
  // 1 once the failure is recorded.
  out.resize(count);
  return out;
}

// A row of the program that names its own failure word.
const Command& row_with_own_failure() {
  for (const Command& r : program()) {
    if (r.failure != "unavailable") return r;
  }
  ADD_FAILURE() << "no row names its own failure word";
  // Keeps the returned reference valid after the failure was recorded; the program must have at
  // least one row.
  return program().front();
}

// Collects the answers given through responders, to count them.
class Answers {
 public:
  // The responder holds a pointer to this object, so the object must outlive every call that may
  // still answer.
  shell::Responder responder(int id) {
    return [this, id](Reply r) {
      std::lock_guard lock(mutex_);
      // A multimap keeps a second answer to the same id beside the first, so duplicates show up in
      // total() as well as in count().
      replies_.emplace(id, std::move(r));
      ++count_[id];
      // Notified with the mutex still held: a waiter needs that mutex to return, so it cannot
      // leave and destroy this object while the notification is under way.
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `n` answers arrived in all.
  bool wait_total(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so answers that came earlier are not missed. False
    // means that fewer than n had arrived after 30 seconds. Two answers to one id count as two.
    return changed_.wait_for(lock, 30s, [&] { return replies_.size() >= n; });
  }
  int count(int id) {
    std::lock_guard lock(mutex_);
    // Indexing creates a zero entry for an id without an answer, so such an id gives 0.
    return count_[id];
  }
  Reply reply(int id) {
    std::lock_guard lock(mutex_);
    // Valid only for an id that has been answered, because the lookup result is used without a
    // check. The reply is copied out under the lock.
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
  // Installed before a test adds its rows; rows added later are still found by calls through the
  // shell.
  DispatcherTest() { shell_.on_command(table_.handler(app_)); }

  Reply invoke(shell::Invocation c) { return shell_.invoke(std::move(c)); }

  shell::FakeShell shell_;
  runtime::Runtime runtime_{2};
  // Built from the shell and the runtime, so it has to be declared after both of them.
  App app_{shell_, runtime_};
  Table table_;
};

// --- Names --------------------------------------------------------------------------------------------

TEST_F(DispatcherTest, UnrecognisedNamesAreLeftToTheShell) {
  std::atomic<int> runs{0};
  table_.add(row("cli_info", args(), [&](const Call&) { ++runs; }));
  // A row without a body, as for a command whose work the program does not have yet.
  Command planned = program_row("quick_hide");
  planned.body = nullptr;
  table_.add(planned);
  // Names must match exactly: other letter case, an extra space or a missing letter is enough to
  // miss. "quick_end" has no row in this table, and "quick_hide" has one without a body; both get
  // the same answer as an unknown name.
  for (const char* name : {"CLI_INFO", "cli_info ", "cli_inf", " cli_info", "", "quick_end", "quick_hide"}) {
    Reply r = invoke(call(name));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, "command " + std::string(name) + " not found");
  }
  // Directly: the call and its responder stay untouched.
  bool answered = false;
  shell::Invocation c = call("CLI_INFO", parse(R"({"x":1})"));
  shell::Responder respond = [&](Reply) { answered = true; };
  // std::move is only a cast here. When dispatch returns false it must not have moved from either
  // argument, because the caller still needs the responder to give the not-found answer.
  EXPECT_FALSE(table_.dispatch(app_, std::move(c), std::move(respond)));
  EXPECT_EQ(c.command, "CLI_INFO");
  EXPECT_EQ(c.args, parse(R"({"x":1})"));
  // Stops the test if the responder was consumed, since the next dispatch uses the same one again.
  ASSERT_TRUE(respond);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(table_.dispatch(app_, call("quick_hide"), std::move(respond)));
  ASSERT_TRUE(respond);
  EXPECT_FALSE(answered);
  EXPECT_EQ(runs, 0);
  // The counter-check: the exact name reaches the body, so the zero above was not caused by a row
  // that could never run.
  EXPECT_TRUE(invoke(call("cli_info")).ok);
  EXPECT_EQ(runs, 1);
}

// --- The argument reader ------------------------------------------------------------------------------

TEST_F(DispatcherTest, ReaderRefusesIllTypedArgumentsWithoutRunningTheCommand) {
  std::atomic<int> runs{0};
  std::uint64_t got_minutes = 0;
  // Parameters are read in the order listed here, which is also the order of the function's
  // parameters after the Call.
  table_.add(row("ssh_agent_reply", args(text("id"), boolean("allow"), u64("rememberMinutes")),
                 [&](const Call&, std::string id, bool allow, std::uint64_t minutes) {
                   ++runs;
                   got_minutes = minutes;
                   EXPECT_EQ(id, "x");
                   EXPECT_TRUE(allow);
                 }));
  // The refused numbers show that the value must be written as an integer: 1.0 and 1e1 are refused
  // although they are whole. The upper bound is that of 64 unsigned bits, so 18446744073709551615
  // is accepted and the next number is refused. Unknown members are ignored.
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
    // The counter grows over the whole table of cases, so each case is judged by the difference it
    // makes.
    const int before = runs;
    Reply r = invoke(call("ssh_agent_reply", parse(c.args)));
    if (c.refused_key == nullptr) {
      EXPECT_TRUE(r.ok) << c.args << " " << r.value;
      // A body that returns nothing is answered with a JSON null.
      EXPECT_EQ(r.value, nullptr) << c.args;
      EXPECT_EQ(runs, before + 1) << c.args;
    } else {
      EXPECT_FALSE(r.ok) << c.args;
      EXPECT_EQ(runs, before) << "the command ran for " << c.args;
      const std::string message = r.value.get<std::string>();
      EXPECT_NE(message.find("ssh_agent_reply"), std::string::npos) << message;
      // The key is searched with its quotes, so a short key such as id cannot be found by chance
      // inside another word.
      EXPECT_NE(message.find("\"" + std::string(c.refused_key) + "\""), std::string::npos) << message;
    }
  }
  // The last accepted case carries the largest value, which shows that it reached the body without
  // being cut or rounded.
  EXPECT_EQ(got_minutes, 18446744073709551615u);
}

TEST_F(DispatcherTest, ReaderHandlesOptionalAnyListAndRecordParameters) {
  std::vector<std::string> seen;
  // An optional parameter treats a missing member and a null alike, as no value. A value of the
  // wrong type is still refused, not taken as absent.
  table_.add(row("shield_clear_clipboard", args(optional(text("digest"))),
                 [&](const Call&, std::optional<std::string> digest) {
                   seen.push_back(digest.value_or("<absent>"));
                   return true;
                 }));
  // With any, null is a value like others and is handed to the body; only a missing member is
  // refused.
  table_.add(row("cli_reply", args(text("id"), any("answer")),
                 [&](const Call&, std::string, json::Value answer) { return answer; }));
  table_.add(row("browser_site_blocks",
                 args(text_list("blocks"), optional(boolean("active")), optional(text_list("allowOnly"))),
                 [&](const Call&, std::vector<std::string> blocks, std::optional<bool> active,
                     std::optional<std::vector<std::string>> allow_only) {
                   // Echoes what the body received, with null for an absent option, so the checks
                   // below can tell "active" left out from "active" set to false.
                   return json::Value{{"blocks", blocks.size()},
                                      {"active", active ? json::Value(*active) : json::Value()},
                                      {"allowOnly", allow_only ? json::Value(*allow_only) : json::Value()}};
                 }));
  table_.add(row("desktop_settings_set",
                 args(record<bool>("settings", "a settings record",
                                   [](const json::Value& v) -> std::optional<bool> {
                                     // The order matters: shape, then presence, then type, so the
                                     // member is looked up only in an object that has it. An empty
                                     // result makes the reader refuse the argument.
                                     if (!v.is_object() || !v.contains("x") || !v["x"].is_boolean())
                                       return std::nullopt;
                                     return v["x"].get<bool>();
                                   })),
                 [&](const Call&, bool x) { return x; }));

  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse("{}"))).value, true);
  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse(R"({"digest":null})"))).value, true);
  EXPECT_EQ(invoke(call("shield_clear_clipboard", parse(R"({"digest":"ab12"})"))).value, true);
  EXPECT_FALSE(invoke(call("shield_clear_clipboard", parse(R"({"digest":12})"))).ok);
  // A list is refused although the only parameter is optional: the arguments as a whole have to be
  // an object.
  EXPECT_FALSE(invoke(call("shield_clear_clipboard", parse(R"([])"))).ok);
  // Five calls leave three entries, because the two refused ones never reached the body.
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
  // In turn: an optional of the wrong type, a list with one element that is not text, text in
  // place of a list, a null inside an optional list, and a missing required list.
  for (const char* bad : {R"({"blocks":[],"active":"yes"})", R"({"blocks":["a",1]})", R"({"blocks":"a"})",
                          R"({"blocks":[],"allowOnly":[null]})", R"({})"}) {
    EXPECT_FALSE(invoke(call("browser_site_blocks", parse(bad))).ok) << bad;
  }

  // The size reader follows the same integer rule as u64: -1, 1.0 and "5" are refused.
  table_.add(row("sprawl_extract", args(text("path"), unsigned_size("line"), text("rule")),
                 [](const Call&, std::string, std::size_t line, std::string) { return line; }));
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
  // The description given to record() appears in the refusal, so the message says what was
  // expected.
  EXPECT_NE(refused.value.get<std::string>().find("a settings record"), std::string::npos);
}

TEST(ArgumentMessages, NameCommandAndKeyButNeverRepeatTheValue) {
  // The result is a variant whose string alternative is the refusal message. A list stands where
  // text is expected, so the second parameter is the one that fails.
  auto read = read_args("secure_set", parse(R"({"key":"k","value":["hunter2-secret"]})"),
                        args(text("key"), text("value")));
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  const std::string message = std::get<std::string>(read);
  EXPECT_NE(message.find("secure_set"), std::string::npos);
  EXPECT_NE(message.find("\"value\""), std::string::npos);
  // Searching for only the start of the value also catches a message that quotes a shortened form
  // of it.
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

// --- Execution modes and answers ------------------------------------------------------------------------

TEST_F(DispatcherTest, SyncCommandsRunOnTheUiThreadAndAnswerBeforeTheHandlerReturns) {
  const std::string sync = rows_of(Mode::Sync, 1)[0];
  std::atomic<bool> on_ui{false};
  table_.add(row(sync, args(), [&](const Call& c) { on_ui = c.app.shell.is_ui_thread(); }));
  Answers answers;
  // The block runs on the UI thread and the count is read inside it, directly after dispatch. An
  // answer merely queued for that thread would still count as 0 here.
  shell_.run_sync([&] {
    EXPECT_TRUE(table_.dispatch(app_, call(sync), answers.responder(1)));
    EXPECT_EQ(answers.count(1), 1);
  });
  EXPECT_TRUE(on_ui);
  EXPECT_EQ(answers.reply(1).value, nullptr);
}

TEST_F(DispatcherTest, TaskAndBlockingCommandsAreTakenOverAtOnceAndRunOffTheUiThread) {
  const std::string task = rows_of(Mode::Task, 1)[0];
  const std::string blocking = rows_of(Mode::Blocking, 1)[0];
  // Holds both bodies until the checks on dispatch are done. If dispatch ran a body itself or
  // waited for it, it would never get past this latch.
  std::latch release(1);
  std::promise<std::string> task_thread, pool_thread;
  table_.add(row(task, args(text("key")), [&](const Call& c, std::string key) {
    release.wait();
    task_thread.set_value(c.app.shell.is_ui_thread() ? "ui" : thread_name());
    return key;
  }));
  table_.add(row(blocking, args(), [&](const Call& c) {
    release.wait();
    pool_thread.set_value(c.app.shell.is_ui_thread() ? "ui" : thread_name());
    return json::Value{{"version", "1.18.6"}};
  }));
  Answers answers;
  shell_.run_sync([&] {
    EXPECT_TRUE(table_.dispatch(app_, call(task, parse(R"({"key":"k"})")), answers.responder(1)));
    EXPECT_TRUE(table_.dispatch(app_, call(blocking), answers.responder(2)));
  });
  // run_sync has returned while both bodies are still held, so a nonzero total would mean an
  // answer given ahead of the work.
  EXPECT_EQ(answers.total(), 0u) << "answered before the work ran";
  release.count_down();
  ASSERT_TRUE(answers.wait_total(2));
  EXPECT_EQ(answers.reply(1).value, "k");
  EXPECT_EQ(answers.reply(2).value, parse(R"({"version":"1.18.6"})"));
  // rfind with position 0 is a prefix test: the task thread's name only has to begin with this
  // text, while the pool thread's name below is compared whole.
  EXPECT_EQ(task_thread.get_future().get().rfind("cv-task-", 0), 0u);
  EXPECT_EQ(pool_thread.get_future().get(), "cv-blocking");
}

TEST_F(DispatcherTest, BlockingCallsRunSideBySideAndAnswerInTheOrderTheyFinish) {
  const std::string blocking = rows_of(Mode::Blocking, 1)[0];
  // The first call cannot finish before the second has been answered.
  std::promise<void> second_answered;
  std::shared_future<void> second = second_answered.get_future().share();
  table_.add(row(blocking, args(u64("n")), [&](const Call&, std::uint64_t n) {
    // Call 1 waits for the answer to call 2. If blocking calls ran one after the other, call 2
    // would never start and the test would hang.
    if (n == 1) second.wait();
    return n;
  }));
  std::mutex mutex;
  std::vector<std::uint64_t> order;
  Answers answers;
  shell_.run_sync([&] {
    for (int n : {1, 2}) {
      table_.dispatch(app_, call(blocking, json::Value{{"n", n}}), [&, n, respond = answers.responder(n)](Reply r) {
        {
          std::lock_guard lock(mutex);
          order.push_back(r.value.get<std::uint64_t>());
        }
        // The order is noted first, then the answer is passed on, and only then is call 1
        // released, so the entry for call 2 is surely in the list before call 1 can finish.
        respond(std::move(r));
        if (n == 2) second_answered.set_value();
      });
    }
  });
  ASSERT_TRUE(answers.wait_total(2));
  // Read without the lock: each entry was written before its answer was counted, and wait_total
  // has seen both answers.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredOnceWithItsFailureWord) {
  const std::string sync = rows_of(Mode::Sync, 1)[0];
  const std::vector<std::string> task = rows_of(Mode::Task, 2);
  const std::string blocking = rows_of(Mode::Blocking, 1)[0];
  // Its failure word differs from "unavailable", so it cannot be one of the rows picked above, and
  // the table refuses two rows of one name.
  const Command& own = row_with_own_failure();
  ASSERT_NE(own.failure, "unavailable");
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  table_.add(row(sync, args(), [](const Call&) -> Reply { throw std::runtime_error("boom"); }));
  table_.add(row(task[0], args(text("key"), text("value")),
                 [](const Call&, std::string, std::string) -> Reply { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so this case fails if only that type is caught.
  table_.add(row(blocking, args(), [](const Call&) -> Reply { throw 42; }));
  table_.add(row(own.name, args(), [](const Call&) -> json::Value { throw std::bad_alloc(); }));
  // An error that the body returns keeps its own word; the row's failure word is for bodies that
  // throw.
  table_.add(row(task[1], args(any("alert")), [](const Call&, json::Value) { return Reply::error("invalid"); }));

  Answers answers;
  shell_.run_sync([&] {
    table_.dispatch(app_, call(sync), answers.responder(1));
    table_.dispatch(app_, call(task[0], parse(R"({"key":"k","value":"v"})")), answers.responder(2));
    table_.dispatch(app_, call(blocking), answers.responder(3));
    table_.dispatch(app_, call(std::string(own.name)), answers.responder(4));
    table_.dispatch(app_, call(task[1], parse(R"({"alert":1})")), answers.responder(5));
    // Same row as call 2 but without "value": the reader refuses it, so the answer names the key
    // and the throwing body is not reached.
    table_.dispatch(app_, call(task[0], parse(R"({"key":"k"})")), answers.responder(6));
  });
  ASSERT_TRUE(answers.wait_total(6));
  std::this_thread::sleep_for(20ms);  // room for a wrong second answer to show up
  const std::pair<int, std::string_view> expected[] = {
      {1, "unavailable"}, {2, "unavailable"}, {3, "unavailable"}, {4, own.failure}, {5, "invalid"}};
  for (auto [id, word] : expected) {
    EXPECT_EQ(answers.count(id), 1) << id;
    EXPECT_FALSE(answers.reply(id).ok) << id;
    // The value is exactly the failure word, so the exception's text "boom" does not reach the
    // caller.
    EXPECT_EQ(answers.reply(id).value, word) << id;
  }
  EXPECT_EQ(answers.count(6), 1);
  EXPECT_NE(answers.reply(6).value.get<std::string>().find("\"value\""), std::string::npos);
  EXPECT_EQ(answers.total(), 6u);
}

TEST_F(DispatcherTest, EveryCallOfAMixedStreamIsAnsweredExactlyOnce) {
  // Indexed by i % 4: 0 is Sync, 1 is Task, 2 is Blocking, and 3 is a name the table does not
  // have.
  const std::string names[] = {rows_of(Mode::Sync, 1)[0], rows_of(Mode::Task, 1)[0], rows_of(Mode::Blocking, 1)[0],
                               "CLI_INFO"};
  table_.add(row(names[0], args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 7 == 0) throw std::runtime_error("boom");
    return i;
  }));
  table_.add(row(names[1], args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 5 == 0) throw std::runtime_error("boom");
    return i;
  }));
  table_.add(row(names[2], args(u64("i")), [](const Call&, std::uint64_t i) -> json::Value {
    if (i % 3 == 0) throw std::runtime_error("boom");
    return i;
  }));
  constexpr int kCalls = 1000;
  Answers answers;
  shell_.run_sync([&] {
    for (int i = 0; i < kCalls; ++i) {
      // Every eleventh call carries a refused argument.
      json::Value arguments = i % 11 == 0 ? json::Value{{"i", -1}} : json::Value{{"i", i}};
      // Kept in a variable because dispatch leaves it usable when it returns false, and the
      // not-found answer is then given through it, exactly once.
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
    // An assertion rather than an expectation, because reply() below may only be asked for an id
    // that has been answered.
    ASSERT_EQ(answers.count(i), 1) << i;
    const Reply r = answers.reply(i);
    // Tested first, since an unknown name or a refused argument ends the call before its body can
    // throw. Call 0 is divisible by 7 too but gets the reader's message; call 28 is Sync, passes
    // the reader and throws, so it gives "unavailable"; call 8 returns 8.
    if (i % 4 == 3 || i % 11 == 0) {
      EXPECT_FALSE(r.ok) << i;
    } else if ((i % 4 == 0 && i % 7 == 0) || (i % 4 == 1 && i % 5 == 0) || (i % 4 == 2 && i % 3 == 0)) {
      EXPECT_EQ(r.value, "unavailable") << i;
    } else {
      EXPECT_EQ(r.value, i) << i;
    }
  }
}

TEST(DispatcherShutdown, ACallDroppedWithTheRuntimeIsStillAnsweredOnceWithItsFailureWord) {
  const std::string task = rows_of(Mode::Task, 1)[0];
  const std::string blocking = rows_of(Mode::Blocking, 1)[0];
  const Command& own = row_with_own_failure();
  ASSERT_NE(own.mode, Mode::Sync) << "a Sync call cannot be dropped with the runtime";
  // Built by hand instead of with the fixture, so that the runtime can end before the shell, the
  // table and the answers it may still use.
  shell::FakeShell shell;
  Table table;
  std::atomic<int> runs{0};
  table.add(row(task, args(), [&](const Call&) { ++runs; }));
  table.add(row(blocking, args(), [&](const Call&) { ++runs; }));
  table.add(row(own.name, args(), [&](const Call&) { ++runs; }));
  Answers answers;
  {
    runtime::Runtime runtime(1);
    // Stopped before the first dispatch, so none of the three bodies gets to run. Dispatch still
    // returns true, because the names are known and the calls taken over.
    runtime.stop();
    App app{shell, runtime};
    EXPECT_TRUE(table.dispatch(app, call(task), answers.responder(1)));
    EXPECT_TRUE(table.dispatch(app, call(blocking), answers.responder(2)));
    EXPECT_TRUE(table.dispatch(app, call(std::string(own.name)), answers.responder(3)));
  }
  EXPECT_EQ(runs, 0);
  // No waiting here: once the runtime's block has ended, the answers have to be in already.
  EXPECT_EQ(answers.count(1), 1);
  EXPECT_EQ(answers.count(2), 1);
  EXPECT_EQ(answers.count(3), 1);
  EXPECT_EQ(answers.reply(1).value, "unavailable");
  EXPECT_EQ(answers.reply(2).value, "unavailable");
  EXPECT_EQ(answers.reply(3).value, own.failure);
}

TEST_F(DispatcherTest, BodiesSeeTheCallingWindow) {
  table_.add(row("signin_fill", args(), [](const Call& c) -> Reply {
    if (c.window != "toast") return Reply::error("invalid");
    return Reply::success(nullptr);
  }));
  // A member named like the window is an ordinary, unread argument.
  Reply from_alert = invoke(call("signin_fill", parse(R"({"window":"toast"})"), "alert"));
  // The window comes from the invocation, so a page cannot pass for another window by naming it in
  // its arguments.
  EXPECT_FALSE(from_alert.ok);
  EXPECT_EQ(from_alert.value, "invalid");
  Reply from_toast = invoke(call("signin_fill", json::Value::object(), "toast"));
  EXPECT_TRUE(from_toast.ok);
}

// The whole road of a page call through the shell's bridge: the capability map admits or refuses,
// the shell performs its own window command, the table runs the application's commands.
TEST_F(DispatcherTest, ThroughTheShellTheMapDecidesBeforeTheTableRuns) {
  // Derived from the program's rows, not from this test's table, so a call can be admitted
  // although the table has no row for it.
  const capabilities::Authority authority = capabilities::authority(program());
  shell_.on_admit([&](const shell::Invocation& c) { return capabilities::admit(authority, c); });
  std::atomic<int> runs{0};
  table_.add(row("desktop_settings_get", args(), [&](const Call&) {
    ++runs;
    return json::Value{{"clipboardSeconds", 30}};
  }));
  table_.add(row("alert_dismiss", args(), [&](const Call&) { ++runs; }));
  table_.add(row("signin_fill", args(), [&](const Call& c) -> Reply {
    ++runs;
    return c.window == "toast" ? Reply::success(nullptr) : Reply::error("invalid");
  }));
  shell::WindowSpec main;
  main.label = "main";
  // The window must exist, because the checks below read its content_protected state back.
  shell_.run_sync([&] { shell_.create_window(main); });
  const std::string protect(capabilities::kSetContentProtected);

  // Refused by the map: nothing runs.
  EXPECT_FALSE(invoke(call("desktop_settings_get", json::Value::object(), "alert")).ok);
  EXPECT_FALSE(invoke(call("alert_dismiss", json::Value::object(), "main")).ok);
  shell::Invocation foreign = call("desktop_settings_get");
  // Host and path stay the same and only the scheme differs, which is enough for a refusal.
  foreign.url = "http://localhost/index.html";
  EXPECT_FALSE(invoke(foreign).ok);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(invoke(call(protect, parse(R"({"label":"main","value":true})"), "toast")).ok);
  // The argument names the main window, but the caller was "toast": the refusal must leave the
  // state of the named window unchanged.
  EXPECT_FALSE(shell_.window_state("main")->content_protected);

  // Admitted.
  EXPECT_EQ(invoke(call("desktop_settings_get")).value, parse(R"({"clipboardSeconds":30})"));
  EXPECT_TRUE(invoke(call("alert_dismiss", json::Value::object(), "toast")).ok);
  Reply fill = invoke(call("signin_fill", json::Value::object(), "alert"));  // admitted, refused by the command
  EXPECT_EQ(fill.value, "invalid");
  // One run each for the settings, the dismissal and signin_fill; the last counts although its
  // body answered with an error.
  EXPECT_EQ(runs, 3);
  // No row was added for this command: the shell carries it out itself, once the map has admitted
  // it.
  Reply on = invoke(call(protect, parse(R"({"label":"main","value":true})")));
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.value, nullptr);
  EXPECT_TRUE(shell_.window_state("main")->content_protected);

  // Admitted by the map, but its row is not in this table: the shell's not-found message.
  EXPECT_EQ(invoke(call("quick_end")).value, "command quick_end not found");
}

TEST(TableRegistration, RefusesASecondRowOfTheSameName) {
  // The two rows differ in mode, so the name alone makes them duplicates. The statement runs in a
  // child process, which is why the test can go on after the abort.
  EXPECT_DEATH(
      {
        Table t;
        t.add(command("quick_end", Mode::Sync));
        t.add(command("quick_end", Mode::Task));
      },
      "registered twice: quick_end");
  // The list constructor has to check as well. The equal names are kept apart by another row, so
  // comparing neighbours alone would not find them.
  const std::vector<Command> twice = {command("quick_end", Mode::Sync), command("quick_hide", Mode::Sync),
                                      command("quick_end", Mode::Sync)};
  EXPECT_DEATH(Table{twice}, "registered twice: quick_end");
}

}  // namespace
}  // namespace corvane::dispatcher
