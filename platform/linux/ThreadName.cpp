#include <pthread.h>

#include <string>

#include "app/core/Dispatch.h"

void setCurrentThreadName(const std::string& name) {
    // The kernel keeps 15 characters and refuses longer names outright.
    constexpr std::size_t kLimit = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kLimit).c_str());
}
