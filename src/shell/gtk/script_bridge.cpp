#include "shell/gtk/script_bridge.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

using platform::GFreePtr;
using platform::GObjectPtr;

namespace {

// The name of the script message handler behind window.__CV_INVOKE__.
constexpr const char* kHandlerName = "corvane";
constexpr const char* kOwnOriginPattern = "corvane://localhost/*";

// Installed first in every web view, on pages of the application's own origin only. Results travel
// as JSON text and are parsed in the page: a value handed over as an object would lose the order of
// its keys on the way between the processes.
constexpr const char* kBridgeScript =
    "(()=>{const m=window.webkit&&window.webkit.messageHandlers;const h=m&&m.corvane;if(!h)return;"
    "const post=h.postMessage.bind(h);const parse=JSON.parse;"
    "Object.defineProperty(window,'__CV_INVOKE__',{value:(cmd,args)=>{try{"
    "return post({cmd:String(cmd),args:args===undefined?null:args}).then((t)=>parse(t));}"
    "catch(e){return Promise.reject(e);}},"
    "enumerable:false,configurable:false,writable:false});})();";

// Hands the page the answer's JSON text as a string made in `context`.
void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  const GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  if (value != nullptr) {
    webkit_script_message_reply_return_value(reply, value.get());
  } else {
    webkit_script_message_reply_return_error_message(reply, Bridge::kUnavailable);
  }
}

// The page's pending reply; answered and released on the UI thread. The reply is released by
// answer() only: a reply dropped because the loop has ended goes with the process, never released
// on the worker thread that happened to drop it.
//
// WebKit reads an answer's value through its shared script context of the moment, which it lets go
// after some seconds without use and makes anew when next needed; a value made in any other context
// corrupts its heap. The message's own context is that context only while the message is being
// handled. An answer given then is made in it; a later one waits for a trivial evaluation in the
// calling window, whose result hands over the context of the moment.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string window;
  // The message's context while its handler runs (borrowed from its value), then null.
  JSCContext* signal_context = nullptr;

  void answer(const Windows& windows, const Reply& r) {
    if (!r.ok) {
      const std::string text = r.value.is_string() ? r.value.get<std::string>() : json::compact(r.value);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
      return;
    }
    std::string text = json::compact(r.value);
    if (signal_context != nullptr) {
      return_text(reply, signal_context, text);
      webkit_script_message_reply_unref(reply);
      return;
    }
    const Window* w = windows.find(window);
    if (w == nullptr) {
      // The page has gone with its window: nobody is left to read the answer.
      webkit_script_message_reply_unref(reply);
      return;
    }
    trace("bridge: a late answer waits for the script context of the moment");
    struct Late {
      WebKitScriptMessageReply* reply;
      std::string text;
    };
    webkit_web_view_evaluate_javascript(
        w->view, "0", 1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Late> late(static_cast<Late*>(data));
          GError* error = nullptr;
          const GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
          if (error != nullptr) g_error_free(error);
          if (value != nullptr) {
            return_text(late->reply, jsc_value_get_context(value.get()), late->text);
          } else {
            webkit_script_message_reply_return_error_message(late->reply, Bridge::kUnavailable);
          }
          webkit_script_message_reply_unref(late->reply);
        },
        new Late{reply, std::move(text)});
  }
};

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Runs `done` once the web view has finished with the script. The task that WebKit starts holds the
// web view until it finishes, and always finishes: with the script's value, or with an error when the
// page threw or went away.
void run_script_then(WebKitWebView* view, const std::string& script, std::function<void()> done) {
  auto* held = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*then)();
      },
      held);
}

std::string js_string_property(JSCValue* object, const char* name, bool& ok) {
  const GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  ok = v != nullptr && jsc_value_is_string(v.get());
  std::string out;
  if (ok) {
    const GFreePtr<char> s(jsc_value_to_string(v.get()));
    out = s != nullptr ? s.get() : "";
  }
  return out;
}

}  // namespace

