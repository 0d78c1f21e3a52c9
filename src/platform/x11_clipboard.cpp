#include "platform/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/fd.h"
#include "base/runtime.h"
#include "base/text.h"

// Last: the X11 headers define macros (None, Status, Bool, True, ...) that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace corvane::platform {

void decode_selection_text(std::string_view bytes, TextEncoding encoding, secret::String& out) {
  if (encoding == TextEncoding::Latin1) {
    for (unsigned char b : bytes) text::append(out, static_cast<char32_t>(b));
    return;
  }
  // Well-formed text, the usual case, is taken whole: character by character a megabyte costs tens
  // of milliseconds, on the UI thread for a lock road.
  if (text::valid(bytes)) {
    out.append(bytes.data(), bytes.size());
    return;
  }
  text::for_each_char(bytes, [&out](char32_t, std::string_view utf8) {
    out.append(utf8.data(), utf8.size());
    return true;
  });
}

void encode_latin1(std::string_view text, secret::String& out) {
  text::for_each_char(text, [&out](char32_t c, std::string_view) {
    out += c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
    return true;
  });
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The thread answers a little before its caller stops waiting, so that an answer is not lost.
constexpr auto kThreadLimit = kX11AnswerLimit - 100ms;
// A text sent in pieces is received and dropped, so that its owner is not left waiting for us: we
// stop once its owner has sent nothing for this long, or after the second limit in all.
constexpr auto kDrainIdle = 2s;
constexpr auto kDrainLimit = 10s;
constexpr const char* kHintTarget = "x-kde-passwordManagerHint";
constexpr std::string_view kHintValue = "secret";

// ---- X errors -------------------------------------------------------------------------------------
// Xlib has one error handler for the whole process, and its default ends the process. Errors on our
// connections (a requestor window that went away while we answered it) are dropped; any other goes
// to the handler that was there before ours (GDK's, in the program).

std::mutex g_error_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
    previous = g_previous;
  }
  return previous != nullptr ? previous(display, error) : 0;
}

void adopt(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(g_error_mutex);
    g_previous = previous;
  });
  std::lock_guard lock(g_error_mutex);
  g_ours.push_back(display);
}

void disown(Display* display) {
  std::lock_guard lock(g_error_mutex);
  std::erase(g_ours, display);
}

// ---- The queue between callers and the clipboard thread ------------------------------------------

struct Request {
  enum class Kind { Read, Clear, WriteSecret, WriteText };
  enum class State { Queued, Taken, Done };

  Kind kind = Kind::Read;
  secret::String text;           // the text to write, or the text read
  Clock::time_point deadline;    // the thread answers by then
  Clipboard::Read read = Clipboard::Read::Unreadable;
  bool ok = false;
  // Under the channel's lock.
  State state = State::Queued;
  bool gave_up = false;  // the caller stopped waiting
};

struct Channel {
  std::mutex mutex;
  std::condition_variable answered;
  std::deque<std::shared_ptr<Request>> queue;
  bool stop = false;
  bool finished = false;  // the thread has ended
  fd::Owned wake;         // an eventfd the thread polls beside its connection
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> counts{false};  // the server reports owner changes (XFixes)

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

// ---- The clipboard thread's connection -------------------------------------------------------------

class Connection {
 public:
  Connection(Display* display, std::shared_ptr<Channel> channel) : dpy_(display), channel_(std::move(channel)) {}

