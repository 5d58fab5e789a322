#include "platform/SecretService.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ql::secretservice {

namespace {

const SecretSchema* schema() {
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

// Cancels the call it guards when it has not returned in time.
class Deadline {
public:
    Deadline() : cancellable_(g_cancellable_new()), timer_([this] { run(); }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(kTimeoutSeconds), [this] { return done_; }))
            g_cancellable_cancel(cancellable_);
    }

    GCancellable* cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread timer_;
};

// The attributes point into the strings given; the table must not outlive them.
class Attributes {
public:
    Attributes(const std::string& service, const std::string& account)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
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

Result failed(GError* error, std::string& out) {
    if (!error) {
        out = "the Secret Service did not say why";
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        out = "the Secret Service did not answer";
    } else {
        out = error->message ? error->message : "unknown error";
    }
    if (error) g_error_free(error);
    return Result::Failed;
}

}  // namespace

Result lookup(const std::string& service, const std::string& account, Bytes& secret, std::string& error) {
    Attributes attributes(service, account);
    Deadline deadline;
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema(), attributes.get(), deadline.cancellable(), &err);
    if (err) {
        if (value) secret_value_unref(value);
        return failed(err, error);
    }
    if (!value) return Result::NotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    secret.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return Result::Ok;
}

Result store(const std::string& service, const std::string& account, const Bytes& secret, std::string& error) {
    Attributes attributes(service, account);
    const std::string label = "Quenlo: " + service + " (" + account + ")";
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                          "application/octet-stream");
    Deadline deadline;
    GError* err = nullptr;
    gboolean ok = secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), value, deadline.cancellable(), &err);
    secret_value_unref(value);
    if (!ok || err) return failed(err, error);
    return Result::Ok;
}

Result clear(const std::string& service, const std::string& account, std::string& error) {
    Attributes attributes(service, account);
    Deadline deadline;
    GError* err = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), deadline.cancellable(), &err);
    if (err) return failed(err, error);
    return removed ? Result::Ok : Result::NotFound;
}

}  // namespace ql::secretservice
