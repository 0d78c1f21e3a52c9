/*
 * Fetches secrets from the desktop app over a local socket, to print one or to start a command
 * with them in its environment. main picks the subcommand; read and run both go through resolve,
 * which puts all references in one request and returns either values or a message. run keeps a
 * fixed order: plan_run, resolve when there are references, child_environment, spawn, wait.
 * Failures travel as message texts in the returned structures, and run or read prints them and
 * returns 1. g_child links run to the signal handler.
 */
#include "cli/cvn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/wire.h"
#include "platform/local_ipc.h"
#include "base/text.h"

extern char** environ;

namespace corvane::cvn {

namespace {

constexpr std::string_view kHelp =
    "cvn \u2014 use Corvane secrets from the command line\n"
    "\n"
    "Usage:\n"
    "  cvn run [--env NAME=cv://Vault/Item/field]... [--env-file FILE]... -- <command> [args...]\n"
    "  cvn read cv://Vault/Item/field\n"
    "  cvn help\n"
    "\n"
    "References: cv://<item>/<field> or cv://<vault>/<item>/<field>.\n"
    "Fields: password, username, url, notes, totp, or the name of a custom field.\n"
    "Variables in your shell or env file whose value is a cv:// reference are filled in as well.\n"
    "\n"
    "The Corvane desktop app must be running with Settings > This computer > Command-line tool turned on.\n"
    "Each request is approved in the app.\n";

constexpr std::string_view kNothingToRun =
    "nothing to run. Example: cvn run --env DB_PASSWORD=cv://Work/Database/password -- npm start";
constexpr std::string_view kUnknownCommand = "unknown command. Run `cvn help`.";
constexpr std::string_view kLostConnection = "lost connection to Corvane";
constexpr std::string_view kNoAnswer = "no answer from Corvane";
constexpr std::string_view kInvalidAnswer = "invalid answer from Corvane";
// This prefix alone decides that a value is a reference. The rest of its form is checked by the
// server, which refuses the whole request for one bad reference.
constexpr std::string_view kReference = "cv://";

void say(std::FILE* err, std::string_view message) {
  std::fprintf(err, "cvn: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(err);
}

std::string current_folder() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return text::utf8_lossy(buffer.data());
    // Only a path too long for the buffer is tried again. A buffer of 1 MiB is still doubled once,
    // so 2 MiB is the largest tried; then the folder is given as empty.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

fd::Owned connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the NUL, which the copy below includes: with Linux's 108-byte sun_path, a path
  // of 107 bytes fits and one of 108 is refused rather than cut to another name.
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd::Owned socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  int rc;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return socket;
}

// Runs the exchange on a connected socket.
Resolution exchange(int fd, const std::string& request, std::FILE* err) {
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (!wire::send_frame(fd, payload)) return {{}, std::string(kLostConnection)};
  std::fputs(kApprovePrompt.data(), err);
  std::fflush(err);

  const wire::Received reply = wire::receive_frame(fd, local_ipc::kCliReplyMax);
  switch (reply.status) {
    case wire::Received::Status::Frame:
      break;
    case wire::Received::Status::BadLength:
      return {{}, std::string(kInvalidAnswer)};
    case wire::Received::Status::Ended:
      return {{}, std::string(kNoAnswer)};
  }
  return interpret_reply(std::string_view(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size()));
}

// An env file the user names: read as any shell would, so a pipe such as <(...) works too.
std::optional<std::string> read_text_file(const std::string& path) {
  const fd::Owned file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file || !files::read_all(file.get(), text)) return std::nullopt;
  if (!text::valid(text)) return std::nullopt;
  return text;
}

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The signals that `cvn run` passes on to its command, and the command while it runs.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Written by run and read in the signal handler, hence volatile sig_atomic_t. Zero means that
// there is no command to signal.
volatile sig_atomic_t g_child = 0;

// Passes a signal sent to cvn on to the command. One that the terminal sent (Ctrl-C, Ctrl-\) has
// reached the command already, which shares cvn's foreground process group: it is not sent twice.
void forward_signal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  const pid_t child = g_child;
  // kill with the pid 0 would signal cvn's whole process group, cvn included, so zero must not get
  // through.
  if (child > 0) ::kill(child, sig);
}

std::string_view name_of(std::string_view variable) { return variable.substr(0, variable.find('=')); }

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::string_view help_text() { return kHelp; }

std::optional<std::string> cli_endpoint() { return local_ipc::endpoint_path("cli"); }

std::string explain(std::string_view code) {
  if (code == "denied") return "the request was declined in Corvane";
  if (code == "locked") return "unlock Corvane and try again";
  if (code == "timeout") return "no answer from Corvane (approve the request in the app)";
  if (code == "not_found") return "a reference did not match any item or field";
  if (code == "ambiguous") return "a reference matches more than one item; add the vault name: cv://Vault/Item/field";
  if (code == "untrusted_client") {
    return "Corvane only answers the cvn installed with the app; run that cvn (or a link to it)";
  }
  if (code == "invalid_reference") return "references look like cv://Vault/Item/field";
  // The code comes from whoever listens on the socket: print no control characters of it.
  return "Corvane could not answer (" + text::printable(code, 60) + ")";
}

