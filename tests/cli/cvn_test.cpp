/*
 * Tests the `cvn` command line at three depths. Pure steps are called directly: choosing a command
 * from its words, reading env files, planning a run, building the child's environment and wording
 * an error code. Next, `resolve()` talks over a Unix socket in a temporary home to a thread that
 * sends scripted bytes, which fixes the exact request text and the handling of odd replies. Last,
 * the built program is started as a process against a real `CliServer`, where exit status, output
 * and the requests seen by the approver are compared. Tests that need a socket create a `TempHome`
 * first, because the path is derived from it.
 */
#include "cli/cvn.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "cli/cli_server.h"
#include "support/ipc_support.h"
#include "base/json.h"

namespace corvane::cvn {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;
using testing::frame;

// A FILE* whose text can be read back.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // Flushes first, because a stream that was just written to must be flushed or repositioned
  // before it is read. It rewinds on each call, so a second call gives the whole text again.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    // Kept as an int so that EOF stays distinct from a byte 0xFF, which a signed char would turn
    // into the same value.
    int c;
    while ((c = std::fgetc(file_)) != EOF) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
};

// Runs `main` inside this process with the words after the program name. These rows end before a
// connection is needed, so there is no server. Status 64 is for words that select no command,
// including `read` with zero or two references and `HELP` in capitals; a recognised `run` that
// lacks something gives 1.
TEST(CvnMain, FirstWordTable) {
  const std::string help(help_text());
  const std::string version = "cvn " CORVANE_VERSION "\n";
  const std::string unknown = "cvn: unknown command. Run `cvn help`.\n";
  const std::string nothing =
      "cvn: nothing to run. Example: cvn run --env DB_PASSWORD=cv://Work/Database/password -- npm start\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 0, help, ""},
      {{"help", "x"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--help"}, 0, help, ""},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-V", "anything"}, 0, version, ""},
      {{"bogus"}, 64, "", unknown},
      {{""}, 64, "", unknown},
      {{"HELP"}, 64, "", unknown},
      {{"--env", "A=cv://a/b"}, 64, "", unknown},
      {{"read"}, 64, "", unknown},
      {{"read", "cv://a/b", "cv://c/d"}, 64, "", unknown},
      {{"run"}, 1, "", nothing},
      {{"run", "--env", "A=cv://a/b"}, 1, "", nothing},
      {{"run", "--env"}, 1, "", "cvn: --env needs NAME=cv://reference\n"},
  };
  for (const auto& c : cases) {
    Capture out, err;
    // The words are printed with each failure, since the table has no row names.
    EXPECT_EQ(main(c.args, out.get(), err.get()), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.text(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.text(), c.err) << ::testing::PrintToString(c.args);
  }
  // Thirteen lines; the first carries an em dash, lines 4 to 6 are indented.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 13);
  EXPECT_TRUE(help.starts_with("cvn \u2014 use Corvane secrets from the command line\n\nUsage:\n  cvn run "));
  EXPECT_TRUE(help.ends_with("turned on.\nEach request is approved in the app.\n"));
}

// Known codes map to fixed sentences and are matched exactly, so "Denied" falls through to the
// general sentence that repeats the code. "error" is such an unknown code too, and `resolve()`
// falls back on it when a refusal carries no usable code.
TEST(CvnExplain, Codes) {
  EXPECT_EQ(explain("denied"), "the request was declined in Corvane");
  EXPECT_EQ(explain("locked"), "unlock Corvane and try again");
  EXPECT_EQ(explain("timeout"), "no answer from Corvane (approve the request in the app)");
  EXPECT_EQ(explain("not_found"), "a reference did not match any item or field");
  EXPECT_EQ(explain("ambiguous"), "a reference matches more than one item; add the vault name: cv://Vault/Item/field");
  EXPECT_EQ(explain("untrusted_client"),
            "Corvane only answers the cvn installed with the app; run that cvn (or a link to it)");
  EXPECT_EQ(explain("invalid_reference"), "references look like cv://Vault/Item/field");
  EXPECT_EQ(explain("Denied"), "Corvane could not answer (Denied)");
  EXPECT_EQ(explain("error"), "Corvane could not answer (error)");
  EXPECT_EQ(explain(""), "Corvane could not answer ()");
  // A listener that is not the desktop program cannot drive the terminal.
  EXPECT_EQ(explain("\x1b]0;owned\x07x\r\n"), "Corvane could not answer (]0;ownedx)");
  // A repeated code is cut at 60 characters: 100 letters go in and 60 stand between the
  // parentheses.
  EXPECT_EQ(explain(std::string(100, 'e')), "Corvane could not answer (" + std::string(60, 'e') + ")");
}

