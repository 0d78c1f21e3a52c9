#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace corvane::platform {
namespace {

// The keyring's calls run on pool threads while the UI thread starts D-Bus users of its own (the
// tray's watch). Making the keychain sets up, on the making thread, every class those calls would
// otherwise initialise on a pool thread, where GLib can deadlock against the UI thread. Under ctest
// each test runs in a process of its own, where nothing has set these classes up yet.
TEST(SecretServiceKeychain, MakingItSetsUpTheClassesItsCallsUse) {
  const GType types[] = {G_TYPE_DBUS_CONNECTION, SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM,
                         SECRET_TYPE_PROMPT};
  for (GType type : types) {
    if (g_type_class_peek(type) != nullptr) GTEST_SKIP() << g_type_name(type) << " was set up by an earlier test";
  }

  SecretServiceKeychain keychain;

  for (GType type : types) EXPECT_NE(g_type_class_peek(type), nullptr) << g_type_name(type);
}

}  // namespace
}  // namespace corvane::platform
