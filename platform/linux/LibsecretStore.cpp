#include "platform/linux/LibsecretStore.h"

#include <string.h>

#include <memory>
#include <utility>

#include <libsecret/secret.h>

namespace {

// Shown by keyring managers beside the item.
constexpr const char* itemLabel = "Veyra";

const SecretSchema& passwordSchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "dev.veyra.password";
        // Stored with the schema's name, but found by service and account
        // alone: a locked keyring hides the schema name of its items, and a
        // search that asked for it would take a locked item for a missing one.
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

struct GObjectRelease {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectRelease>;

struct GErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, GErrorRelease>;

struct HashTableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// The error our prompt handler answers with: the store wanted to ask the
// user, and nobody was asked.
GQuark refusedPromptQuark() { return g_quark_from_static_string("veyra-refused-prompt"); }

std::int32_t statusFor(const GError* error) {
    if (g_error_matches(error, refusedPromptQuark(), 0) || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return KeychainStatus::interactionNotAllowed;
    return KeychainStatus::notAvailable;
}

}  // namespace

// A SecretService whose prompts fail at once. libsecret hands every prompt
// the service asks for (unlocking a collection, creating the default one,
// confirming a deletion) to these class functions, so no path through the
// library can put a dialog in front of the user.
struct VeyraQuietService {
    SecretService parent;
};
struct VeyraQuietServiceClass {
    SecretServiceClass parent_class;
};
G_DEFINE_TYPE(VeyraQuietService, veyra_quiet_service, SECRET_TYPE_SERVICE)

static GVariant* veyra_quiet_service_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                                                 GError** error) {
    g_set_error_literal(error, refusedPromptQuark(), 0, "the secret service wanted to ask the user");
    return nullptr;
}

static void veyra_quiet_service_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                                             GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(self, nullptr, callback, data);
    g_task_return_new_error(task, refusedPromptQuark(), 0, "%s", "the secret service wanted to ask the user");
    g_object_unref(task);
}

static GVariant* veyra_quiet_service_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// libsecret 0.20 points every service proxy at the process's shared
// session-bus connection as it is built. That connection ends the process
// when the bus goes away, and once a connection attempt to a bus that hung
// was given up, it keeps failing for as long as the attempt lingers. This
// proxy uses the private connection it is given instead.
static GObject* veyra_quiet_service_constructor(GType type, guint count, GObjectConstructParam* parameters) {
    GObject* object = G_OBJECT_CLASS(veyra_quiet_service_parent_class)->constructor(type, count, parameters);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    // Named only where the library has not named it already: the proxy
    // would keep the first copies and leak them.
    if (!g_dbus_proxy_get_object_path(G_DBUS_PROXY(object)))
        g_object_set(object, "g-name", "org.freedesktop.secrets", "g-object-path", "/org/freedesktop/secrets",
                     "g-interface-name", "org.freedesktop.Secret.Service", nullptr);
    return object;
}

static void veyra_quiet_service_class_init(VeyraQuietServiceClass* klass) {
    G_OBJECT_CLASS(klass)->constructor = veyra_quiet_service_constructor;
    klass->parent_class.prompt_sync = veyra_quiet_service_prompt_sync;
    klass->parent_class.prompt_async = veyra_quiet_service_prompt_async;
    klass->parent_class.prompt_finish = veyra_quiet_service_prompt_finish;
}

static void veyra_quiet_service_init(VeyraQuietService*) {}

namespace {

// One operation with the secret service: a bus connection, service proxy
// and session of its own, and a private main context on the calling thread
// that runs only this operation's calls. A timer on that context cancels
// everything still pending once the deadline passes; every call takes the
// same cancellable, so nothing waits past it for long.
class Exchange {
public:
    explicit Exchange(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer_,
            [](gpointer cancellable) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
                return G_SOURCE_REMOVE;
            },
            cancellable_, nullptr);
        g_source_attach(timer_, context_);
    }

    ~Exchange() {
        // The last reference closes the connection from the bus's side,
        // which ends the session and anything else the service still holds
        // for it. Closing it explicitly instead would leave the close's
        // completion queued on this context after it is gone.
        service_.reset();
        connection_.reset();
        g_source_destroy(timer_);
        g_source_unref(timer_);
        // Lets released objects finish their clean-up callbacks here rather
        // than leak them with the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Connects to the session bus and opens a session with the secret
    // service; the status when that failed.
    std::int32_t open() {
        GError* raw = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &raw);
        if (!address) return fail(raw);
        Ref<GAsyncResult> connected = await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer slot) {
            g_dbus_connection_new_for_address(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, done, slot);
        });
        g_free(address);
        connection_.reset(g_dbus_connection_new_for_address_finish(connected.get(), &raw));
        if (!connection_) return fail(raw);

        Ref<GAsyncResult> opened = await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer slot) {
            g_async_initable_new_async(veyra_quiet_service_get_type(), G_PRIORITY_DEFAULT, cancellable, done, slot,
                                       "g-connection", connection_.get(), "flags", SECRET_SERVICE_OPEN_SESSION,
                                       nullptr);
        });
        Ref<GObject> source(g_async_result_get_source_object(opened.get()));
        GObject* service = g_async_initable_new_finish(G_ASYNC_INITABLE(source.get()), opened.get(), &raw);
        if (!service) return fail(raw);
        service_.reset(SECRET_SERVICE(service));
        return KeychainStatus::success;
    }

    SecretService* service() const { return service_.get(); }

    // Starts one asynchronous call with start(cancellable, callback, slot)
    // and runs this operation's context until it completes. Once the
    // deadline has passed, calls complete at once as cancelled.
    template <class Start>
    Ref<GAsyncResult> await(Start start) {
        GAsyncResult* result = nullptr;
        start(cancellable_, &Exchange::completed, &result);
        while (!result) g_main_context_iteration(context_, TRUE);
        return Ref<GAsyncResult>(result);
    }

    static std::int32_t fail(GError* raw) {
        const Error error(raw);
        return statusFor(error.get());
    }

