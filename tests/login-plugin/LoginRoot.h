#pragma once

// A temporary installation for the login pieces: every path of the
// configuration under one folder of the test's own, owned by whoever runs
// the test, with a user database and a console of the test's choosing.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "login-plugin/veyra_login.h"

class LoginRoot {
public:
    LoginRoot();
    ~LoginRoot();
    LoginRoot(const LoginRoot&) = delete;
    LoginRoot& operator=(const LoginRoot&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const veyra_login_config& config() const { return config_; }
    std::filesystem::path path(const std::string& inside) const { return root_ / inside; }

    // Files and folders made the way an installation has them (folders
    // 0755, files 0644 unless said).
    void write(const std::string& inside, const std::string& text, mode_t mode = 0644) const;
    std::string read(const std::string& inside) const;
    bool exists(const std::string& inside) const;

    // Users the fake user database knows: name -> uid. Every entry has the
    // home "/home/<name>", the full name "<name>'s full name" and the shell
    // "/bin/sh"; `alias` makes another spelling find the same entry.
    void addUser(const std::string& name, uid_t uid);
    void addAlias(const std::string& alias, const std::string& name);
    void setConsoleUser(const std::string& name);

    // The system log as the pieces wrote it.
    std::vector<std::string> log() const;
    void clearLog() const;

    // Every file and folder under `inside` with its mode, owner and bytes,
    // to compare before and after.
    std::map<std::string, std::string> snapshot(const std::string& inside) const;

private:
    std::filesystem::path root_;
    veyra_login_config config_{};
    std::vector<std::string> paths_;
};
