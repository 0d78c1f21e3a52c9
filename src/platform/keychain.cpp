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
  for (GList* l = items.list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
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
  if (!collection || secret_collection_get_locked(collection.get())) return false;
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
