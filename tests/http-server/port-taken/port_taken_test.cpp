// The port chosen for the local API can be taken by another program between the look at the
// system's ports and the library's listen. The binding then asks for another port and serves there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "forwarding/local_api_binding.h"
#include "support/sockets.h"
#include "support/wait_until.h"

// The library serves on a thread of its own until it is stopped; the leak checker's pass at exit
// stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace tarvel::forwarding {
namespace {

using namespace std::chrono_literals;

TEST(LocalApiPort, APortTakenBeforeTheListenIsReplacedByTheOneTheOwnerGives) {
    uint16_t taken = 0;
    const int holder = testing::ListenLoopback(&taken);  // another program got there first
    ASSERT_GE(holder, 0);
    const uint16_t other = testing::FreeLoopbackPort();
    ASSERT_NE(other, 0);

    std::mutex mutex;
    std::vector<std::string> refused;
    {
        CHttpServerOver binding(std::string(TARVEL_BIN_DIR) + "/libhttpServer.so");
        ASSERT_TRUE(binding.Loaded());
        binding.StartServing(std::to_string(taken), [&](const std::string& port) {
            std::lock_guard hold(mutex);
            refused.push_back(port);
            return std::to_string(other);
        });
        // Served on the other port: the library answers there (a status page without a control
        // callback says "not ready").
        EXPECT_TRUE(testing::WaitUntil(
            [&] { return !testing::ExchangeLoopback(other, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty(); },
            10s));
        std::lock_guard hold(mutex);
        EXPECT_EQ(refused, std::vector<std::string>{std::to_string(taken)});
    }  // the binding stops the library and joins its thread
    const int late = testing::ConnectLoopback(other);
    EXPECT_EQ(late, -1) << "still served after the binding went";
    if (late >= 0) ::close(late);
    ::close(holder);
}

}  // namespace
}  // namespace tarvel::forwarding