GObjectPtr<WebKitUserContentManager> ScriptBridge::page_content(const std::vector<std::string>& init_scripts) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName, nullptr);
  g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&ScriptBridge::on_script_message), this);
  const char* allow[] = {kOwnOriginPattern, nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(kBridgeScript);
  for (const auto& source : init_scripts) add_script(source);
  return content;
}

void ScriptBridge::attach(Window& w) {
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&ScriptBridge::on_load_changed), this);
}

// A failed load finishes too (after load-failed): the scripts then go to the error page rather
// than wait for a load that will not come.
void ScriptBridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<ScriptBridge*>(data);
  Window* w = self->windows_.find_view(view);
  if (w == nullptr || w->scripts.loaded()) return;
  std::deque<PageScripts::Waiting> waiting = w->scripts.finish_first_load();
  trace("window " + w->label + " loaded: " + std::to_string(waiting.size()) + " waiting script(s) evaluated");
  for (PageScripts::Waiting& script : waiting) {
    if (script.settled) {
      run_script_then(view, script.script, std::move(script.settled));
    } else {
      run_script(view, script.script);
    }
  }
}

bool ScriptBridge::evaluate(std::string_view label, std::string script) {
  if (!windows_.has(label)) return false;
  return ui_.run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
    Window* w = windows_.find(label);
    if (w == nullptr) return;
    if (!w->scripts.loaded()) {
      w->scripts.keep(w->label, std::move(script));
      return;
    }
    run_script(w->view, script);
  });
}

bool ScriptBridge::evaluate_then(std::string_view label, std::string script, std::function<void()> done) {
  if (!windows_.has(label)) return false;
  return ui_.run_on_ui([this, label = std::string(label), script = std::move(script), done = std::move(done)]() mutable {
    Window* w = windows_.find(label);
    if (w == nullptr) return done();
    if (!w->scripts.loaded()) {
      // Settled from inside the queue (a drop, the window's end): the sender hears of it on a turn of
      // its own, not in the middle of that step.
      w->scripts.keep(w->label, std::move(script), [this, done = std::move(done)] { (void)ui_.post(done); });
      return;
    }
    run_script_then(w->view, script, std::move(done));
  });
}

gboolean ScriptBridge::on_script_message(WebKitUserContentManager* content, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<ScriptBridge*>(data);
  Window* w = self->windows_.find_content(content);
  if (w == nullptr) return FALSE;  // the window has gone: WebKit answers as for no handler
  auto pending = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), w->label, jsc_value_get_context(value)});
  auto deliver = [self, pending](Reply r) {
    trace(std::string("bridge: reply ") + (r.ok ? "ok" : "error"));
    if (self->ui_.is_ui_thread()) {
      pending->answer(self->windows_, r);
    } else {
      self->ui_.post([self, pending, r = std::move(r)] { pending->answer(self->windows_, r); });
    }
  };

  Invocation invocation;
  invocation.window = w->label;
  const char* uri = webkit_web_view_get_uri(w->view);
  invocation.url = uri != nullptr ? uri : "";
  bool ok = jsc_value_is_object(value);
  if (ok) invocation.command = js_string_property(value, "cmd", ok);
  if (ok) {
    const GObjectPtr<JSCValue> args(jsc_value_object_get_property(value, "args"));
    if (args == nullptr || jsc_value_is_null(args.get()) || jsc_value_is_undefined(args.get())) {
      invocation.args = nullptr;
    } else {
      const GFreePtr<char> text(jsc_value_to_json(args.get(), 0));
      auto parsed = text != nullptr ? json::parse(text.get()) : std::nullopt;
      ok = parsed && parsed->is_object();
      if (ok) invocation.args = std::move(*parsed);
    }
  }
  if (!ok) {
    deliver(Reply::error(Bridge::kInvalidArgs));
    return TRUE;
  }
  trace("bridge: call window=" + invocation.window + " command=" + invocation.command);
  self->bridge_.call(std::move(invocation), deliver, [self](const std::string& label, bool on) {
    if (!self->windows_.set_content_protected(label, on)) return false;
    trace("window " + label + " content protected " + (on ? "on" : "off"));
    return true;
  });
  pending->signal_context = nullptr;
  return TRUE;
}

}  // namespace corvane::shell::gtk
