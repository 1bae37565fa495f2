/*
 * Builds a fresh folder per test that stands in for the system's root, and fills a plain C
 * configuration with paths inside it. The configuration's user lookup, console user and log hooks
 * are free functions, so they answer from one global FakeSystem. The constructor creates that
 * fake, and the destructor deletes it and removes the folder, which limits tests to one LoginRoot
 * at a time. The helpers for writing, reading, existence and snapshots all take paths relative to
 * the root.
 */
#include "tests/login-plugin/LoginRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The plain C configuration takes plain functions; the one root alive at a
// time answers them.
struct FakeSystem {
    std::map<std::string, std::string> aliases;  // spelling -> name
    std::map<std::string, uid_t> users;
    std::string console;
    std::vector<std::string> log;
};
// Set by the constructor and cleared by the destructor; the free functions below read it.
FakeSystem* fake = nullptr;

// Resolves an alias, then copies name, home, long name and shell one after another into buffer,
// each with its NUL. For "owner" that needs 6 + 12 + 18 + 8 = 44 bytes; with size 43 the shell no
// longer fits and the lookup returns -1, just as an unknown name does.
int lookupUser(const char* spelled, passwd* entry, char* buffer, size_t size) {
    auto alias = fake->aliases.find(spelled);
    const std::string name = alias == fake->aliases.end() ? spelled : alias->second;
    auto user = fake->users.find(name);
    if (user == fake->users.end()) return -1;
    const std::string fields[] = {name, "/home/" + name, name + "'s full name", "/bin/sh"};
    char* strings[4];
    size_t used = 0;
    for (int i = 0; i < 4; ++i) {
        if (used + fields[i].size() + 1 > size) return -1;
        std::memcpy(buffer + used, fields[i].c_str(), fields[i].size() + 1);
        strings[i] = buffer + used;
        used += fields[i].size() + 1;
    }
    *entry = passwd{};
    entry->pw_name = strings[0];
    entry->pw_dir = strings[1];
    entry->pw_gecos = strings[2];
    entry->pw_shell = strings[3];
    entry->pw_uid = user->second;
    // Using uid plus one keeps the gid distinct from the uid.
    entry->pw_gid = user->second + 1;
    return 0;
}

int consoleUser(char* name, size_t size) {
    // size must exceed the name's length to leave room for the terminator.
    if (fake->console.empty() || fake->console.size() >= size) return -1;
    std::strcpy(name, fake->console.c_str());
    return 0;
}

void logLine(const char* line) { fake->log.emplace_back(line); }

}  // namespace

