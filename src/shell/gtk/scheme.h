// The application's own origin, corvane://localhost: requests are answered by the program's handler
// on a pool of workers, off the UI thread, and finished on the UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "shell/shell.h"

namespace corvane::shell::gtk {

class AssetScheme {
 public:
  using Handler = std::function<SchemeResponse(const std::string& url)>;

  // Answers travel to the UI thread through `ui`'s queue.
  explicit AssetScheme(Shell& ui) : ui_(ui) {}
  // Lets the requests already taken finish (their answers find the loop ended) and ends the workers.
  ~AssetScheme();
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  // Starts the workers and registers the scheme on `context` as a secure origin that may be
  // fetched across origins. False, with the reason in `error`, when the workers cannot start.
  bool serve(WebKitWebContext* context, std::string& error);
  // Without a handler every request answers 404. Requests already taken keep the handler they
  // started with.
  void set_handler(Handler handler) { handler_ = std::make_shared<Handler>(std::move(handler)); }

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  static void work(gpointer job, gpointer self);

  Shell& ui_;
  std::shared_ptr<Handler> handler_;
  GThreadPool* workers_ = nullptr;
};

}  // namespace corvane::shell::gtk