  ~Connection() {
    forget_served();
    if (window_ != None) XDestroyWindow(dpy_, window_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool set_up() {
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    if (window_ == None) return false;
    XSelectInput(dpy_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    hint_ = atom(kHintTarget);
    incr_ = atom("INCR");
    long units = XExtendedMaxRequestSize(dpy_);
    if (units == 0) units = XMaxRequestSize(dpy_);
    // Room for the request's own fields; what is left is the largest text one property holds.
    max_served_ = static_cast<std::size_t>(units) * 4 > 4096 ? static_cast<std::size_t>(units) * 4 - 4096 : 0;
    int error_base = 0;
    xfixes_ = XFixesQueryExtension(dpy_, &xfixes_event_, &error_base) != 0;
    if (xfixes_) {
      XFixesSelectSelectionInput(dpy_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    channel_->counts.store(xfixes_);
    XSync(dpy_, False);
    return true;
  }

  void run() {
    for (;;) {
      if (stopping()) return;
      if (!reading_) take_request();
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        handle(event);
      }
      expire(Clock::now());
      if (XPending(dpy_) > 0) continue;  // answering or expiring may have read events
      if (!reading_ && queued()) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {channel_->wake.get(), POLLIN, 0}};
      (void)::poll(fds, 2, poll_timeout());
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(channel_->wake.get(), &count, sizeof count);
      }
    }
  }

 private:
  // A read of another program's selection: TARGETS first, then the best text target.
  struct Conversion {
    std::shared_ptr<Request> request;
    Atom property = None;
    Atom target = None;
    std::vector<Atom> next;  // text targets still to try when the owner refuses this one
    bool pieces = false;     // the text comes in pieces, which are received and dropped
  };

  // A text sent in pieces that is still coming after its read was answered, received to its end and
  // dropped.
  struct Drain {
    Atom property;
    Clock::time_point idle_until;
    Clock::time_point until;
  };

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  bool stopping() {
    std::lock_guard lock(channel_->mutex);
    return channel_->stop;
  }

  bool queued() {
    std::lock_guard lock(channel_->mutex);
    return !channel_->queue.empty();
  }

  // Starts the oldest request whose caller still waits.
  void take_request() {
    std::shared_ptr<Request> request;
    {
      std::lock_guard lock(channel_->mutex);
      while (!channel_->queue.empty() && !request) {
        request = std::move(channel_->queue.front());
        channel_->queue.pop_front();
        if (request->gave_up) request.reset();
      }
      if (!request) return;
      request->state = Request::State::Taken;
    }
    if (Clock::now() >= request->deadline) return answer(request, Clipboard::Read::Unreadable, false);
    switch (request->kind) {
      case Request::Kind::Read:
        return start_read(request);
      case Request::Kind::Clear:
        return answer(request, Clipboard::Read::Unreadable, own({}, false));
      case Request::Kind::WriteSecret:
      case Request::Kind::WriteText: {
        const bool secret = request->kind == Request::Kind::WriteSecret;
        return answer(request, Clipboard::Read::Unreadable, own(request->text.view(), secret));
      }
    }
  }

  void answer(const std::shared_ptr<Request>& request, Clipboard::Read read, bool ok) {
    request->read = read;
    request->ok = ok;
    bool undo = false;
    {
      std::lock_guard lock(channel_->mutex);
      request->state = Request::State::Done;
      // A caller that stopped waiting reports the write as refused: it must not stay on the
      // clipboard.
      undo = request->gave_up && ok && request->kind != Request::Kind::Read;
    }
    channel_->answered.notify_all();
    if (undo) own({}, false);
    if (request->kind != Request::Kind::Read) secret::wipe(request->text.data(), request->text.capacity());
  }

  // ---- our selection ----

  void forget_served() {
    secret::wipe(served_.data(), served_.capacity());
    served_.clear();
    served_secret_ = false;
  }

  bool own(std::string_view text, bool secret) {
    forget_served();
    if (text.size() > max_served_) return false;
    served_.assign(text.data(), text.size());
    served_secret_ = secret;
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    owning_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
    if (!owning_) {
      forget_served();
      return false;
    }
    return true;
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients of old conventions name no property: the target's name then serves as one.
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == clipboard_ && request.owner == window_ && owning_) {
      const Atom target = request.target;
      if (target == targets_) {
        std::vector<Atom> offered = {targets_, utf8_, XA_STRING, text_, plain_utf8_};
        if (served_secret_) offered.push_back(hint_);
        XChangeProperty(dpy_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        reply.property = property;
      } else if (target == utf8_ || target == text_ || target == plain_utf8_) {
        XChangeProperty(dpy_, request.requestor, property, target == plain_utf8_ ? plain_utf8_ : utf8_, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(served_.data()),
                        static_cast<int>(served_.size()));
        reply.property = property;
      } else if (target == XA_STRING) {
        secret::String latin1;
        encode_latin1(served_.view(), latin1);
        XChangeProperty(dpy_, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        reply.property = property;
      } else if (target == hint_ && served_secret_) {
        XChangeProperty(dpy_, request.requestor, property, hint_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kHintValue.data()), static_cast<int>(kHintValue.size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void lost(const XSelectionClearEvent& clear) {
    if (clear.selection != clipboard_ || clear.window != window_) return;
    // A clear of an ownership we have since taken again is stale.
    if (XGetSelectionOwner(dpy_, clipboard_) == window_) return;
    owning_ = false;
    forget_served();
  }

  // ---- reading another program's selection ----

  // The property that the next conversion uses: one that no late answer or unfinished transfer can
  // still write to.
  Atom conversion_property() {
    if (property_ == None) {
      if (!spare_.empty()) {
        property_ = spare_.back();
        spare_.pop_back();
      } else {
        property_ = atom(("CORVANE_SELECTION_" + std::to_string(next_property_++)).c_str());
      }
    }
    return property_;
  }

  void start_read(const std::shared_ptr<Request>& request) {
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (owner == None) return answer(request, Clipboard::Read::NoText, true);
    if (owner == window_ && owning_) {
      request->text.assign(served_.data(), served_.size());
      return answer(request, Clipboard::Read::Text, true);
    }
    Conversion conversion;
    conversion.request = request;
    conversion.property = conversion_property();
    reading_ = std::move(conversion);
    convert(targets_);
  }

  void convert(Atom target) {
    reading_->target = target;
    XDeleteProperty(dpy_, window_, reading_->property);
    XConvertSelection(dpy_, clipboard_, target, reading_->property, window_, CurrentTime);
    XFlush(dpy_);
  }

  void finish_read(Clipboard::Read read) {
    auto request = std::move(reading_->request);
    reading_.reset();
    answer(request, read, true);
  }

  void converted(const XSelectionEvent& event) {
    if (!reading_ || event.requestor != window_ || event.selection != clipboard_ || event.target != reading_->target) return;
    if (event.property != None && event.property != reading_->property) return;
    if (reading_->target == targets_) {
      if (event.property == None) {
        // An owner without TARGETS: ask for the text targets themselves.
        reading_->next = {XA_STRING};
        return convert(utf8_);
      }
      const std::vector<Atom> offered = read_atoms();
      for (Atom wanted : {utf8_, plain_utf8_, XA_STRING, text_}) {
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) reading_->next.push_back(wanted);
      }
      if (reading_->next.empty()) return finish_read(Clipboard::Read::NoText);
      const Atom first = reading_->next.front();
      reading_->next.erase(reading_->next.begin());
      return convert(first);
    }
    if (event.property == None) {
      if (reading_->next.empty()) return finish_read(Clipboard::Read::NoText);
      const Atom next = reading_->next.front();
      reading_->next.erase(reading_->next.begin());
      return convert(next);
    }
    read_text_property();
  }

  std::vector<Atom> read_atoms() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(dpy_, window_, reading_->property, 0, 1024, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        out.assign(atoms, atoms + count);
      }
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  void read_text_property() {
    const Atom property = reading_->property;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // One item more than the limit shows a text above it.
    const long items = static_cast<long>(kX11ReadLimit / 4 + 1);
    const int status = XGetWindowProperty(dpy_, window_, property, 0, items, False, AnyPropertyType, &type, &format,
                                          &count, &after, &data);
    const std::size_t size = data != nullptr && format == 8 ? count : 0;
    auto release = [&] {
      if (data != nullptr) {
        secret::wipe(data, size);
        XFree(data);
      }
    };
    if (status != Success) {
      release();
      return finish_read(Clipboard::Read::Unreadable);
    }
    if (type == incr_) {
      release();
      // Deleting the announcement starts the transfer. The answer waits for its end (or the
      // deadline), so that an owner that serves one transfer at a time is free again by then.
      XDeleteProperty(dpy_, window_, property);
      reading_->pieces = true;
      return;
    }
    XDeleteProperty(dpy_, window_, property);
    if (format != 8) {
      release();
      return finish_read(Clipboard::Read::NoText);
    }
    if (after > 0 || size > kX11ReadLimit) {
      release();
      return finish_read(Clipboard::Read::OtherText);
    }
    secret::String& text = reading_->request->text;
    text.clear();
    decode_selection_text(std::string_view(reinterpret_cast<const char*>(data), size),
                          type == XA_STRING ? TextEncoding::Latin1 : TextEncoding::Utf8, text);
    release();
    finish_read(Clipboard::Read::Text);
  }

  // Takes the piece that arrived in `property` off it (which asks for the next); true for the
  // empty piece that ends the transfer.
  bool take_piece(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(dpy_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                                          &format, &count, &after, &data);
    if (data != nullptr) {
      secret::wipe(data, format == 8 ? count : 0);
      XFree(data);
    }
    return status == Success && count == 0;
  }

  void piece_arrived(const XPropertyEvent& event) {
    if (event.window != window_ || event.state != PropertyNewValue) return;
    if (reading_ && reading_->pieces && event.atom == reading_->property) {
      if (take_piece(event.atom)) finish_read(Clipboard::Read::OtherText);
      return;
    }
    auto drain = std::find_if(drains_.begin(), drains_.end(), [&](const Drain& d) { return d.property == event.atom; });
    if (drain == drains_.end()) return;
    if (take_piece(event.atom)) {
      // The property is free again.
      spare_.push_back(drain->property);
      drains_.erase(drain);
      return;
    }
    drain->idle_until = Clock::now() + kDrainIdle;
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        return serve(event.xselectionrequest);
      case SelectionClear:
        return lost(event.xselectionclear);
      case SelectionNotify:
        return converted(event.xselection);
      case PropertyNotify:
        return piece_arrived(event.xproperty);
      default:
        if (xfixes_ && event.type == xfixes_event_ + XFixesSelectionNotify) channel_->changes.fetch_add(1);
    }
  }

  void expire(Clock::time_point now) {
    if (reading_ && now >= reading_->request->deadline) {
      // A late answer, or further pieces, may still come to this property: the next read takes
      // another.
      property_ = None;
      if (reading_->pieces) {
        drains_.push_back({reading_->property, now + kDrainIdle, now + kDrainLimit});
        finish_read(Clipboard::Read::OtherText);
      } else {
        finish_read(Clipboard::Read::Unreadable);
      }
    }
    std::erase_if(drains_, [now](const Drain& d) { return now >= d.idle_until || now >= d.until; });
  }

  int poll_timeout() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (reading_) consider(reading_->request->deadline);
    for (const Drain& d : drains_) consider(std::min(d.idle_until, d.until));
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  Display* dpy_;
  std::shared_ptr<Channel> channel_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, plain_utf8_ = None, hint_ = None, incr_ = None;
  bool xfixes_ = false;
  int xfixes_event_ = 0;
  std::size_t max_served_ = 0;

  bool owning_ = false;
  secret::String served_;
  bool served_secret_ = false;

  std::optional<Conversion> reading_;
  Atom property_ = None;
  std::vector<Atom> spare_;
  unsigned next_property_ = 0;
  std::vector<Drain> drains_;
};

void thread_body(const std::string& display_name, const std::shared_ptr<Channel>& channel,
                 const std::shared_ptr<std::promise<bool>>& ready) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display != nullptr) {
    adopt(display);
    {
      Connection connection(display, channel);
      const bool up = connection.set_up();
      ready->set_value(up);
      if (up) connection.run();
    }
    XCloseDisplay(display);
    disown(display);
  } else {
    ready->set_value(false);
  }
  std::lock_guard lock(channel->mutex);
  channel->finished = true;
  // Callers still waiting learn that no answer comes.
  for (auto& request : channel->queue) request->state = Request::State::Done;
  channel->queue.clear();
  channel->answered.notify_all();
}

// ---- The handle ------------------------------------------------------------------------------------

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::shared_ptr<Channel> channel, std::thread thread)
      : channel_(std::move(channel)), thread_(std::move(thread)) {}

  ~X11Clipboard() override {
    std::unique_lock lock(channel_->mutex);
    channel_->stop = true;
    channel_->poke();
    // A connection stuck on a server that does not answer is left behind rather than waited for.
    if (channel_->answered.wait_for(lock, kX11AnswerLimit, [this] { return channel_->finished; })) {
      lock.unlock();
      thread_.join();
    } else {
      lock.unlock();
      thread_.detach();
    }
  }

  Read read_text(secret::String& text) override {
    auto request = ask(Request::Kind::Read, {});
    if (!request || !request->ok) return Read::Unreadable;
    if (request->read == Read::Text) text = std::move(request->text);
    return request->read;
  }

  bool clear() override { return succeeded(ask(Request::Kind::Clear, {})); }
  bool write_secret(std::string_view text) override { return succeeded(ask(Request::Kind::WriteSecret, text)); }
  bool write_text(std::string_view text) override { return succeeded(ask(Request::Kind::WriteText, text)); }
  std::optional<std::uint64_t> change_count() override {
    if (!channel_->counts.load()) return std::nullopt;
    return channel_->changes.load();
  }

 private:
  static bool succeeded(const std::shared_ptr<Request>& request) { return request && request->ok; }

  // Hands the call to the thread and waits for its answer; none when it does not come in time.
  std::shared_ptr<Request> ask(Request::Kind kind, std::string_view text) {
    const auto start = Clock::now();
    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->text.assign(text.data(), text.size());
    request->deadline = start + kThreadLimit;
    std::unique_lock lock(channel_->mutex);
    if (channel_->finished || channel_->stop) return nullptr;
    channel_->queue.push_back(request);
    channel_->poke();
    if (!channel_->answered.wait_until(lock, start + kX11AnswerLimit,
                                       [&] { return request->state == Request::State::Done; })) {
      request->gave_up = true;
      return nullptr;
    }
    return request;
  }

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> open_x11_clipboard(const std::string& display) {
  auto channel = std::make_shared<Channel>();
  channel->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!channel->wake) return nullptr;
  auto ready = std::make_shared<std::promise<bool>>();
  auto opened = ready->get_future();
  std::thread thread;
  try {
    thread = std::thread([display, channel, ready] {
      runtime::set_thread_name("corvane-clipboard");
      thread_body(display, channel, ready);
    });
  } catch (...) {
    log::failed("clipboard", "starting the clipboard thread");
    return nullptr;  // no thread: the owner tries again at its next use
  }
  if (opened.wait_for(kX11AnswerLimit) != std::future_status::ready || !opened.get()) {
    {
      std::lock_guard lock(channel->mutex);
      channel->stop = true;
    }
    channel->poke();
    thread.detach();
    return nullptr;
  }
  return std::make_unique<X11Clipboard>(std::move(channel), std::move(thread));
}

ClipboardOpener system_clipboard() {
  return [] { return open_x11_clipboard({}); };
}

}  // namespace corvane::platform
