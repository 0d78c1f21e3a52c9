#include "shell/gtk/scheme.h"

#include <libsoup/soup.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "platform/gobject.h"

namespace corvane::shell::gtk {

using platform::GObjectPtr;

namespace {

constexpr guint kWorkers = 4;

struct Job {
  // A reference of the job's own, released by finish() on the UI thread. When the loop has ended
  // first it goes with the process: a request is never released on a worker.
  WebKitURISchemeRequest* request;
  std::string url;
  std::shared_ptr<AssetScheme::Handler> handler;
};

// Answers the request and lets go of the job's reference to it (on the UI thread).
void finish(WebKitURISchemeRequest* job_request, SchemeResponse response) {
  const GObjectPtr<WebKitURISchemeRequest> request(job_request);
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);  // the stream holds it
  const GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                        soup_status_get_phrase(static_cast<guint>(response.status)));
  // The headers replace every header of the response, Content-Type included: it goes in them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request.get(), reply.get());
}

}  // namespace

AssetScheme::~AssetScheme() {
  if (workers_ != nullptr) g_thread_pool_free(workers_, FALSE, TRUE);
}

bool AssetScheme::serve(WebKitWebContext* context, std::string& error) {
  GError* pool_error = nullptr;
  workers_ = g_thread_pool_new(&AssetScheme::work, this, kWorkers, FALSE, &pool_error);
  if (workers_ == nullptr) {
    error = pool_error != nullptr ? pool_error->message : "cannot create the asset workers";
    g_clear_error(&pool_error);
    return false;
  }
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &AssetScheme::on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return true;
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<AssetScheme*>(data);
  auto* job = new Job{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), webkit_uri_scheme_request_get_uri(request),
                      self->handler_};
  g_thread_pool_push(self->workers_, job, nullptr);
}

void AssetScheme::work(gpointer data, gpointer scheme) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  auto* self = static_cast<AssetScheme*>(scheme);
  SchemeResponse response{404, "text/plain", {}, "not found"};
  if (job->handler && *job->handler) {
    try {
      response = (*job->handler)(job->url);
    } catch (...) {
      log::failed("shell", "an app:// request");
      response = SchemeResponse{500, "text/plain", {}, "internal error"};
    }
  }
  WebKitURISchemeRequest* request = job->request;
  if (!self->ui_.post([request, response = std::move(response)]() mutable { finish(request, std::move(response)); })) {
    // The loop has ended; the request goes with the process.
  }
}

}  // namespace corvane::shell::gtk
