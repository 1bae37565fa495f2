/* veyra-authdb, run as root by the restart helper and the login module. */

#include <stdio.h>
#include <syslog.h>

#include "veyra_login.h"

int main(int argc, char** argv) {
    openlog("veyra-authdb", LOG_PID, LOG_AUTHPRIV);
    int status = veyra_authdb_main(&veyra_login_installed, argc, argv, stdin, stdout);
    closelog();
    return status;
}
