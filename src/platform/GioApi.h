// GIO and GObject (with libmount, libselinux and the others GIO brings), opened on first
// use: the keyring, the account's connection and its network monitor need them, a VNC
// session does not. GLib itself stays linked. Call these functions through the table, and
// cast GObject instances with plain casts (G_RESOLVER() and its kind call into GObject).
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/SharedLibrary.h"

namespace ql {

#define QL_GIO_FUNCTIONS(F)                                             \
    F(object_ref, g_object_ref)                                         \
    F(object_unref, g_object_unref)                                     \
    F(object_set, g_object_set)                                         \
    F(signal_connect_data, g_signal_connect_data)                       \
    F(signal_handler_disconnect, g_signal_handler_disconnect)           \
    F(signal_handlers_disconnect_matched, g_signal_handlers_disconnect_matched) \
    F(cancellable_new, g_cancellable_new)                               \
    F(cancellable_cancel, g_cancellable_cancel)                         \
    F(io_error_quark, g_io_error_quark)                                 \
    F(bus_get_sync, g_bus_get_sync)                                     \
    F(dbus_connection_call_sync, g_dbus_connection_call_sync)           \
    F(resolver_get_default, g_resolver_get_default)                     \
    F(resolver_lookup_by_name_async, g_resolver_lookup_by_name_async)   \
    F(resolver_lookup_by_name_finish, g_resolver_lookup_by_name_finish) \
    F(resolver_free_addresses, g_resolver_free_addresses)               \
    F(inet_socket_address_new, g_inet_socket_address_new)             \
    F(socket_address_get_native_size, g_socket_address_get_native_size) \
    F(socket_address_to_native, g_socket_address_to_native)             \
    F(network_monitor_get_default, g_network_monitor_get_default)

struct GioApi {
    QL_GIO_FUNCTIONS(QL_LIBRARY_FUNCTION)

    // g_signal_connect()
    gulong signal_connect(gpointer instance, const gchar* signal, GCallback handler, gpointer data) const {
        return signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
    }
    // G_IO_ERROR's cancelled error, which a call cut short by its GCancellable gives.
    bool isCancelled(const GError* error) const {
        return error && error->domain == io_error_quark() && error->code == G_IO_ERROR_CANCELLED;
    }
};

inline constexpr const char* kGioSoname = "libgio-2.0.so.0";

// The table, loaded on first use (any thread); null when GIO cannot be loaded, and then
// `error` (when given) says why.
const GioApi* gioApi(std::string* error = nullptr);

// A library whose objects are GObjects: its table as loadLibraryApi() gives it (api is null
// when either library cannot be loaded, and error then says "the <what> could not be
// loaded (<why>)"), with GIO's.
template <class Api>
struct GioLibraryApi : LibraryApi<Api> {
    const GioApi* gio = nullptr;
};

// Loads GIO, then `soname` with `fill` as loadLibraryApi() does. Meant for a
// function-local static, like loadLibraryApi().
template <class Api, class Fill>
GioLibraryApi<Api> loadGioLibraryApi(const char* soname, const std::string& what, Fill fill) {
    GioLibraryApi<Api> out;
    std::string why;
    out.gio = gioApi(&why);
    if (out.gio) {
        static_cast<LibraryApi<Api>&>(out) = loadLibraryApi<Api>(soname, fill);
        why = out.error;
    }
    if (!out.api) out.error = "the " + what + " could not be loaded (" + why + ")";
    return out;
}

}  // namespace ql
