/* The running system as the restart helper sees it: the clocks, and
 * logind (systemd-logind or elogind, the same D-Bus interface) for the
 * console, shutdowns, the screen lock and keeping the display on.
 *
 * Every call opens its own connection to the system bus and closes it:
 * the helper asks at most a few times a second, and a logind that restarts
 * in between costs nothing. */

#define _GNU_SOURCE

#include "restart_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#define LOGIN1 "org.freedesktop.login1"
#define LOGIN1_PATH "/org/freedesktop/login1"
#define MANAGER LOGIN1 ".Manager"
#define SEAT LOGIN1 ".Seat"
#define SESSION LOGIN1 ".Session"
#define USER LOGIN1 ".User"
#define CALL_TIMEOUT_US (2 * 1000 * 1000)
#define PATH_SIZE 256
#define ID_SIZE 64

static long long real_monotonic_ms(void* data) {
    (void)data;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static time_t real_wall_seconds(void* data) {
    (void)data;
    return time(NULL);
}

static void real_sleep_ms(void* data, int ms) {
    (void)data;
    struct timespec pause = {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* The system bus where systemd's own clients find it: the standard socket,
 * or DBUS_SYSTEM_BUS_ADDRESS, which only root sets for a service it starts
 * (the units do not; tests point it at a private logind). `data`, when
 * given, names the bus outright. */
static sd_bus* open_bus(void* data) {
    sd_bus* bus = NULL;
    if (data == NULL) {
        if (sd_bus_open_system(&bus) < 0) return NULL;
        if (sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US) < 0) {
            sd_bus_flush_close_unref(bus);
            return NULL;
        }
        return bus;
    }
    if (sd_bus_new(&bus) < 0) return NULL;
    if (sd_bus_set_address(bus, (const char*)data) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return NULL;
    }
    return bus;
}

static void close_bus(sd_bus* bus) {
    if (bus != NULL) sd_bus_flush_close_unref(bus);
}

/* A "(so)" property: the id and object path of a session. */
static int session_property(sd_bus* bus, const char* path, const char* interface, const char* name, char id[ID_SIZE],
                            char object[PATH_SIZE]) {
    sd_bus_message* reply = NULL;
    const char *i = NULL, *o = NULL;
    int r = sd_bus_get_property(bus, LOGIN1, path, interface, name, NULL, &reply, "(so)");
    if (r >= 0) r = sd_bus_message_read(reply, "(so)", &i, &o);
    int ok = r >= 0 && i != NULL && o != NULL && i[0] != '\0' && strcmp(o, "/") != 0 && strlen(i) < ID_SIZE &&
             strlen(o) < PATH_SIZE;
    if (ok) {
        strcpy(id, i);
        strcpy(object, o);
    }
    sd_bus_message_unref(reply);
    return ok;
}

static int session_user(sd_bus* bus, const char* session, uid_t* uid, int* is_user_class) {
    sd_bus_message* reply = NULL;
    uint32_t id = 0;
    const char* path = NULL;
    int r = sd_bus_get_property(bus, LOGIN1, session, SESSION, "User", NULL, &reply, "(uo)");
    if (r >= 0) r = sd_bus_message_read(reply, "(uo)", &id, &path);
    sd_bus_message_unref(reply);
    if (r < 0) return 0;
    char* class = NULL;
    r = sd_bus_get_property_string(bus, LOGIN1, session, SESSION, "Class", NULL, &class);
    *is_user_class = r >= 0 && class != NULL && strcmp(class, "user") == 0;
    free(class);
    *uid = id;
    return 1;
}

static int seat0_path(sd_bus* bus, char path[PATH_SIZE]) {
    sd_bus_message* reply = NULL;
    const char* p = NULL;
    int r = sd_bus_call_method(bus, LOGIN1, LOGIN1_PATH, MANAGER, "GetSeat", NULL, &reply, "s", "seat0");
    if (r >= 0) r = sd_bus_message_read(reply, "o", &p);
    int ok = r >= 0 && p != NULL && strlen(p) < PATH_SIZE;
    if (ok) strcpy(path, p);
    sd_bus_message_unref(reply);
    return ok;
}

static int real_console_user(void* data, uid_t* uid) {
    sd_bus* bus = open_bus(data);
    if (bus == NULL) return -1;
    char seat[PATH_SIZE], id[ID_SIZE], session[PATH_SIZE];
    int result = 0;
    if (!seat0_path(bus, seat)) {
        /* logind answers, but there is no seat: nobody is at a console. */
        sd_bus_error error = SD_BUS_ERROR_NULL;
        result = sd_bus_call_method(bus, LOGIN1, LOGIN1_PATH, MANAGER, "ListSeats", &error, NULL, NULL) >= 0 ? 0 : -1;
        sd_bus_error_free(&error);
    } else if (session_property(bus, seat, SEAT, "ActiveSession", id, session)) {
        int user_class = 0;
        uid_t owner = 0;
        if (session_user(bus, session, &owner, &user_class) && user_class) {
            *uid = owner;
            result = 1;
        }
    }
    close_bus(bus);
    return result;
}

static int real_shutting_down(void* data) {
    sd_bus* bus = open_bus(data);
    if (bus == NULL) return -1;
    int value = 0;
    int r = sd_bus_get_property_trivial(bus, LOGIN1, LOGIN1_PATH, MANAGER, "PreparingForShutdown", NULL, 'b', &value);
    close_bus(bus);
    return r < 0 ? -1 : value != 0;
}

static int real_keep_display_on(void* data, const char* why) {
    sd_bus* bus = open_bus(data);
    if (bus == NULL) return -1;
    sd_bus_message* reply = NULL;
    int fd = -1, held = -1;
    if (sd_bus_call_method(bus, LOGIN1, LOGIN1_PATH, MANAGER, "Inhibit", NULL, &reply, "ssss", "idle",
                           "veyra-restart-helper", why, "block") >= 0 &&
        sd_bus_message_read(reply, "h", &fd) >= 0)
        held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    close_bus(bus);
    return held;
}

/* The user's graphical session: logind's display session of the user, or
 * the session active on seat0 when it is theirs. */
static int user_session(sd_bus* bus, uid_t uid, char id[ID_SIZE], char object[PATH_SIZE]) {
    sd_bus_message* reply = NULL;
    const char* user = NULL;
    char user_path[PATH_SIZE];
    int found = 0;
    if (sd_bus_call_method(bus, LOGIN1, LOGIN1_PATH, MANAGER, "GetUser", NULL, &reply, "u", (uint32_t)uid) >= 0 &&
        sd_bus_message_read(reply, "o", &user) >= 0 && user != NULL && strlen(user) < PATH_SIZE) {
        strcpy(user_path, user);
        found = session_property(bus, user_path, USER, "Display", id, object);
    }
    sd_bus_message_unref(reply);
    if (found) return 1;
    char seat[PATH_SIZE];
    if (!seat0_path(bus, seat) || !session_property(bus, seat, SEAT, "ActiveSession", id, object)) return 0;
    uid_t owner = 0;
    int user_class = 0;
    return session_user(bus, object, &owner, &user_class) && owner == uid;
}

static int real_lock_session(void* data, uid_t uid) {
    sd_bus* bus = open_bus(data);
    if (bus == NULL) return -1;
    char id[ID_SIZE], object[PATH_SIZE];
    int result = -1;
    if (user_session(bus, uid, id, object))
        result =
            sd_bus_call_method(bus, LOGIN1, LOGIN1_PATH, MANAGER, "LockSession", NULL, NULL, "s", id) >= 0 ? 0 : -2;
    close_bus(bus);
    return result;
}

static int real_session_state(void* data, uid_t uid, int* locked, int* on_console) {
    sd_bus* bus = open_bus(data);
    if (bus == NULL) return -1;
    char id[ID_SIZE], object[PATH_SIZE];
    int result = -1;
    int hint = 0, active = 0;
    if (user_session(bus, uid, id, object) &&
        sd_bus_get_property_trivial(bus, LOGIN1, object, SESSION, "LockedHint", NULL, 'b', &hint) >= 0 &&
        sd_bus_get_property_trivial(bus, LOGIN1, object, SESSION, "Active", NULL, 'b', &active) >= 0) {
        *locked = hint != 0;
        *on_console = active != 0;
        result = 0;
    }
    close_bus(bus);
    return result;
}

const struct veyra_restart_system* veyra_restart_real_system(void) {
    static const struct veyra_restart_system real = {
        .monotonic_ms = real_monotonic_ms,
        .wall_seconds = real_wall_seconds,
        .sleep_ms = real_sleep_ms,
        .console_user = real_console_user,
        .shutting_down = real_shutting_down,
        .keep_display_on = real_keep_display_on,
        .lock_session = real_lock_session,
        .session_state = real_session_state,
        .data = NULL,
    };
    return &real;
}
