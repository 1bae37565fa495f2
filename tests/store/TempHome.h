/*
 * Test fixture that gives each test a new folder, created by mkdtemp, as its home, and points
 * Store at it through useHome. Every Store path then lands inside that folder. TearDown gives the
 * owner full rights back on each folder before removing the whole tree. Static helpers read and
 * write whole files in binary and report a path's permission bits.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/store/Store.h"

// A fresh home folder per test, with every Store path moved into it.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable; the
        // folder it creates is owner-only.
        std::string name = (std::filesystem::temp_directory_path() / "veyra-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        Store::useHome(home);
    }
    // Tests may leave folders read-only. Owner rwx is added to each folder first, so remove_all
    // can delete what is inside. The error_code overloads keep teardown from throwing.
    void TearDown() override {
        std::error_code error;
        // Tests may leave read-only folders behind.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home, error))
            if (entry.is_directory())
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(home, error);
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        // Parent folders are created first. The temporary ofstream truncates the file and flushes
        // when it is destroyed at the end of the statement.
        std::ofstream(file, std::ios::binary) << text;
    }
    static unsigned mode(const std::filesystem::path& path) {
        struct stat info {};
        // Masks st_mode to the permission bits plus setuid, setgid and sticky. It returns 0 when
        // stat fails, for example on a missing path.
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    std::filesystem::path home;
};
