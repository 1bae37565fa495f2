/*
 * Runs a private elogind on a private system bus for the end-to-end suites and puts the machine
 * back afterwards. The constructor first notes what exists under elogind's state folders and
 * whether its cgroup hierarchy was already there. It then starts dbus-daemon with a generated
 * policy and elogind, writing a pid note for each, and waits until elogind owns its bus name;
 * anything that fails lands in `failure_`. `createSession` has elogind make an x11 session for a
 * sleeping leader process and then finds that session's cgroup. `repair`, which the destructor
 * calls last, stops the noted processes and removes what elogind added, using only the notes in
 * the state folder.
 */
#include "tests/support/PrivateLogind.h"

#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "tests/support/SharedFaces.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
const fs::path kCgroupRoot = "/sys/fs/cgroup";
const fs::path kCgroup = "/sys/fs/cgroup/elogind";
// Shared by every suite on the machine; `lockMachine` holds an exclusive flock on it, so only one
// private logind runs at a time.
const fs::path kMachineLock = "/var/tmp/veyra-private-logind.lock";
// Where elogind keeps its state, as systemd-logind does.
const std::vector<fs::path> kStateFolders = {"/run/systemd", "/run/user"};
// Children here get an explicit environment, so this fixed PATH is the only one they see.
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Truncates or creates the file; an empty text still leaves the file behind, which is how
// `cgroup-mounted` works as a marker.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// Every path below the folders elogind writes to, shallowest first.
std::vector<std::string> stateSnapshot() {
    std::vector<std::string> paths;
    for (const fs::path& folder : kStateFolders) {
        std::error_code error;
        if (!fs::exists(folder, error)) continue;
        // Each top folder is listed before its contents. Since a parent sorts before its children,
        // `repair`'s reverse sort removes children first, for example "/run/user/1000" before
        // "/run/user".
        paths.push_back(folder.string());
        // Not into the users' runtime folders: their contents go with them.
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            // A walk error ends the listing of this folder, keeping the paths already collected.
            if (error) break;
            paths.push_back(it->path().string());
            // Below /run/user only the direct entries are listed, such as "/run/user/1000", and
            // not what is inside them.
            if (folder == "/run/user") it.disable_recursion_pending();
        }
    }
    return paths;
}

bool isMountPoint(const fs::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        // Compares the second field of /proc/self/mounts, the mount point, with the path exactly.
        if (point == path.string()) return true;
    }
    return false;
}

// Only the very process a note names, never one that got its id later.
void stop(const fs::path& note, int signal) {
    const pid_t pid = TestProcess::notedProcess(note);
    // Returns quietly when the note yields no pid. Otherwise it waits up to 100 × 20 ms, two
    // seconds, for the process to go.
    if (pid <= 0) return;
    ::kill(pid, signal);
    for (int i = 0; i < 100 && TestProcess::running(pid); ++i) std::this_thread::sleep_for(20ms);
}

GDBusConnection* connect(const std::string& address) {
    std::string why;
    return PrivateLogind::connectTo(address, why);
}

// Closes synchronously before dropping the reference; a null connection is ignored.
void disconnect(GDBusConnection* connection) {
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace

// Rooted at the source tree given by the build's `VEYRA_SOURCE_DIR`, where setup unpacks elogind.
fs::path PrivateLogind::unpacked() { return fs::path(VEYRA_SOURCE_DIR) / ".deps/elogind/root"; }

// By default any user may connect, owning names and making method calls are denied, and signals
// and requested replies pass; the bus driver's own interfaces stay callable. Anything more must
// come from the included policy file.
std::string PrivateLogind::systemBusConfig(const fs::path& socket, const fs::path& policy) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <deny own=\"*\"/>\n"
           "    <deny send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" "
           "send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" "
           "send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
           "  </policy>\n"
           "  <include>" +
           policy.string() +
           "</include>\n"
           "</busconfig>\n";
}

// Checks are in order: root, no systemd, the dbus-daemon program, then the unpacked elogind
// binary. The first that fails is the reason given.
std::optional<std::string> PrivateLogind::unavailable() {
    if (::geteuid() != 0) return "runs as root";
    // On a machine that runs systemd its logind owns /run/systemd and
    // /run/user: a second logind there would confuse the machine's own.
    if (fs::exists("/run/systemd/system")) return "this machine runs systemd and its own logind; left alone";
    if (::access(kDbusDaemon, X_OK) != 0) return "dbus-daemon is not installed (scripts/setup installs it)";
    if (::access((unpacked() / "lib/elogind/elogind").c_str(), X_OK) != 0)
        return "elogind is not unpacked in .deps/elogind (scripts/setup does it)";
    return std::nullopt;
}

