/*
 * Reads, writes and deletes keyring items through libsecret with blocking calls, and probes the
 * session for a usable keyring without starting one. libsecret and GIO are reached through
 * function tables loaded on first use, so probe(), lookup(), store() and clear() test
 * libraries().api before touching either table. They then build a Deadline, whose cancellable goes
 * into the blocking calls and is cancelled by a timer thread when time runs out. The Deadlines
 * also register in one shared set, through which cancelPending() reaches calls on other threads.
 * Errors come back as text from describe(), which also frees them.
 */
#include "platform/SecretService.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/GioApi.h"
#include "platform/SharedLibrary.h"

namespace ql::secretservice {

namespace {

// libsecret, opened with the first call that needs it, as GIO is.
#define QL_SECRET_FUNCTIONS(F)                                          \
    F(service_get_sync, secret_service_get_sync)                        \
    F(collection_for_alias_sync, secret_collection_for_alias_sync)      \
    F(collection_get_locked, secret_collection_get_locked)              \
    F(password_lookupv_binary_sync, secret_password_lookupv_binary_sync) \
    F(password_storev_binary_sync, secret_password_storev_binary_sync)  \
    F(password_clearv_sync, secret_password_clearv_sync)                \
    F(value_new, secret_value_new)                                      \
    F(value_get, secret_value_get)                                      \
    F(value_unref, secret_value_unref)

// The same function list declares these pointers and resolves them in libraries(), so the two
// cannot drift apart.
struct SecretApi {
    QL_SECRET_FUNCTIONS(QL_LIBRARY_FUNCTION)
};

constexpr const char* kSecretSoname = "libsecret-1.so.0";

// Both tables, or why they cannot be had.
const GioLibraryApi<SecretApi>& libraries() {
    // Loaded once, on first use, and the outcome is kept: after a failed load later calls report
    // the same error instead of trying again.
    static const auto l = loadGioLibraryApi<SecretApi>(
        kSecretSoname, "keyring library", [](SharedLibrary& library, SecretApi& api) { QL_SECRET_FUNCTIONS(QL_LIBRARY_RESOLVE) });
    return l;
}

// Both accessors dereference without a check, so they may only be reached once libraries().api has
// been tested.
const GioApi& gio() { return *libraries().gio; }
const SecretApi& secretApi() { return *libraries().api; }

const SecretSchema* schema() {
    // Static because a pointer to it is handed out. With SECRET_SCHEMA_NONE the schema name takes
    // part in matching, so changing the name or the attribute names would leave items already
    // stored unfindable. The null entry ends the attribute list.
    static const SecretSchema s = {
        "app.quenlo.Keychain",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// The calls under way, which cancelPending() cancels. Never destroyed: used while the
// process exits.
struct Pending {
    std::mutex m;
    std::set<GCancellable*> calls;
    // Once set it stays set, so calls begun after cancelPending() are cancelled too.
    bool cancelAll = false;
};
Pending& pending() {
    static auto* p = new Pending();
    return *p;
}

// Cancels the call it guards when it has not returned in time.
class Deadline {
public:
    explicit Deadline(int seconds) : seconds_(seconds), cancellable_(gio().cancellable_new()), timer_([this] { run(); }) {
        // Inserting and reading the flag under one lock leaves no gap: either cancelPending()
        // finds this call in the set, or this call sees cancelAll and starts out cancelled.
        std::lock_guard<std::mutex> l(pending().m);
        pending().calls.insert(cancellable_);
        if (pending().cancelAll) gio().cancellable_cancel(cancellable_);
    }
    ~Deadline() {
        {
            // Leaves the set before the unref below, so cancelPending() never meets a freed
            // cancellable. The block ends the lock before the join.
            std::lock_guard<std::mutex> l(pending().m);
            pending().calls.erase(cancellable_);
        }
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        // The timer thread may still be using cancellable_, so it must have ended before the
        // reference is dropped.
        timer_.join();
        gio().object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate is checked before waiting, so a call that finishes before this thread gets
        // going is not missed, and spurious wake-ups do not cancel early. wait_for yields false
        // only if the time passed with done_ still false.
        if (!cv_.wait_for(l, std::chrono::seconds(seconds_), [this] { return done_; }))
            gio().cancellable_cancel(cancellable_);
    }

    int seconds_;
    GCancellable* cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last because members are initialised in this order: the thread starts at once and
    // uses the fields above.
    std::thread timer_;
};

// The attributes point into the strings given; the table must not outlive them.
class Attributes {
public:
    Attributes(const std::string& service, const std::string& account)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        // The table was made without destroy functions, so it neither copies nor frees these
        // strings; the casts only satisfy GLib's non-const signature.
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

// Takes ownership of the error and frees it, so callers must not use it afterwards. Null is
// accepted, for calls that fail without setting one. A cancelled call, whether timed out or
// stopped by cancelPending(), reads as no answer.
std::string describe(GError* error) {
    std::string out;
    if (!error) {
        out = "the Secret Service did not say why";
    } else if (gio().isCancelled(error)) {
        out = "the Secret Service did not answer";
    } else {
        out = error->message ? error->message : "unknown error";
    }
    if (error) g_error_free(error);
    return out;
}

Result failed(GError* error, std::string& out) {
    out = describe(error);
    return Result::Failed;
}

constexpr const char* kNoBusAddress = "disabled:";

}  // namespace

void cancelPending() {
    std::lock_guard<std::mutex> l(pending().m);
    // Set under the same lock as the loop, which also keeps the listed cancellables alive while
    // they are cancelled.
    pending().cancelAll = true;
    for (GCancellable* c : pending().calls) gio().cancellable_cancel(c);
}

bool sessionBusExists() {
    // A non-empty address settles the matter without trying it; an empty one counts as unset and
    // falls through to the socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address) != kNoBusAddress;
    // The libraries take the desktop's socket only when it is the user's own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks at /run/user/1000/bus, which must be a socket
    // owned by the effective user.
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

void preventBusAutolaunch() {
    // Overwriting matters when the variable exists but is empty. From then on sessionBusExists()
    // answers false, even if a socket appears later.
    if (!sessionBusExists()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress, 1);
}

Probe probe() {
    Probe p;
    if (!sessionBusExists()) {
        p.state = Probe::State::NoBus;
        p.error = "no session bus";
        return p;
    }
    if (!libraries().api) {
        // The state stays at its default, Failed, here and in the other early returns that set
        // only the error.
        p.error = libraries().error;
        return p;
    }
    // One deadline spans all the steps below, so together they get 20 seconds, not 20 each.
    Deadline deadline(kTimeoutSeconds);
    GError* err = nullptr;
    GDBusConnection* bus = gio().bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err);
    if (!bus) {
        p.state = Probe::State::NoBus;
        p.error = describe(err);
        return p;
    }
    // Asked of the bus itself, which then starts nothing: a keyring that is not running
    // stays so.
    GVariant* reply = gio().dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kTimeoutSeconds * 1000, deadline.cancellable(), &err);
    gio().object_unref(bus);
    if (!reply) {
        p.error = describe(err);
        return p;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) {
        p.state = Probe::State::NoKeyring;
        p.error = "no keyring is running";
        return p;
    }
    SecretService* service = secretApi().service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &err);
    if (!service) {
        p.error = describe(err);
        return p;
    }
    SecretCollection* collection = secretApi().collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, deadline.cancellable(), &err);
    gio().object_unref(service);
    // The error is tested, not the pointer: a null collection without an error means there is no
    // default one, which still counts as Ready.
    if (err) {
        if (collection) gio().object_unref(collection);
        p.error = describe(err);
        return p;
    }
    p.hasDefaultCollection = collection != nullptr;
    if (collection) {
        p.defaultCollectionLocked = secretApi().collection_get_locked(collection);
        gio().object_unref(collection);
    }
    p.state = Probe::State::Ready;
    return p;
}

Result lookup(const std::string& service, const std::string& account, Bytes& secret, std::string& error) {
    if (!libraries().api) {
        error = libraries().error;
        return Result::Failed;
    }
    Attributes attributes(service, account);
    Deadline deadline(kPromptTimeoutSeconds);
    GError* err = nullptr;
    SecretValue* value =
        secretApi().password_lookupv_binary_sync(schema(), attributes.get(), deadline.cancellable(), &err);
    if (err) {
        if (value) secretApi().value_unref(value);
        return failed(err, error);
    }
    // No value and no error means nothing matched; `secret` is left untouched.
    if (!value) return Result::NotFound;
    gsize length = 0;
    const gchar* bytes = secretApi().value_get(value, &length);
    // The bytes belong to `value`, so they are copied before it is released. The explicit length
    // keeps secrets containing zero bytes whole.
    secret.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secretApi().value_unref(value);
    return Result::Ok;
}

Result store(const std::string& service, const std::string& account, const Bytes& secret, std::string& error) {
    if (!libraries().api) {
        error = libraries().error;
        return Result::Failed;
    }
    Attributes attributes(service, account);
    // The name keyring tools show: service "mail" and account "ann" give "Quenlo: mail (ann)".
    // Lookups go by the attributes, not by this.
    const std::string label = "Quenlo: " + service + " (" + account + ")";
    SecretValue* value = secretApi().value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                          "application/octet-stream");
    Deadline deadline(kPromptTimeoutSeconds);
    GError* err = nullptr;
    gboolean ok = secretApi().password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), value, deadline.cancellable(), &err);
    secretApi().value_unref(value);
    // A false result without an error also counts as failure; describe() then supplies a generic
    // text.
    if (!ok || err) return failed(err, error);
    return Result::Ok;
}

Result clear(const std::string& service, const std::string& account, std::string& error) {
    if (!libraries().api) {
        error = libraries().error;
        return Result::Failed;
    }
    Attributes attributes(service, account);
    Deadline deadline(kPromptTimeoutSeconds);
    GError* err = nullptr;
    gboolean removed = secretApi().password_clearv_sync(schema(), attributes.get(), deadline.cancellable(), &err);
    if (err) return failed(err, error);
    // False without an error means no item matched.
    return removed ? Result::Ok : Result::NotFound;
}

}  // namespace ql::secretservice