// A line that does not fit is dropped without an error: `bad-name`, a line with no "=", an empty
// name. A name may start with a digit, as 1LEAD does. "export" counts as a prefix when a space
// follows, so `exportE` stays whole. The wide and no-break spaces around N and its value are
// trimmed like ordinary ones.
TEST(CvnEnvFile, Lines) {
  const std::string text =
      "# comment\n"
      "\n"
      "   \t\n"
      "export X=1\r\n"
      "Y='a b'\n"
      "bad-name=1\n"
      "Z=\n"
      "Q=\"x\" # c\n"
      "  W  =  \" spaced \"  \n"
      "1LEAD=digit\n"
      "NOEQUALS\n"
      "=nameless\n"
      "U=a=b=c\n"
      "H=#not a comment\n"
      "S='\n"
      "M=\"mixed'\n"
      "exportE=e\n"
      "\u3000N=\u00a0n\u00a0\n"
      "X=2";
  // Pairs in file order rather than a map, because the parser keeps duplicates: X appears as 1 and
  // again as 2. Quotes come off when the same mark opens and closes the value, so 'a b' loses
  // them, while `"x" # c`, a lone quote and a mixed pair keep theirs. Spaces inside the quotes of
  // W survive, since trimming happens before the quotes are removed.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X", "1"},      {"Y", "a b"},        {"Z", ""},       {"Q", "\"x\" # c"}, {"W", " spaced "},
      {"1LEAD", "digit"}, {"U", "a=b=c"},   {"H", "#not a comment"}, {"S", "'"}, {"M", "\"mixed'"},
      {"exportE", "e"}, {"N", "n"},          {"X", "2"},
  };
  EXPECT_EQ(parse_env_file(text), expected);
  EXPECT_TRUE(parse_env_file("").empty());
  EXPECT_TRUE(parse_env_file("# only\n").empty());
}

