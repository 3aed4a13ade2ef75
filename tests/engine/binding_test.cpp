// The client's binding to the engine library: one binding per listen port, parameters merged into
// its map, and no relay reported as started when the library is missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "forwarding/engine_binding.h"
#include "platform/paths.h"
#include "relay_fixture.h"

namespace tarvel::enginetest {
namespace {

using forwarding::CIpProxyGo;
using forwarding::EngineFor;

TEST(EngineBinding, StartsARelayFromTheProgramFolder) {
    COrigin origin("A");
    CMicrosocks socks("alice", "pw");
    CTempDir folder;
    std::filesystem::copy_file(std::string(TARVEL_BIN_DIR) + "/libtarvelProxy.so", folder.Path() + "libtarvelProxy.so");
    platform::SetProgramFolderForTesting(folder.Path());

    const std::string port = std::to_string(FreePort());
    auto binding = EngineFor(port);
    ASSERT_TRUE(binding->Loaded());
    EXPECT_EQ(EngineFor(port), binding);  // one binding per listen port
    EXPECT_NE(EngineFor(std::to_string(FreePort())), binding);

    // A missing key is an empty text: no upstream address is a bad argument.
    EXPECT_EQ(binding->StartRelay({{"listenAddr", "127.0.0.1"}, {"listenPort", port}}), 1);
    // The later call adds to the earlier pairs.
    EXPECT_EQ(binding->StartRelay({{"ip", "127.0.0.1"}, {"port", std::to_string(socks.port)}, {"username", "alice"},
                                   {"password", "pw"}, {"extra", "kept"}}),
              0);
    EXPECT_EQ(binding->Params().at("listenPort"), port);
    EXPECT_EQ(binding->Params().at("extra"), "kept");

    std::string out;
    EXPECT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", "socks5h://127.0.0.1:" + port,
                          "http://127.0.0.1:" + std::to_string(origin.Port()) + "/"},
                         out),
              0);
    EXPECT_EQ(out, "origin A");
    ASSERT_NE(binding->StopIp(), nullptr);
    EXPECT_EQ(binding->StopIp()("127.0.0.1", 9, port.data(), int(port.size())), 0);
}

TEST(EngineBinding, MissingLibraryStartsNothing) {
    CTempDir empty;
    CIpProxyGo binding(empty.Path() + "libtarvelProxy.so");
    EXPECT_FALSE(binding.Loaded());
    const std::string port = std::to_string(FreePort());
    EXPECT_EQ(binding.StartRelay({{"ip", "127.0.0.1"}, {"port", "1080"}, {"listenAddr", "127.0.0.1"}, {"listenPort", port}}),
              CIpProxyGo::kNoEngine);
    EXPECT_NE(CIpProxyGo::kNoEngine, 0);
    CClient probe(std::stoi(port));
    EXPECT_FALSE(probe.Connected());
}

}  // namespace
}  // namespace tarvel::enginetest