// Not being root and running under systemd always give a skip. Only a missing tool turns into a
// failure under CI, so a CI run never silently skips for want of setup.
bool PrivateLogind::suitable(const std::string& rootFor, std::string& skip, std::string& fail) {
    if (::geteuid() != 0) {
        skip = rootFor + ": run as root";
        return false;
    }
    // Not a missing tool but a machine whose own logind must not be
    // disturbed: skipped under CI too.
    if (fs::exists("/run/systemd/system")) {
        skip = "this machine runs systemd and its own logind; left alone";
        return false;
    }
    if (const std::optional<std::string> why = unavailable()) {
        (SharedFaces::underCI() ? fail : skip) = *why;
        return false;
    }
    return true;
}

int PrivateLogind::lockMachine(std::string& why) {
    // Blocks until any other holder releases the lock. The caller keeps the returned descriptor
    // open to keep holding it, and O_CLOEXEC stops launched children from inheriting it.
    const int lock = ::open(kMachineLock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        why = "cannot take " + kMachineLock.string();
        return -1;
    }
    return lock;
}

void PrivateLogind::repair(const fs::path& state) {
    if (!fs::exists(state)) return;
    // elogind first gets TERM and then KILL, and the bus is killed outright, so no daemon is still
    // writing state while it is being removed.
    stop(state / "elogind.pid", SIGTERM);
    stop(state / "elogind.pid", SIGKILL);
    stop(state / "bus.pid", SIGKILL);

    // What elogind added, deepest first; runtime folders are mounts.
    std::set<std::string> before;
    {
        std::ifstream notes(state / "state-before");
        for (std::string line; std::getline(notes, line);) before.insert(line);
    }
    // Without the before-notes nothing counts as added, so state that existed before the run is
    // never removed.
    if (fs::exists(state / "state-before")) {
        std::vector<std::string> added;
        for (const std::string& path : stateSnapshot())
            if (!before.count(path)) added.push_back(path);
        // Reverse lexical order removes children before their parents.
        std::sort(added.rbegin(), added.rend());
        for (const std::string& path : added) {
            // Runtime folders are mounts, so they are detached first; `remove_all` then removes
            // the folder itself.
            if (isMountPoint(path)) ::umount2(path.c_str(), MNT_DETACH);
            std::error_code error;
            fs::remove_all(path, error);
        }
    }

    // The session cgroups, then the hierarchy elogind mounted.
    if (fs::exists(state / "cgroup-mounted") && fs::exists(kCgroup)) {
        std::vector<fs::path> groups;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(kCgroup, error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (error) break;
            if (it->is_directory(error)) groups.push_back(it->path());
        }
        // Deepest groups first, because rmdir on a cgroup fails while it still has child groups.
        std::sort(groups.rbegin(), groups.rend());
        for (const fs::path& group : groups) ::rmdir(group.c_str());
        if (isMountPoint(kCgroup)) ::umount2(kCgroup.c_str(), MNT_DETACH);
        ::rmdir(kCgroup.c_str());
    }
    std::error_code error;
    // The state folder goes last, so a repair cut short finds its notes again and runs once more.
    fs::remove_all(state, error);
}

