// Checks the password on standard input as the login password of the user
// this program runs as, the way the application does, and prints "true",
// "false" or "none" (the check did not run).
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "app/store/Password.h"

int main() {
    std::string password{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::optional<bool> accepted = Store::checkLoginPassword(password);
    wipeSecret(password);
    std::cout << (accepted ? (*accepted ? "true" : "false") : "none") << std::endl;
    return 0;
}