Resolution interpret_reply(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed) return {{}, std::string(kInvalidAnswer)};
  Resolution result;
  // Only a definite true counts as success: an empty optional does not equal true, so it takes the
  // error branch.
  if (json::get_bool(*parsed, "ok") == true) {
    const auto values = parsed->find("values");
    if (values == parsed->end() || !values->is_object()) {
      result.message = kInvalidAnswer;
    } else {
      for (const auto& [ref, value] : values->items()) {
        if (value.is_string()) result.values.emplace(ref, secret::String(value.get_ref<const std::string&>()));
      }
    }
  } else {
    result.message = explain(json::get_string(*parsed, "error").value_or("error"));
  }
  // Must stay after the copying above, which reads these strings. Without it the parsed tree would
  // leave its own plain copies of the values in freed memory.
  local_ipc::wipe_strings(*parsed);
  return result;
}

Resolution resolve(std::span<const std::string> refs, std::string_view label, std::FILE* err) {
  json::Value request = json::Value::object();
  request["command"] = std::string(label);
  request["cwd"] = current_folder();
  request["refs"] = json::Value::array();
  for (const auto& ref : refs) request["refs"].push_back(ref);
  request["type"] = "resolve";
  std::string payload;
  // Anything thrown while the text is built becomes a message, so that run and read report it like
  // their other failures.
  try {
    payload = json::compact(request);
  } catch (...) {
    return {{}, "internal error"};
  }

  const auto endpoint = cli_endpoint();
  if (!endpoint) return {{}, std::string(kNotRunning)};
  const fd::Owned socket = connect_to(*endpoint);
  if (!socket) return {{}, std::string(kNotRunning)};
  return exchange(socket.get(), payload, err);
}

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, eq));
    if (!valid_name(name)) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // The size test keeps a lone quote from serving as both ends. Spaces inside the quotes
    // survive, because trimming came first. Nothing else is interpreted: the line A=b # c gives
    // the value "b # c".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(name, value);
  }
  return out;
}

Plan plan_run(std::span<const std::string> words, std::span<const std::string> environment) {
  Plan plan;
  std::size_t i = 0;
  // Options are read from the left, and a later entry for a name replaces an earlier one, whether
  // from --env or a file. The first word that is no option starts the command, so "--" may be left
  // out before an ordinary command name.
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "--env") {
      // A missing next word and one without "=" both end as npos and share one message. The value
      // may be plain text: A=b sets A to b.
      const std::size_t eq = i + 1 < words.size() ? words[i + 1].find('=') : std::string::npos;
      if (eq == std::string::npos) return {{}, {}, {}, "--env needs NAME=cv://reference"};
      plan.entries[words[i + 1].substr(0, eq)] = words[i + 1].substr(eq + 1);
      i += 2;
    } else if (word == "--env-file") {
      if (i + 1 >= words.size()) return {{}, {}, {}, "--env-file needs a file"};
      const auto text = read_text_file(words[i + 1]);
      if (!text) return {{}, {}, {}, "cannot read " + words[i + 1]};
      for (auto& [name, value] : parse_env_file(*text)) plan.entries[std::move(name)] = std::move(value);
      i += 2;
    } else if (word == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  plan.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (plan.command.empty()) return {{}, {}, {}, std::string(kNothingToRun)};

  for (const auto& variable : environment) {
    const std::size_t eq = variable.find('=');
    if (eq == std::string::npos) continue;
    std::string_view value = std::string_view(variable).substr(eq + 1);
    // try_emplace leaves existing entries alone, so --env and env files win over the shell.
    // Variables with other values are not entered here; child_environment copies them unless an
    // entry has their name.
    if (value.starts_with(kReference)) plan.entries.try_emplace(variable.substr(0, eq), value);
  }
  for (const auto& [name, value] : plan.entries) {
    if (std::string_view(value).starts_with(kReference)) plan.refs.push_back(value);
  }
  // unique drops only equal neighbours, so the list must be sorted first. A reference used by two
  // variables is then requested once and counts once towards the server's limit of 50.
  std::sort(plan.refs.begin(), plan.refs.end());
  plan.refs.erase(std::unique(plan.refs.begin(), plan.refs.end()), plan.refs.end());
  return plan;
}