private:
    static void completed(GObject*, GAsyncResult* result, gpointer slot) {
        *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    Ref<GDBusConnection> connection_;
    Ref<SecretService> service_;
};

std::unique_ptr<GHashTable, HashTableRelease> attributesFor(const SecretItemQuery& query) {
    std::unique_ptr<GHashTable, HashTableRelease> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
    return attributes;
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

namespace {

struct ItemListRelease {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemListRelease>;

// The items matching `query`, locked ones included, with their secrets only
// when `loadSecrets`; the status when the search failed. No unlock flag: a
// locked item is reported, never opened.
std::int32_t search(Exchange& exchange, const SecretItemQuery& query, bool loadSecrets, Items& found) {
    if (const std::int32_t status = exchange.open(); status != KeychainStatus::success) return status;
    const auto attributes = attributesFor(query);
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    Ref<GAsyncResult> searched = exchange.await([&](GCancellable* cancellable, GAsyncReadyCallback done,
                                                    gpointer slot) {
        secret_service_search(exchange.service(), &passwordSchema(), attributes.get(), flags, cancellable, done, slot);
    });
    GError* raw = nullptr;
    found.reset(secret_service_search_finish(exchange.service(), searched.get(), &raw));
    return raw ? Exchange::fail(raw) : KeychainStatus::success;
}

}  // namespace

SecretRead LibsecretStore::read(const SecretItemQuery& query) {
    Exchange exchange(limit_);
    Items items;
    if (const std::int32_t status = search(exchange, query, true, items); status != KeychainStatus::success)
        return {status, std::nullopt};

    SecretRead read{KeychainStatus::itemNotFound, std::nullopt};
    for (GList* entry = items.get(); entry; entry = entry->next) {
        SecretItem* item = SECRET_ITEM(entry->data);
        if (secret_item_get_locked(item)) {
            if (read.status == KeychainStatus::itemNotFound) read.status = KeychainStatus::interactionNotAllowed;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            // Unlocked, yet its secret did not arrive: the service failed.
            read.status = KeychainStatus::notAvailable;
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        read.status = KeychainStatus::success;
        read.bytes = secretString(std::string_view(bytes, length));
        secret_value_unref(value);
        break;
    }
    return read;
}

std::int32_t LibsecretStore::find(const SecretItemQuery& query) {
    Exchange exchange(limit_);
    Items items;
    if (const std::int32_t status = search(exchange, query, false, items); status != KeychainStatus::success)
        return status;
    std::int32_t status = KeychainStatus::itemNotFound;
    for (GList* entry = items.get(); entry; entry = entry->next) {
        if (!secret_item_get_locked(SECRET_ITEM(entry->data))) return KeychainStatus::success;
        status = KeychainStatus::interactionNotAllowed;
    }
    return status;
}

std::int32_t LibsecretStore::remove(const SecretItemQuery& query) {
    Exchange exchange(limit_);
    if (const std::int32_t status = exchange.open(); status != KeychainStatus::success) return status;

    const auto attributes = attributesFor(query);
    // Removes unlocked items only; a locked one stays as it is.
    Ref<GAsyncResult> cleared = exchange.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer slot) {
        secret_service_clear(exchange.service(), &passwordSchema(), attributes.get(), cancellable, done, slot);
    });
    GError* raw = nullptr;
    secret_service_clear_finish(exchange.service(), cleared.get(), &raw);
    return raw ? Exchange::fail(raw) : KeychainStatus::success;
}

std::int32_t LibsecretStore::add(const SecretItemQuery& query, std::string_view bytes) {
    Exchange exchange(limit_);
    if (const std::int32_t status = exchange.open(); status != KeychainStatus::success) return status;

    const auto attributes = attributesFor(query);
    // Copied into the library's non-swappable memory, which it wipes on release.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    Ref<GAsyncResult> stored = exchange.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer slot) {
        secret_service_store(exchange.service(), &passwordSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                             itemLabel, value, cancellable, done, slot);
    });
    secret_value_unref(value);
    GError* raw = nullptr;
    const bool ok = secret_service_store_finish(exchange.service(), stored.get(), &raw);
    if (!ok) return raw ? Exchange::fail(raw) : KeychainStatus::notAvailable;
    return KeychainStatus::success;
}

SecretStore& platformSecretStore() {
    static LibsecretStore store;
    return store;
}

void wipeSecret(std::string& secret) {
    // The spare capacity may still hold an older, longer secret.
    secret.resize(secret.capacity());
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
