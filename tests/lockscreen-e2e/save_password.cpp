// Saves the password on standard input (without a final line end) as the
// login password of the user this program runs as, in that user's keyring,
// the way the application's setup does; prints the store's status and exits
// 0 only when it was saved. With --check it saves nothing and tells whether
// the saved password reads back as the one on standard input.
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "app/store/Password.h"

int main(int argc, char** argv) {
    std::string password{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        Store::PasswordRead read = Store::readPassword();
        const bool same = read.password && *read.password == password;
        std::cout << read.status << (same ? " same" : " different") << std::endl;
        if (read.password) wipeSecret(*read.password);
        wipeSecret(password);
        return same ? 0 : 1;
    }
    const std::int32_t status = Store::savePassword(password);
    wipeSecret(password);
    std::cout << status << std::endl;
    return status == KeychainStatus::success ? 0 : 1;
}