class CvnPlan : public ::testing::Test {
 protected:
  // Writes the bytes unchanged and returns the path. The temporary stream is closed at the end of
  // its statement, so the content is on disk before the path is used. The counter gives each call
  // in a test its own file name.
  std::string file(std::string_view content) {
    const auto p = home.path() / ("env" + std::to_string(++files));
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  TempHome home;
  int files = 0;
};

TEST_F(CvnPlan, OptionsEnvFilesAndEnvironment) {
  using Entries = std::map<std::string, std::string>;
  using Words = std::vector<std::string>;
  const auto a = file("A=cv://file/a\nB=plain\n");
  const struct {
    Words words;
    Words environment;
    Entries entries;
    Words command;
    Words refs;
  } cases[] = {
      // The later option wins, and only its reference is requested.
      {{"--env", "A=cv://one/x", "--env", "A=cv://two/x", "--", "cmd"}, {}, {{"A", "cv://two/x"}}, {"cmd"},
       {"cv://two/x"}},
      // An env file replaces an earlier option of the same name.
      {{"--env", "A=cv://opt/a", "--env-file", a, "cmd", "arg"}, {}, {{"A", "cv://file/a"}, {"B", "plain"}},
       {"cmd", "arg"}, {"cv://file/a"}},
      // An option overrides a reference from the environment; the environment fills the rest.
      {{"--env", "B=plain", "--", "printenv", "B"},
       {"B=cv://v/i/f", "C=cv://c/d", "HOME=/h", "D=xcv://no"},
       {{"B", "plain"}, {"C", "cv://c/d"}},
       {"printenv", "B"},
       {"cv://c/d"}},
      // One reference held by two variables is requested once; references are sorted.
      {{"sh"}, {"P=cv://z/z", "Q=cv://a/a", "R=cv://z/z"}, {{"P", "cv://z/z"}, {"Q", "cv://a/a"}, {"R", "cv://z/z"}},
       {"sh"}, {"cv://a/a", "cv://z/z"}},
      // Values may be plain, empty or hold more "="; a name is not checked.
      {{"--env", "A=", "--env", "B=x=y", "--env", "=cv://n/n", "true"}, {},
       {{"A", ""}, {"B", "x=y"}, {"", "cv://n/n"}}, {"true"}, {"cv://n/n"}},
      // Option forms are exact and count only before the command.
      {{"--envx", "A=cv://a/b"}, {}, {}, {"--envx", "A=cv://a/b"}, {}},
      {{"--", "--env", "A=cv://a/b"}, {}, {}, {"--env", "A=cv://a/b"}, {}},
      {{"cmd", "--env", "A=cv://a/b"}, {}, {}, {"cmd", "--env", "A=cv://a/b"}, {}},
      {{"--env", "A=CV://a/b", "x"}, {}, {{"A", "CV://a/b"}}, {"x"}, {}},
  };
  for (const auto& c : cases) {
    const Plan plan = plan_run(c.words, c.environment);
    EXPECT_EQ(plan.message, "") << ::testing::PrintToString(c.words);
    EXPECT_EQ(plan.entries, c.entries) << ::testing::PrintToString(c.words);
    EXPECT_EQ(plan.command, c.command) << ::testing::PrintToString(c.words);
    EXPECT_EQ(plan.refs, c.refs) << ::testing::PrintToString(c.words);
  }
}

// Messages here have no "cvn: " prefix and no newline; the table for `main` shows both added when
// they are printed. A missing option value is reported ahead of a missing command: `--env` alone
// gets its own message, although no command follows either.
TEST_F(CvnPlan, Failures) {
  const std::string nothing =
      "nothing to run. Example: cvn run --env DB_PASSWORD=cv://Work/Database/password -- npm start";
  // The byte 0xFF cannot occur in UTF-8, so the file opens but its content is refused, with the
  // same message as a file that is absent or is a directory.
  const auto bad_utf8 = file("A=\xff\n");
  const std::string missing = (home.path() / "missing").string();
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, nothing},
      {{"--env", "A=cv://a/b"}, nothing},
      {{"--env", "A=cv://a/b", "--"}, nothing},
      {{"--env"}, "--env needs NAME=cv://reference"},
      {{"--env", "A", "cmd"}, "--env needs NAME=cv://reference"},
      {{"--env-file"}, "--env-file needs a file"},
      {{"--env-file", missing, "cmd"}, "cannot read " + missing},
      {{"--env-file", bad_utf8, "cmd"}, "cannot read " + bad_utf8},
      {{"--env-file", home.path().string(), "cmd"}, "cannot read " + home.path().string()},
      // The first failing option stops everything after it.
      {{"--env", "bad", "--env-file", missing, "cmd"}, "--env needs NAME=cv://reference"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_run(c.words, {}).message, c.message) << ::testing::PrintToString(c.words);
}

