#include "platform/keychain.h"

#include <libsecret/secret.h>

#include "platform/gobject.h"

namespace corvane::platform {

namespace {

// Items are matched by their attributes only, whoever's schema stored them, so that the command-line
// tools of the keyring find the same items.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tarnwick.corvane.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// How long the keyring's unlock prompt may stay open. The store that asks holds its lock meanwhile,
// and a prompt nobody answers must not hold it for ever; afterwards the prompt is dismissed and the
// keyring counts as locked.
constexpr guint kUnlockWaitSeconds = 60;

// Asks the keyring to unlock `objects` (items or collections) with its own prompt, as an
// application asks the platform keychain: the user types the keyring's password there, or
// dismisses it. True when every object is unlocked afterwards.
bool unlock(SecretService* svc, GList* objects) {
  struct Wait {
    GMainContext* context;
    GAsyncResult* result = nullptr;
  } wait{g_main_context_new()};
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  // libsecret's own blocking calls run this way too: the call's replies and the prompt's signals
  // arrive in a context of this thread's own, which runs until the call has finished.
  g_main_context_push_thread_default(wait.context);
  secret_service_unlock(
      svc, objects, cancel.get(),
      +[](GObject*, GAsyncResult* result, gpointer data) {
        static_cast<Wait*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
      },
      &wait);
  GSource* timeout = g_timeout_source_new_seconds(kUnlockWaitSeconds);
  g_source_set_callback(
      timeout,
      +[](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel.get(), nullptr);
  g_source_attach(timeout, wait.context);
  while (wait.result == nullptr) g_main_context_iteration(wait.context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_main_context_pop_thread_default(wait.context);
  g_main_context_unref(wait.context);

  GList* unlocked = nullptr;
  ErrorHolder e;
  const gint count = secret_service_unlock_finish(svc, wait.result, &unlocked, &e.error);
  g_object_unref(wait.result);
  g_list_free_full(unlocked, g_object_unref);
  return e.error == nullptr && count >= 0 && static_cast<guint>(count) == g_list_length(objects);
}

GObjectPtr<SecretService> service_connection() {
  ErrorHolder e;
  return GObjectPtr<SecretService>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error));
}

// Every item with the service and account, locked ones included; false when the search failed.
bool search(SecretService* svc, std::string_view service, std::string_view account, ItemList& out) {
  Attributes attrs(service, account);
  ErrorHolder e;
  out.list = secret_service_search_sync(svc, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &e.error);
  return e.error == nullptr;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() {
  static const bool ready = [] {
    for (GType type : {G_TYPE_DBUS_CONNECTION, SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM,
                       SECRET_TYPE_PROMPT}) {
      g_type_class_unref(g_type_class_ref(type));
    }
    return true;
  }();
  (void)ready;
}

void SecretServiceKeychain::connect() { (void)service_connection(); }

Keychain::Lookup SecretServiceKeychain::get(std::string_view service, std::string_view account) {
  Lookup result;
  auto svc = service_connection();
  if (!svc) return result;
  ItemList items;
  if (!search(svc.get(), service, account, items)) return result;
  if (items.list == nullptr) {
    result.outcome = Outcome::NotFound;
    return result;
  }
  // When every item is locked, the keyring is asked to unlock them (their collection) first.
  bool all_locked = true;
  for (GList* l = items.list; l != nullptr; l = l->next) {
    if (!secret_item_get_locked(static_cast<SecretItem*>(l->data))) all_locked = false;
  }
  if (all_locked && !unlock(svc.get(), items.list)) return result;  // still locked: a failure
  for (GList* l = items.list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // After an unlock the items' cached state is stale, and loading the secret is the test.
    if (!all_locked && secret_item_get_locked(item)) continue;
    ErrorHolder e;
    if (!secret_item_load_secret_sync(item, nullptr, &e.error)) return result;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return result;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    result.password = secret::String(std::string_view(bytes, len));
    secret_value_unref(value);
    result.outcome = Outcome::Found;
    return result;
  }
  return result;  // only locked items: a failure, never "not found"
}

bool SecretServiceKeychain::add(std::string_view service, std::string_view account, std::string_view password) {
  auto svc = service_connection();
  if (!svc) return false;
  ErrorHolder e;
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.error));
  if (!collection) return false;
  if (secret_collection_get_locked(collection.get())) {
    ItemList locked;
    locked.list = g_list_append(nullptr, g_object_ref(collection.get()));
    if (!unlock(svc.get(), locked.list)) return false;
  }
  Attributes attrs(service, account);
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  const std::string label = std::string(service) + " (" + std::string(account) + ")";
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.table, label.c_str(), value,
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &e.error));
  secret_value_unref(value);
  return item != nullptr && e.error == nullptr;
}

bool SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  auto svc = service_connection();
  if (!svc) return false;
  ItemList items;
  if (!search(svc.get(), service, account, items)) return false;
  bool ok = true;
  for (GList* l = items.list; l != nullptr; l = l->next) {
    ErrorHolder e;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &e.error)) ok = false;
  }
  return ok;
}

// --- In memory -----------------------------------------------------------------------------------

Keychain::Lookup MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  Lookup result;
  if (failing_) return result;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) {
    result.outcome = Outcome::NotFound;
  } else {
    result.outcome = Outcome::Found;
    result.password = it->second;
  }
  return result;
}

bool MemoryKeychain::add(std::string_view service, std::string_view account, std::string_view password) {
  std::lock_guard lock(mutex_);
  if (failing_) return false;
  items_.insert_or_assign({std::string(service), std::string(account)}, secret::String(password));
  return true;
}

bool MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failing_) return false;
  items_.erase({std::string(service), std::string(account)});
  return true;
}

void MemoryKeychain::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace corvane::platform
