// For test programs that run servers refusing root (PostgreSQL): drop to `nobody` when started as root.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

namespace test_support {

// False (with a message on stderr) when running as root and the switch failed.
inline bool drop_root_to_nobody() {
    if (::geteuid() != 0)
        return true;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        std::fprintf(stderr, "cannot drop root privileges to nobody\n");
        return false;
    }
    return true;
}

}  // namespace test_support
