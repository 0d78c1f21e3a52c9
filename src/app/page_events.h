// Page events: how the program tells the web application in the main window what happened.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "host/app.h"

namespace corvane {

// Page events the application shell raises. Names are fixed texts made of lower-case letters,
// digits, ":" and "-", so they go into scripts unescaped.
namespace events {
inline constexpr std::string_view kLock = "corvane:lock";
inline constexpr std::string_view kPanic = "corvane:panic";
inline constexpr std::string_view kAddLogin = "corvane:add-login";
inline constexpr std::string_view kOpenQuickAccess = "corvane:open-quick-access";
inline constexpr std::string_view kPresentationToggle = "corvane:presentation-toggle";
inline constexpr std::string_view kOpenGuard = "corvane:open-guard";
inline constexpr std::string_view kAlert = "corvane:alert";
inline constexpr std::string_view kDownloadFinished = "corvane:download-finished";
inline constexpr std::string_view kRemoteState = "corvane:remote-state";
inline constexpr std::string_view kRemoteBar = "corvane:remote-bar";
}  // namespace events

// "window.dispatchEvent(new Event('<name>'));"
std::string event_script(std::string_view name);

// "window.dispatchEvent(new CustomEvent('<name>',{detail:<compact JSON, keys sorted>}));"
std::string event_script(std::string_view name, const nlohmann::json& detail);
// The same with a record's detail, its keys in their own order.
std::string record_event_script(std::string_view name, const json::Ordered& detail);

// Hands a script to the main window's web view (queued when called off the UI thread). False when
// there is no main window or the event loop has ended.
bool eval_checked(App& app, std::string script);

// From any thread: on the UI thread, optionally shows the main window and asks for the user's
// attention, then dispatches the event with its detail into the main window. Runs before returning
// when called on the UI thread; dropped silently once the event loop has ended.
void notify_page(App& app, std::string_view name, nlohmann::json detail, bool show);

}  // namespace corvane
