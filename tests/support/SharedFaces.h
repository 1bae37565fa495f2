#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The shared face photos and clip live beside the project, never inside it.
// Where they are absent a test skips, except under CI, where their absence
// is a failure.
namespace SharedFaces {

// The faces folder, or empty when it is absent.
std::filesystem::path dir();
// Photos of one person, in name order.
std::vector<std::filesystem::path> photosOf(const std::string& person);
// Every person's folder name, in name order.
std::vector<std::string> people();
bool underCI();

}  // namespace SharedFaces

#define REQUIRE_SHARED_FACES()                                                                    \
    do {                                                                                          \
        if (SharedFaces::dir().empty()) {                                                         \
            if (SharedFaces::underCI()) FAIL() << "../shared/faces is missing under CI";          \
            GTEST_SKIP() << "../shared/faces is not beside the project; face data tests skipped"; \
        }                                                                                         \
    } while (0)