PrivateLogind::PrivateLogind(fs::path state) : state_(std::move(state)) {
    fs::create_directories(state_);
    // Others may pass through the folder but not list it.
    fs::permissions(state_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    {
        // Written down before anything changes.
        std::ofstream notes(state_ / "state-before");
        // Taken before the bus or elogind start, so everything either of them adds is absent from
        // these notes.
        for (const std::string& path : stateSnapshot()) notes << path << '\n';
    }
    if (!fs::exists(kCgroup)) write(state_ / "cgroup-mounted", "");

    const fs::path socket = state_ / "system_bus_socket";
    write(state_ / "bus.conf",
          systemBusConfig(socket, unpacked() / "usr/share/dbus-1/system.d/org.freedesktop.login1.conf"));
    TestProcess::Launch bus;
    bus.arguments = {kDbusDaemon, "--nofork", "--nopidfile", "--print-address=3",
                     "--config-file=" + (state_ / "bus.conf").string()};
    bus.environment = {kPath};
    bus.dieWithTest = true;
    std::string line;
    // The bus prints its address on descriptor 3, which `launchForLine` reads. The pid note is
    // written from the callback as soon as the process exists, so a later repair can stop it even
    // if the address never comes.
    if (!TestProcess::launchForLine(bus, bus_, line, 10s,
                                    [&](pid_t pid) { write(state_ / "bus.pid", TestProcess::pidNote(pid)); })) {
        failure_ = "pipe failed";
        return;
    }
    // An empty line means the bus gave no address, so elogind is not started.
    if (line.empty()) {
        failure_ = "the private system bus did not start";
        return;
    }
    // The socket is the bus: anyone may connect, as to a machine's.
    ::chmod(state_.c_str(), 0711);
    ::chmod(socket.c_str(), 0666);
    // Clients connect through the socket path, the address that `environment()` hands to elogind
    // and loginctl.
    address_ = "unix:path=" + socket.string();

    const int log = ::open((state_ / "elogind.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    TestProcess::Launch logind;
    logind.arguments = {(unpacked() / "lib/elogind/elogind").string()};
    // elogind finds the private bus through `DBUS_SYSTEM_BUS_ADDRESS` and its libraries through
    // `LD_LIBRARY_PATH` in the unpacked tree.
    logind.environment = environment();
    logind.output = log;
    logind.dieWithTest = true;
    elogind_ = TestProcess::launch(logind);
    ::close(log);
    write(state_ / "elogind.pid", TestProcess::pidNote(elogind_));

    // Up once it owns its name.
    GDBusConnection* connection = connect(address_);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool up = false;
    // Polls NameHasOwner every 50 ms for up to 15 s. If no connection could be made, the loop
    // never runs and `up` stays false.
    while (connection && !up && std::chrono::steady_clock::now() < deadline) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        if (reply) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            up = has;
        }
        if (!up) {
            if (TestProcess::ended(elogind_)) {
                // Cleared so the destructor sends no signal to a pid that has ended and may have
                // been reused.
                elogind_ = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    disconnect(connection);
    // The failure carries elogind's own log, so the reason shows in the test output.
    if (!up) failure_ = "elogind did not start: " + TestProcess::read(state_ / "elogind.log");
}

// Closes the connection that `lockedHint` cached and gives elogind up to two seconds after TERM
// before ending it. The bus is ended before `repair` runs, which stops what is noted and removes
// the state folder.
PrivateLogind::~PrivateLogind() {
    disconnect(connection_);
    if (elogind_ > 0) {
        ::kill(elogind_, SIGTERM);
        for (int i = 0; i < 100 && !TestProcess::ended(elogind_); ++i) std::this_thread::sleep_for(20ms);
        TestProcess::end(elogind_);
    }
    TestProcess::end(bus_);
    repair(state_);
}

// The same environment serves elogind and loginctl, so both point at the private bus.
std::vector<std::string> PrivateLogind::environment() const {
    return {kPath, "LANG=C.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS=" + address_,
            "LD_LIBRARY_PATH=" + (unpacked() / "lib/elogind").string()};
}

std::optional<PrivateLogind::Session> PrivateLogind::createSession(const TestProcess::Identity& user,
                                                                   const std::string& display, std::string& why) {
    // A default `Place`: its members as default-constructed.
    return createSession(user, display, Place{}, why);
}

std::optional<PrivateLogind::Session> PrivateLogind::createSession(const TestProcess::Identity& user,
                                                                   const std::string& display, const Place& place,
                                                                   std::string& why) {
    Session session;
    TestProcess::Launch leader;
    // A sleeping process as the user serves as the session's leader; `dieWithTest` ends it with
    // the test run.
    leader.arguments = {"/bin/sleep", "infinity"};
    leader.environment = {kPath};
    leader.user = user;
    leader.dieWithTest = true;
    session.leader = TestProcess::launch(leader);

    GDBusConnection* connection = connect(address_);
    if (!connection) {
        why = "cannot connect to the private system bus";
        TestProcess::end(session.leader);
        return std::nullopt;
    }
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    // Arguments: uid, leader pid, service, type "x11", class "user", an empty desktop, seat, vt,
    // tty, display, not remote, empty remote user and host, and no extra properties. The reply's
    // descriptor arrives in the fd list.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "CreateSession",
        g_variant_new("(uusssssussbssa(sv))", static_cast<guint32>(user.uid), static_cast<guint32>(session.leader),
                      place.service.c_str(), "x11", "user", "", place.seat.c_str(), static_cast<guint32>(place.vt),
                      place.tty.c_str(), display.c_str(), FALSE, "", "", nullptr),
        G_VARIANT_TYPE("(soshusub)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &error);
    disconnect(connection);
    if (!reply) {
        why = "CreateSession" + (place.seat.empty() ? std::string() : " on " + place.seat) +
              " failed: " + (error ? error->message : "no answer");
        g_clear_error(&error);
        TestProcess::end(session.leader);
        return std::nullopt;
    }
    // The `&s` strings point into the reply, so they are copied into `session` before the reply is
    // released.
    const gchar *id = nullptr, *path = nullptr, *runtime = nullptr, *seat = nullptr;
    gint32 handle = -1;
    guint32 uid = 0, vt = 0;
    gboolean existing = FALSE;
    g_variant_get(reply, "(&s&o&shu&sub)", &id, &path, &runtime, &handle, &uid, &seat, &vt, &existing);
    session.id = id;
    session.runtime = runtime;
    // `handle` is an index into the fd list, and `g_unix_fd_list_get` returns a descriptor that
    // the session owns until `closeSession`.
    if (fds && handle >= 0) session.fifo = g_unix_fd_list_get(fds, handle, nullptr);
    g_variant_unref(reply);
    if (fds) g_object_unref(fds);

    // elogind keeps each session's processes in a cgroup of its own
    // hierarchy; the leader was moved there.
    std::ifstream groups("/proc/" + std::to_string(session.leader) + "/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::string tag = ":name=elogind:";
        const std::size_t at = line.find(tag);
        // The offset skips the tag and the path's leading slash. For example, ":name=elogind:/c2"
        // gives /sys/fs/cgroup/elogind/c2/cgroup.procs.
        if (at != std::string::npos) session.cgroupProcs = kCgroup / line.substr(at + tag.size() + 1) / "cgroup.procs";
    }
    // With no cgroup found, the session is closed and its leader ended rather than returned
    // half-made.
    if (session.cgroupProcs.empty() || !fs::exists(session.cgroupProcs)) {
        why = "the session's cgroup was not found";
        closeSession(session);
        return std::nullopt;
    }
    return session;
}

void PrivateLogind::closeSession(Session& session) {
    if (session.fifo >= 0) ::close(session.fifo);
    // Set to -1 so a second call does not close a descriptor number that may have been reused.
    session.fifo = -1;
    TestProcess::end(session.leader);
}

std::optional<bool> PrivateLogind::lockedHint(const std::string& session) const {
    // A connection the bus has closed is dropped and remade, so one lost connection does not fail
    // every later query.
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
        disconnect(connection_);
        connection_ = nullptr;
    }
    if (!connection_) connection_ = connect(address_);
    if (!connection_) return std::nullopt;
    const std::string path = "/org/freedesktop/login1/session/" + session;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.login1", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> hint;
    // The result stays empty when the property is not a boolean.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) hint = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return hint;
}

bool PrivateLogind::setLockedHint(const std::string& session, bool locked) const {
    // A fresh connection for each call, closed again once the reply is in.
    GDBusConnection* connection = connect(address_);
    if (!connection) return false;
    const std::string path = "/org/freedesktop/login1/session/" + session;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session", "SetLockedHint",
        g_variant_new("(b)", locked ? TRUE : FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    disconnect(connection);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

GDBusConnection* PrivateLogind::connectTo(const std::string& address, std::string& why) {
    GError* error = nullptr;
    // The flags make the connection authenticate and register with the bus as a client, as a bus
    // connection must before it can call names.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // `why` is set only when connecting fails, and is empty if GLib gave no error.
    if (!connection) why = error ? error->message : "";
    g_clear_error(&error);
    return connection;
}

TestProcess::Outcome PrivateLogind::loginctl(const std::vector<std::string>& arguments) const {
    TestProcess::Launch run;
    // loginctl comes from the unpacked elogind and runs with `--no-pager`, with the same
    // private-bus environment and a 30-second limit.
    run.arguments = {(unpacked() / "bin/loginctl").string(), "--no-pager"};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.environment = environment();
    return TestProcess::runToEnd(run, "", 30s);
}