ChildEnvironment child_environment(std::span<const std::string> environment,
                                   const std::map<std::string, std::string>& entries, const Values& values) {
  ChildEnvironment child;
  child.variables.reserve(environment.size() + entries.size());
  for (const auto& variable : environment) {
    // A name that an entry sets is left out here, since the command would otherwise receive it
    // twice and might read the old value.
    if (!entries.contains(std::string(name_of(variable)))) child.variables.emplace_back(std::string_view(variable));
  }
  for (const auto& [name, text] : entries) {
    // Values are found by the reference text. An entry without one, such as the plain "b" of A=b,
    // goes to the command as it stands.
    const auto resolved = values.find(text);
    const std::string_view value = resolved != values.end() ? resolved->second.view() : std::string_view(text);
    // An environment string ends at its first NUL, so a value of "ab", NUL, "cd" would reach the
    // command as "ab"; nothing is started instead.
    if (value.find('\0') != std::string_view::npos) {
      return {{}, "the value for " + text::printable(name, 80) +
                      " contains a NUL character, which an environment variable cannot hold"};
    }
    secret::String variable;
    // Makes room for the name, "=" and the value at once, so that the appends need not move the
    // secret: DB and abc take 2 + 1 + 3 = 6 bytes.
    variable.reserve(name.size() + 1 + value.size());
    variable.append(name).append("=").append(value);
    child.variables.push_back(std::move(variable));
  }
  return child;
}

int run(std::span<const std::string> words, std::FILE* err) {
  const auto environment = own_environment();
  Plan plan = plan_run(words, environment);
  if (!plan.message.empty()) {
    say(err, plan.message);
    return 1;
  }
  Values values;
  if (!plan.refs.empty()) {
    std::string label;
    // The joined text only describes the command in the request. The start below uses
    // plan.command, where the word boundaries are kept.
    for (const auto& word : plan.command) {
      if (!label.empty()) label += ' ';
      label += word;
    }
    Resolution resolution = resolve(plan.refs, label, err);
    if (!resolution.ok()) {
      say(err, resolution.message);
      return 1;
    }
    values = std::move(resolution.values);
  }
  ChildEnvironment child = child_environment(environment, plan.entries, values);
  values.clear();
  if (!child.message.empty()) {
    say(err, child.message);
    return 1;
  }

  std::vector<char*> argv;
  // argv and envp point into the strings of plan.command and child.variables, so neither may be
  // changed or released before posix_spawnp has returned.
  for (auto& word : plan.command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : child.variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // The child starts with default signal dispositions and an empty mask, in our process group. The
  // signals cvn passes on stay blocked here until their handlers are in place, so none is lost.
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  ::sigprocmask(SIG_BLOCK, &forwarded, &previous);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An ignored signal stays ignored across exec, so without this a cvn started with SIGINT ignored
  // would pass that on.
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask is inherited as well, and the forwarded signals are blocked at this point: without an
  // empty one the command would start with Ctrl-C blocked.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  // The child has its own copy now (or none was made): wipe ours.
  envp.clear();
  child.variables.clear();
  child.variables.shrink_to_fit();
  if (spawned != 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    say(err, "could not start " + plan.command.front());
    return 1;
  }
  // Set before the signals are unblocked below, because one that arrived during the spawn is
  // delivered at that moment and must find its target.
  g_child = pid;
  struct sigaction action {};
  action.sa_sigaction = forward_signal;
  // SA_SIGINFO supplies the si_code that forward_signal tests; SA_RESTART lets an interrupted
  // waitpid go on.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kForwarded) ::sigaction(sig, &action, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  // Forwarding a signal does not end cvn. It waits until the command itself is gone, so that it
  // can return the command's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  // Once waited for, the process id may be given to another process, which must not receive
  // signals meant for the command.
  g_child = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a command ended by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // as shells report it
  return 1;
}

int read(const std::string& ref, std::FILE* out, std::FILE* err) {
  const std::string refs[] = {ref};
  Resolution resolution = resolve(refs, "cvn read " + ref, err);
  if (!resolution.ok()) {
    say(err, resolution.message);
    return 1;
  }
  const auto value = resolution.values.find(ref);
  if (value == resolution.values.end()) {
    say(err, "not found");
    return 1;
  }
  // A value that did not reach standard output (a full disk, a closed pipe) is lost: say so.
  const bool written = std::fwrite(value->second.data(), 1, value->second.size(), out) == value->second.size() &&
                       std::fputc('\n', out) != EOF && std::fflush(out) == 0 && std::ferror(out) == 0;
  // fwrite may only have filled the stream's buffer; the fflush in the test above brings out a
  // write error before success is returned.
  if (!written) {
    say(err, "could not write the value to standard output");
    return 1;
  }
  return 0;
}

int main(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  const std::string_view first = args.empty() ? std::string_view("help") : std::string_view(args.front());
  if (first == "help" || first == "-h" || first == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), out);
    std::fflush(out);
    return 0;
  }
  if (first == "version" || first == "--version" || first == "-V") {
    std::fprintf(out, "%.*s\n", static_cast<int>(kVersionLine.size()), kVersionLine.data());
    std::fflush(out);
    return 0;
  }
  // Exactly one reference is accepted here; any other count ends at the unknown-command message.
  // run gets all its words, and plan_run judges them.
  if (first == "read" && args.size() == 2) return read(args[1], out, err);
  if (first == "run") return run(args.subspan(1), err);
  say(err, kUnknownCommand);
  return kUsageStatus;
}

}  // namespace corvane::cvn