LoginRoot::LoginRoot() {
    if (fake) throw std::logic_error("one LoginRoot at a time");
    fake = new FakeSystem;
    fs::create_directories(VEYRA_LOGIN_TEST_ROOTS);
    std::string pattern = VEYRA_LOGIN_TEST_ROOTS "/root-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700, hence the chmod
    // that follows.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    for (const char* folder : {"var/lib", "run", "etc/systemd/system", "etc/pam.d", "usr/local/lib/veyra"}) {
        fs::create_directories(root_ / folder);
    }
    // Every created folder becomes 0755 whatever the umask.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) ::chmod(entry.path().c_str(), 0755);

    // Stores the full path and returns its index, not a pointer.
    const auto keep = [this](const std::string& inside) {
        paths_.push_back((root_ / inside).string());
        return paths_.size() - 1;
    };
    // Indexes first: the vector may move while it grows.
    const size_t state = keep("var/lib/dev.veyra"), stock = keep("var/lib/dev.veyra/stock-login-rule.plist"),
                 pass = keep("var/lib/dev.veyra/restart-pass.plist"), marker = keep("run/dev.veyra.face-check"),
                 stat = keep("proc-stat"), tool = keep("usr/local/lib/veyra/veyra-authdb"),
                 authdb = keep("var/lib/dev.veyra/authdb"), unit = keep("etc/systemd/system/display-manager.service"),
                 lightdm = keep("etc/lightdm"), lightdmConf = keep("etc/lightdm/lightdm.conf"),
                 dropinDir = keep("etc/lightdm/lightdm.conf.d"),
                 dropin = keep("etc/lightdm/lightdm.conf.d/60-veyra-restart.conf"),
                 lightdmPam = keep("etc/pam.d/lightdm-autologin"), gdmConf = keep("etc/gdm3/daemon.conf"),
                 gdmPam = keep("etc/pam.d/gdm-autologin"),
                 module = keep("usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so"), trusted = keep("");
    // root_ / "" ends in a separator, so the trusted root is replaced by root_'s own spelling.
    paths_[trusted] = root_.string();
    // paths_ no longer grows after this point, so these c_str pointers stay in place.
    config_.trusted_root = paths_[trusted].c_str();
    // The expected owner of the files is whoever runs the tests.
    config_.owner = ::geteuid();
    config_.state_dir = paths_[state].c_str();
    config_.stock_rule_file = paths_[stock].c_str();
    config_.restart_pass_file = paths_[pass].c_str();
    config_.face_check_marker = paths_[marker].c_str();
    config_.proc_stat = paths_[stat].c_str();
    config_.authdb_tool = paths_[tool].c_str();
    config_.authdb_dir = paths_[authdb].c_str();
    config_.display_manager_unit = paths_[unit].c_str();
    config_.lightdm_dir = paths_[lightdm].c_str();
    config_.lightdm_conf = paths_[lightdmConf].c_str();
    config_.lightdm_dropin_dir = paths_[dropinDir].c_str();
    config_.lightdm_dropin = paths_[dropin].c_str();
    config_.lightdm_pam = paths_[lightdmPam].c_str();
    config_.gdm_conf = paths_[gdmConf].c_str();
    config_.gdm_pam = paths_[gdmPam].c_str();
    config_.login_module = paths_[module].c_str();
    config_.lookup_user = lookupUser;
    config_.console_user = consoleUser;
    config_.log = logLine;
}

LoginRoot::~LoginRoot() {
    std::error_code error;
    fs::remove_all(root_, error);
    delete fake;
    fake = nullptr;
}

void LoginRoot::write(const std::string& inside, const std::string& text, mode_t mode) const {
    const fs::path file = root_ / inside;
    for (fs::path folder = file.parent_path(); !fs::exists(folder); folder = folder.parent_path()) {
        fs::create_directories(folder);
    }
    // Resets every folder from the file's parent up to, but not including, the root to 0755. This
    // undoes any tighter or looser mode a test had set on those folders. The loop assumes the file
    // lies inside the root.
    for (fs::path folder = file.parent_path(); folder != root_; folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    // Removing first means a link at the path is replaced, not followed, and the new mode applies
    // to a new file.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
}

std::string LoginRoot::read(const std::string& inside) const {
    // Follows links; a missing file reads as empty.
    std::ifstream in(root_ / inside, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool LoginRoot::exists(const std::string& inside) const {
    struct stat st;
    // lstat makes a dangling link count as existing.
    return ::lstat((root_ / inside).c_str(), &st) == 0;
}

void LoginRoot::addUser(const std::string& name, uid_t uid) { fake->users[name] = uid; }
void LoginRoot::addAlias(const std::string& alias, const std::string& name) { fake->aliases[alias] = name; }
void LoginRoot::setConsoleUser(const std::string& name) { fake->console = name; }
std::vector<std::string> LoginRoot::log() const { return fake->log; }
void LoginRoot::clearLog() const { fake->log.clear(); }

std::map<std::string, std::string> LoginRoot::snapshot(const std::string& inside) const {
    std::map<std::string, std::string> files;
    const fs::path top = root_ / inside;
    // A missing folder gives an empty map.
    if (!fs::exists(top)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat st;
        ::lstat(entry.path().c_str(), &st);
        std::ostringstream description;
        // The mode is in octal, so a regular 0644 file shows as 100644, followed by uid:gid and
        // then the contents or the link target.
        description << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
        if (S_ISREG(st.st_mode)) description << read(fs::relative(entry.path(), root_).string());
        if (S_ISLNK(st.st_mode)) description << fs::read_symlink(entry.path()).string();
        files[fs::relative(entry.path(), root_).string()] = description.str();
    }
    return files;
}