// Variables that an entry replaces are removed from their old place, and the entries follow in
// name order. That is why A, second in the environment, comes after PATH in the result, and why no
// name occurs twice.
TEST(CvnChildEnvironment, ValuesReplaceVariablesAndNulIsRefused) {
  const std::vector<std::string> environment = {"HOME=/h", "A=old", "PATH=/bin", "B=cv://b/b"};
  const std::map<std::string, std::string> entries = {
      {"A", "cv://a/a"}, {"B", "cv://b/b"}, {"C", "plain"}, {"D", "cv://not/answered"}};
  Values values;
  values.emplace("cv://a/a", secret::String(std::string_view("s3cret")));
  // An empty answer is still an answer: B becomes "B=". D has no answer at all and keeps its
  // reference as its text.
  values.emplace("cv://b/b", secret::String(std::string_view("")));
  auto child = child_environment(environment, entries, values);
  ASSERT_EQ(child.message, "");
  std::vector<std::string> vars;
  for (const auto& v : child.variables) vars.emplace_back(v.view());
  EXPECT_EQ(vars, (std::vector<std::string>{"HOME=/h", "PATH=/bin", "A=s3cret", "B=", "C=plain",
                                            "D=cv://not/answered"}));

  // The length 3 is given because a string view built from the bare literal would stop at the NUL
  // and hold just "a". D had no value so far, so `emplace` really inserts this one.
  values.emplace("cv://not/answered", secret::String(std::string_view("a\0b", 3)));
  child = child_environment(environment, entries, values);
  // One unusable value empties the whole list, including variables that were fine a moment ago, so
  // a caller cannot start a command with part of its environment. The message names the variable
  // and leaves the value out.
  EXPECT_TRUE(child.variables.empty());
  EXPECT_EQ(child.message, "the value for D contains a NUL character, which an environment variable cannot hold");
}

