// Saves the password on standard input (without a final line end) as the
// login password of the user this program runs as, in that user's keyring,
// the way the application's setup does; prints the store's status and exits
// 0 only when it was saved.
#include <iostream>
#include <iterator>
#include <string>

#include "app/store/Password.h"

int main() {
    std::string password{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::int32_t status = Store::savePassword(password);
    wipeSecret(password);
    std::cout << status << std::endl;
    return status == KeychainStatus::success ? 0 : 1;
}
