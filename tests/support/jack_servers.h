// The JACK servers a test starts of its own. Under the test command
// (scripts/test.sh) ctest hands each such test the server slots it asked for
// (the resource "jack_servers", tests/jack-servers.json), and the test names
// its servers after them: JACK keeps at most eight servers in its registry and
// frees the entry of a server killed hard only for the next server of the same
// name, so a few names used again never fill it. The test command also
// requires every JACK test to run: one that cannot start its server fails
// rather than skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

// The name of the n-th server of this test's own: its slot's under ctest's
// resource allocation (after ZINDO_JACK_SLOT_PREFIX, which the test command
// makes its own, since pid and log files in /tmp go by the server's name),
// `otherwise` when run by hand.
inline std::string own_jack_server(int n, const std::string& otherwise) {
    std::string var = "CTEST_RESOURCE_GROUP_" + std::to_string(n) + "_JACK_SERVERS";
    const char* slot = std::getenv(var.c_str());
    const char* prefix = std::getenv("ZINDO_JACK_SLOT_PREFIX");
    int id = -1;
    if (slot != nullptr && std::sscanf(slot, "id:%d", &id) == 1 && id >= 0)
        return std::string(prefix != nullptr && *prefix != '\0' ? prefix : "zindo-slot-") + std::to_string(id);
    return otherwise;
}

// True when a test that cannot reach or start its JACK server must fail
// (ZINDO_JACK_REQUIRED=1, which the test command sets).
inline bool jack_required() {
    const char* r = std::getenv("ZINDO_JACK_REQUIRED");
    return r != nullptr && std::string(r) == "1";
}

}  // namespace test_support

// Fails the test (under the test command) or skips it (by hand) for want of a
// JACK server, saying why; returns from the calling function.
#define ZINDO_NO_JACK_SERVER(why)        \
    if (test_support::jack_required()) { \
        GTEST_FAIL() << why;             \
    } else                               \
        GTEST_SKIP() << why
