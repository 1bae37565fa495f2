// The test's hands on the user's keyring, as the user:
//   keyring-probe default-session   new items go to the session collection
//   keyring-probe default-login     new items go to the login collection
//   keyring-probe store             the secret on standard input, into the login collection
//   keyring-probe lock              locks the login collection
//   keyring-probe lookup            prints the stored secret, unlocking (and so prompting) as needed
// Exits 0 on success.
// Collections by their paths: the login one is no alias.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSession = "/org/freedesktop/secrets/collection/session";

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "dev.veyra.test.probe";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"what", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

int fail(const char* what, GError* error) {
    std::fprintf(stderr, "%s: %s\n", what, error ? error->message : "failed");
    g_clear_error(&error);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string command = argv[1];
    GError* error = nullptr;
    if (command == "lookup") {
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "what", "probe", nullptr);
        if (!secret) return fail("lookup", error);
        std::printf("secret:%s\n", secret);
        secret_password_free(secret);
        return 0;
    }
    if (command == "store") {
        const std::string secret{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        if (!secret_password_store_sync(schema(), kLogin, "Veyra test probe", secret.c_str(), nullptr, &error, "what",
                                        "probe", nullptr))
            return fail("store", error);
        return 0;
    }
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return fail("service", error);
    int status = 2;
    const char* path = command == "default-session" ? kSession : kLogin;
    const bool alias = command == "default-session" || command == "default-login";
    SecretCollection* collection =
        secret_collection_new_for_dbus_path_sync(service, path, SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
        status = fail("collection", error);
    } else if (alias) {
        status =
            secret_service_set_alias_sync(service, "default", collection, nullptr, &error) ? 0 : fail("alias", error);
    } else if (command == "lock") {
        GList* objects = g_list_append(nullptr, collection);
        status = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) >= 0 ? 0 : fail("lock", error);
        g_list_free(objects);
    }
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return status;
}
