// Owners for GLib memory: a reference of a GObject, or a block from g_malloc (strings that GLib hands
// over with "transfer full"). GLib only, so that the OS layers without a toolkit can use it too.
#pragma once

#include <glib-object.h>

#include <memory>

namespace corvane::platform {

// Gives up what an owner holds with `release` (a unique_ptr never passes it null).
template <auto release>
struct Release {
  void operator()(gpointer p) const { release(p); }
};

// Holds one reference of a GObject: one the caller owns, such as a constructor's result or a
// "transfer full" return, or one taken with g_object_ref.
template <class T>
using GObjectPtr = std::unique_ptr<T, Release<g_object_unref>>;

// Holds memory that GLib allocated for the caller, such as a string from g_strdup or
// g_filename_to_uri.
template <class T = gchar>
using GFreePtr = std::unique_ptr<T, Release<g_free>>;

}  // namespace corvane::platform