// A listener at $HOME/.corvane/cli.sock that answers one connection with fixed bytes.
class ScriptedServer {
 public:
  // With a `challenge`, those bytes go out first and one frame is read back (the answer) before the
  // reply is sent.
  ScriptedServer(const TempHome& home, std::string reply, bool read_request = true, std::string challenge = {}) {
    std::filesystem::create_directories(home.path() / ".corvane");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed so that the path stays terminated: the copy below fills at most all but the last
    // byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = home.socket();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding and listening happen in the constructor, before the thread starts. A client may
    // therefore connect as soon as the object exists, and the backlog holds it until the thread
    // accepts.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    // The thread owns its copies of the scripted bytes and writes `request_` and `answer_` without
    // a lock. This holds because `request()` and `answer()` join it before they read.
    thread_ = std::thread([this, reply = std::move(reply), read_request, challenge = std::move(challenge)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto client = testing::RawClient::adopt(fd);
      if (read_request) {
        // With no full frame the string stays empty, which a test can compare like any other
        // result.
        if (auto r = client.read_frame()) request_ = *r;
      }
      if (!challenge.empty()) {
        client.send(challenge);
        if (auto a = client.read_frame()) answer_ = *a;
      }
      client.send(reply);
    });
  }
  ~ScriptedServer() {
    // The join comes before the listener is closed, since the thread accepts on that descriptor.
    // It waits until one client has connected, so a test that creates this server must also make a
    // connection.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::string request_;
  std::string answer_;
};

// A frame is a four-byte length, highest byte first, and then the JSON. The length bytes 00 00 00
// 10 promise 16 bytes, so with "{}" behind them the reply breaks off after 2. A complete but
// unusable reply is "invalid"; one that breaks off is "no answer".
TEST(CvnResolve, RequestAndReplyTable) {
  const std::string invalid = "invalid answer from Corvane";
  const struct {
    std::string reply;  // raw bytes on the wire
    std::map<std::string, std::string> values;
    std::string message;
  } cases[] = {
      {frame(R"({"ok":true,"values":{}})"), {}, ""},
      {frame(R"({"ok":true,"values":{"cv://a/b":1,"cv://c/d":"x","e":null,"f":[],"g":{}}})"), {{"cv://c/d", "x"}}, ""},
      {frame(R"( {"values":{"cv://a/b":"v\u0000w"},"ok":true} )"), {{"cv://a/b", std::string("v\0w", 3)}}, ""},
      {frame(R"({"ok":true})"), {}, invalid},
      {frame(R"({"ok":true,"values":[]})"), {}, invalid},
      {frame(R"({"ok":"true","values":{}})"), {}, "Corvane could not answer (error)"},
      {frame(R"([])"), {}, "Corvane could not answer (error)"},
      {frame(R"("x")"), {}, "Corvane could not answer (error)"},
      {frame(R"({"ok":false})"), {}, "Corvane could not answer (error)"},
      {frame(R"({"ok":false,"error":7})"), {}, "Corvane could not answer (error)"},
      {frame(R"({"ok":false,"error":"unavailable"})"), {}, "Corvane could not answer (unavailable)"},
      {frame(R"({"ok":false,"error":"invalid_request"})"), {}, "Corvane could not answer (invalid_request)"},
      {frame(R"({"error":"invalid_reference","ok":false})"), {}, "references look like cv://Vault/Item/field"},
      {frame(R"({"error":"denied","ok":false})"), {}, "the request was declined in Corvane"},
      {frame("not json"), {}, invalid},
      {frame(R"({"ok":true,"values":{}} x)"), {}, invalid},
      {std::string("\0\0\0\0", 4), {}, invalid},
      {std::string("\0\x10\0\x01", 4) + std::string(16, ' '), {}, invalid},  // 1,048,577: never read
      {std::string("\0\0\0\x10", 4) + "{}", {}, "no answer from Corvane"},  // ends inside the payload
      {std::string("\0\0", 2), {}, "no answer from Corvane"},
      {"", {}, "no answer from Corvane"},
  };
  for (const auto& c : cases) {
    TempHome home;
    ScriptedServer server(home, c.reply);
    Capture err;
    // Deliberately unsorted: the expected request keeps this order, so sorting is the work of
    // `plan_run` and not of `resolve`.
    const std::string refs[] = {"cv://b/b", "cv://a/a"};
    const Resolution r = resolve(refs, "sh -c \"x\"", err.get());
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : r.values) got.emplace(k, std::string(v.view()));
    EXPECT_EQ(r.message, c.message) << c.reply;
    EXPECT_EQ(got, c.values) << c.reply;
    // Printed whatever the reply turns out to be, since it goes out once the connection stands and
    // before the answer is known.
    EXPECT_EQ(err.text(), "cvn: approve the request in Corvane\u2026\n");
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(server.request(), R"({"command":"sh -c \"x\"","cwd":")" + cwd +
                                    R"(","refs":["cv://b/b","cv://a/a"],"type":"resolve"})");
  }
}

// A challenge before the reply is answered once, on the same connection, with its own text; a second
// challenge is a reply like any other, and one that carries "ok" is no challenge.
TEST(CvnResolve, AnswersOneChallengeThenReadsTheReply) {
  const struct {
    std::string challenge;  // raw bytes on the wire, before the reply
    std::string reply;
    std::string answer;  // what the server reads back
    std::string message;
  } cases[] = {
      {frame(R"({"challenge":"c0ffee"})"), frame(R"({"ok":true,"values":{"cv://a/b":"v"}})"), R"({"answer":"c0ffee"})", ""},
      {frame(R"( {"challenge" : "a\"b"} )"), frame(R"({"error":"denied","ok":false})"), R"({"answer":"a\"b"})",
       "the request was declined in Corvane"},
      {frame(R"({"challenge":"x"})"), frame(R"({"challenge":"again"})"), R"({"answer":"x"})",
       "Corvane could not answer (error)"},
      {frame(R"({"challenge":"x"})"), "", R"({"answer":"x"})", "no answer from Corvane"},
      {frame(R"({"challenge":"x"})"), std::string("\0\0\0\0", 4), R"({"answer":"x"})", "invalid answer from Corvane"},
      {frame(R"({"challenge":"x","ok":false,"error":"denied"})"), "", "", "the request was declined in Corvane"},
      {frame(R"({"challenge":7})"), "", "", "Corvane could not answer (error)"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // A challenge that cvn does not take for one is its reply: nothing is answered.
    const bool answered = !c.answer.empty();
    // For a row without an expected answer, the challenge bytes are sent as the reply and the
    // server gets no challenge. Otherwise it would wait for an answer frame that is not due.
    ScriptedServer server(home, answered ? c.reply : c.challenge, true, answered ? c.challenge : std::string());
    Capture err;
    const std::string refs[] = {"cv://a/b"};
    const Resolution r = resolve(refs, "cvn read cv://a/b", err.get());
    EXPECT_EQ(r.message, c.message) << c.challenge;
    EXPECT_EQ(r.values.size(), c.message.empty() ? 1u : 0u) << c.challenge;
    EXPECT_EQ(server.answer(), c.answer) << c.challenge;
    EXPECT_EQ(err.text(), "cvn: approve the request in Corvane\u2026\n");
  }
}

TEST(CvnResolve, LargestReplyIsAccepted) {
  TempHome home;
  std::string body = R"({"ok":true,"values":{"cv://a/b":"v"}})";
  // Pads the 37 bytes of JSON with 1,048,539 spaces to 1,048,576, the largest length accepted; the
  // reply table covers one byte more. Spaces after the value are valid JSON, so the size is the
  // single thing under test.
  body += std::string(1'048'576 - body.size(), ' ');
  ScriptedServer server(home, frame(body));
  Capture err;
  const std::string refs[] = {"cv://a/b"};
  const auto r = resolve(refs, "cvn read cv://a/b", err.get());
  EXPECT_EQ(r.message, "");
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values.begin()->second.view(), "v");
}

TEST(CvnResolve, NotRunning) {
  TempHome home;
  const std::string refs[] = {"cv://a/b"};
  const auto check = [&] {
    Capture err;
    EXPECT_EQ(resolve(refs, "x", err.get()).message, kNotRunning);
    EXPECT_EQ(err.text(), "") << "nothing is printed before the message";
  };
  check();  // no socket file
  std::filesystem::create_directories(home.path() / ".corvane");
  // An ordinary file takes the socket's place, so the path exists but connecting to it fails.
  std::ofstream(home.socket()) << "not a socket";
  check();
  ::setenv("HOME", "relative", 1);
  // A relative HOME gives the same message as a missing socket, and so does an unset one below.
  check();
  ::unsetenv("HOME");
  check();
}

// The real `cvn` program against a real server in this process, whose page answers at once.
class CvnProgram : public ::testing::Test {
 protected:
  using Approver = std::function<json::Value(const json::Value& detail)>;

  // Starts the server with a callback that asks `approver` and replies under the request's id. The
  // detail is moved into the list last, because both the id and the approver read it first. The
  // return type must stay void for the ASSERT inside.
  void serve(Approver approver) {
    server = std::make_shared<cli_server::CliServer>(rt);  // trusts the cvn beside this test program
    ASSERT_TRUE(server->start([this, approver](json::Value detail) {
                        server->reply(detail["id"], approver(detail));
                        std::lock_guard lock(mutex);
                        details.push_back(std::move(detail));
                      })
                    .ok());
  }
  // Runs a program with the temporary home as HOME and as working directory, which is what the
  // server later reports as `cwd`. `program` can be replaced to start a copy, a link or a shell.
  testing::ProcessResult cvn(std::vector<std::string> args, std::vector<std::string> env = {},
                             std::filesystem::path program = testing::build_dir() / "cvn") {
    args.insert(args.begin(), program.string());
    env.push_back("HOME=" + home.path().string());
    env.push_back("PATH=/usr/bin:/bin");
    return testing::run_process(args, env, home.path());
  }
  std::vector<json::Value> seen() {
    std::lock_guard lock(mutex);
    return details;
  }
  // The nested braces build a JSON object with the one key "values", the shape the server takes as
  // approval.
  static json::Value values(json::Value v) { return {{"values", std::move(v)}}; }

  TempHome home;
  std::mutex mutex;
  std::vector<json::Value> details;
  runtime::Runtime rt{2};
  // Declared last so that it is released first: members are destroyed in reverse order, and the
  // runtime, the list and its mutex must still exist then.
  std::shared_ptr<cli_server::CliServer> server;
};

const std::string kApprove = "cvn: approve the request in Corvane\u2026\n";

TEST_F(CvnProgram, ReadPrintsTheApprovedValue) {
  serve([](const json::Value& d) {
    if (d["refs"][0] == "cv://Work/DB/password") return values({{"cv://Work/DB/password", "s3cret"}});
    // Approval with an empty object: the request succeeds but holds no value for the reference,
    // which `read` reports as "not found" with status 1.
    if (d["refs"][0] == "cv://a/missing") return values(json::Value::object());
    return json::Value{{"error", "denied"}};
  });
  auto r = cvn({"read", "cv://Work/DB/password"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "s3cret\n");
  EXPECT_EQ(r.err, kApprove);
  ASSERT_EQ(seen().size(), 1u);
  const auto detail = seen()[0];
  EXPECT_EQ(detail["client"], "cvn");
  EXPECT_EQ(detail["verified"], true);
  EXPECT_EQ(detail["clientPath"], (testing::build_dir() / "cvn").string());
  EXPECT_EQ(detail["command"], "cvn read cv://Work/DB/password");
  EXPECT_EQ(detail["cwd"], home.path().string());

  r = cvn({"read", "cv://Other/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kApprove + "cvn: the request was declined in Corvane\n");

  r = cvn({"read", "cv://a/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: not found\n");

  r = cvn({"read", "cv:/bad"});  // sent as given; the server refuses it
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: references look like cv://Vault/Item/field\n");
}

TEST_F(CvnProgram, OnlyTheCvnBesideTheProgramIsTrusted) {
  serve([](const json::Value&) { return values({{"cv://a/b", "v"}}); });
  const auto elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // The same bytes at another path are refused, so the location decides and not the content.
  std::filesystem::copy_file(testing::build_dir() / "cvn", elsewhere / "cvn");
  std::filesystem::permissions(elsewhere / "cvn", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  auto r = cvn({"read", "cv://a/b"}, {}, elsewhere / "cvn");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: Corvane only answers the cvn installed with the app; run that cvn (or a link to it)\n");
  // The approver was not called: the refusal comes from the server before the page is asked.
  EXPECT_TRUE(seen().empty());

  std::filesystem::create_symlink(testing::build_dir() / "cvn", home.path() / "linked-cvn");
  r = cvn({"read", "cv://a/b"}, {}, home.path() / "linked-cvn");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v\n");
}

TEST_F(CvnProgram, RunPutsValuesIntoTheChildAndPassesItsStatusOn) {
  serve([](const json::Value& d) {
    json::Value v = json::Value::object();
    for (const auto& ref : d["refs"]) {
      // Leaves one reference out of an otherwise approved reply, to show what its variable then
      // holds.
      if (ref != "cv://left/out") v[ref.get<std::string>()] = "value of " + ref.get<std::string>();
    }
    return values(v);
  });
  auto r = cvn({"run", "--env", "DB_PASS=cv://Work/DB/password", "--", "printenv", "DB_PASS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "value of cv://Work/DB/password\n");
  EXPECT_EQ(r.err, kApprove);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0]["command"], "printenv DB_PASS");

  // Environment references, one request for a shared reference, an option that wins, a reference that
  // the reply leaves out.
  r = cvn({"run", "--env", "B=plain", "--", "sh", "-c", "printf '%s|%s|%s|%s' \"$A\" \"$A2\" \"$B\" \"$L\""},
          {"A=cv://x/y", "A2=cv://x/y", "B=cv://never/asked", "L=cv://left/out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "value of cv://x/y|value of cv://x/y|plain|cv://left/out");
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1]["refs"], json::Value({"cv://left/out", "cv://x/y"}));
  // The words are joined with single spaces and no quoting is added, so this is text for display
  // and not something to run again.
  EXPECT_EQ(seen()[1]["command"], "sh -c printf '%s|%s|%s|%s' \"$A\" \"$A2\" \"$B\" \"$L\"");

  // Plain values only: no request, no approval line.
  r = cvn({"run", "--env", "P=plain", "--", "sh", "-c", "printf %s \"$P\"; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "plain");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(seen().size(), 2u);

  // A command ended by a signal gives 128 and the signal's number, as shells report it.
  r = cvn({"run", "--", "sh", "-c", "kill -TERM $$"});
  // The shell kills itself with SIGTERM, number 15, so the status is 143.
  EXPECT_EQ(r.status, 128 + SIGTERM);

  r = cvn({"run", "--", "no-such-program-here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cvn: could not start no-such-program-here\n");
  // With a reference, the values are fetched before the command is started, so the approval line
  // comes ahead of the failure. The run just above had none and shows the failure alone.
  r = cvn({"run", "--env", "X=cv://a/b", "--", "./not-there"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: could not start ./not-there\n");
}

// A value that cannot be written out is lost: cvn says so and fails, instead of exiting 0.
TEST_F(CvnProgram, AValueThatCannotBeWrittenOutFails) {
  serve([](const json::Value&) { return values({{"cv://a/b", "v"}}); });
  const auto program = (testing::build_dir() / "cvn").string();
  // After `-c` and the script, the next word becomes `$0`, here the path of cvn. `exec` replaces
  // the shell, so the status is that of cvn itself. Opening /dev/full works, but writing to it
  // fails as a full disk does.
  auto r = cvn({"-c", "exec \"$0\" read cv://a/b >/dev/full", program}, {}, "/bin/sh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: could not write the value to standard output\n");
}

// Signals sent to cvn reach the command it runs, and cvn ends as the command does.
TEST_F(CvnProgram, SignalsSentToRunReachTheCommand) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const std::string program = (testing::build_dir() / "cvn").string();
    // The trap is set before "ready" is printed, so whoever has read that line knows the signal
    // will be caught. The short sleeps matter because a shell runs a trap after its current
    // foreground command ends, here within about 0.05 seconds.
    const std::string script = "trap 'exit 7' " + std::to_string(sig) + "; echo ready; while :; do sleep 0.05; done";
    const char* argv[] = {program.c_str(), "run", "--", "/bin/sh", "-c", script.c_str(), nullptr};
    int out[2];
    // Both ends close on exec, so the child keeps just the copy that `dup2` makes as descriptor 1,
    // which does not inherit that flag.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // cvn and its command get a process group of their own, apart from this test: kill() reaches cvn
    // alone, and only cvn's forwarding can bring the signal to the command.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group named after the child's own process id. The value takes effect
    // only with the flag set in the next call.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    char line[16] = {};
    // Blocks until the script has printed, which keeps the signal from arriving before the trap
    // exists.
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    EXPECT_STREQ(line, "ready\n");
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 7 can come from the trap alone, so the signal reached the script. The normal exit
    // shows that cvn outlived the signal and passed the status on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  }
}

TEST_F(CvnProgram, ValueWithNulIsRefusedAndTheChildNeverStarts) {
  // The explicit length keeps the two letters after the NUL; without it the string would end at
  // "ab" and be an ordinary value.
  serve([](const json::Value&) { return values({{"cv://a/b", std::string("ab\0cd", 5)}}); });
  const auto marker = home.path() / "started";
  auto r = cvn({"run", "--env", "K=cv://a/b", "--", "touch", marker.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kApprove + "cvn: the value for K contains a NUL character, which an environment variable cannot hold\n");
  // `touch` would have created this file, so its absence proves that the command was not started.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// `serve()` is not called here. `read` therefore fails at the connection, with no approval line
// before its message, while "bogus" is turned down from its word alone.
TEST_F(CvnProgram, NotRunningAndUnknownCommand) {
  auto r = cvn({"read", "cv://a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cvn: " + std::string(kNotRunning) + "\n");
  r = cvn({"bogus"});
  EXPECT_EQ(r.status, 64);
}

}  // namespace
}  // namespace corvane::cvn
