// A desktop notification server for tests: owns org.freedesktop.Notifications on the session
// bus it is given, answers the capability and server questions, and prints one JSON line for
// every notification it is asked to show (after a first line "ready" once the name is owned).
// It keeps running until it is ended or loses the name.
#include "studio-core/json.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace {

// Parsed by main before the bus is used. The format strings in on_call must agree with these
// signatures: change an argument here and the matching g_variant_get or g_variant_new has to
// change too.
constexpr const char* INTERFACE = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Raised before use, so the first id is 1; 0 stays free, since a caller sends it to say that
// nothing is replaced.
guint32 last_id = 0;
GMainLoop* loop = nullptr;

// Flushes after each line because standard output is buffered in blocks when it is a pipe, and a
// waiting test would not see the line in time.
void line(const studio_core::Json& value) {
    std::printf("%s\n", studio_core::dump_compact(value).c_str());
    std::fflush(stdout);
}

// Chooses by method name, and each branch answers the invocation once, the unknown method
// included. A call left without an answer would keep its sender waiting until it times out.
void on_call(GDBusConnection* connection, const char*, const char* path, const char* interface,
             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name(method);
    if (name == "GetCapabilities") {
        // The null ends the list, as the ^as format requires.
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "fake-notifications", "velmora-tests", "1.0", "1.2"));
    } else if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The & formats lend pointers into the parameters, so those strings must not be freed. The
        // actions iterator and the hints are owned here and are released once they have been read.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        // Actions are reported as a count of list entries. The protocol sends a key and a label
        // for each action, so one button gives 2.
        studio_core::Json shown = {{"app", app},         {"replaces", replaces}, {"icon", icon},
                                   {"summary", summary}, {"body", body},         {"actions", g_variant_iter_n_children(actions)},
                                   {"timeout", timeout}};
        studio_core::Json hint_texts = studio_core::Json::object();
        GVariantIter iter;
        g_variant_iter_init(&iter, hints);
        const char* key = nullptr;
        GVariant* value = nullptr;
        // Each round hands over a new reference to the value, so leaving the loop early would leak
        // it. Text hints are shown as they are, others by their type: a byte appears as "y".
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                hint_texts[key] = g_variant_get_string(value, nullptr);
            } else {
                hint_texts[key] = g_variant_get_type_string(value);
            }
            g_variant_unref(value);
        }
        shown["hints"] = hint_texts;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // With last_id at 4, a new notification gets 5, while one that replaces 4 keeps 4 and does
        // not advance the counter.
        guint32 id = replaces ? replaces : ++last_id;
        shown["id"] = id;
        // Printed before the reply, so the line is already out when the caller learns the id.
        line(shown);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        // No destination means that every listener on the bus can receive the signal. Reason 3 is
        // the protocol's code for a notification closed by this call. The id is not checked
        // against those handed out.
        g_dbus_connection_emit_signal(connection, nullptr, path, interface, "NotificationClosed",
                                      g_variant_new("(uu)", id, 3u), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
    }
}

GDBusNodeInfo* node = nullptr;

// Runs once the connection is there but before the name is requested, so the object can already
// answer when "ready" is printed. It needs node, which main sets first.
void on_bus(GDBusConnection* connection, const char*, gpointer) {
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
    node = g_dbus_node_info_new_for_xml(INTERFACE, nullptr);
    if (!node) return 2;
    loop = g_main_loop_new(nullptr, FALSE);
    // The callbacks run from the main loop below. The second lambda also runs when the bus cannot
    // be reached or the name is taken, so the process then ends with status 0 and "ready" is not
    // printed.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer) { g_main_loop_quit(loop); }, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
