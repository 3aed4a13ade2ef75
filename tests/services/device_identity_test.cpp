#include "services/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "../platform/test_support.h"
#include "platform/machine_store.h"
#include "support/temp_folder.h"
#include "support/env_override.h"

namespace tarvel::services {
namespace {

using tarvel::testing::CEnvOverride;
using tarvel::testing::CTempFolder;

bool IsHex(const std::string& s, const char* digits) {
    return s.size() == 32 && s.find_first_not_of(digits) == std::string::npos;
}

class DeviceIdentityTest : public ::testing::Test {
protected:
    CTempFolder state;
    CEnvOverride env{"XDG_STATE_HOME", state.WithoutSlash()};
};

TEST_F(DeviceIdentityTest, StableUntilTheStoredIdentifierIsRemoved) {
    const auto stored = [] {
        return platform::ReadMachineValue("SYSTEM\\CurrentControlSet\\Services\\UniquetarvelValue", "tarvelGuid");
    };
    // With silent commands the device identifier is the digest of the install identifier in use
    // and the name: it shows which install identifier a start took.
    const auto digestOfTheGuidInUse = [] {
        return DeviceIdentity("tarvel", [](const std::string&) { return std::string(); }).ComputeDeviceId();
    };

    DeviceIdentity first("tarvel");
    const std::string id = first.ComputeDeviceId();
    EXPECT_TRUE(IsHex(id, "0123456789abcdef")) << id;
    EXPECT_EQ(first.DeviceId(), id);

    // The identifier lives in the machine store, private to the user.
    EXPECT_EQ(platform::MachineStorePath(), state.WithoutSlash() + "/tarvel/machine.ini");
    const std::string guid = stored().value_or("");
    EXPECT_TRUE(IsHex(guid, "0123456789ABCDEF")) << guid;
    struct stat st {};
    ASSERT_EQ(::stat(platform::MachineStorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DeviceIdentity second("tarvel");  // the next start takes the stored identifier
    EXPECT_EQ(second.ComputeDeviceId(), id);
    EXPECT_EQ(digestOfTheGuidInUse(), Md5Hex(guid + "tarvel"));
    EXPECT_EQ(stored(), guid);

    ASSERT_TRUE(platform::RemoveMachineValue(DeviceIdentity::StoreKeyPath("tarvel"), DeviceIdentity::StoreValueName("tarvel")));
    DeviceIdentity third("tarvel");
    const std::string fresh = stored().value_or("");
    EXPECT_NE(fresh, guid);
    EXPECT_TRUE(IsHex(fresh, "0123456789ABCDEF")) << fresh;
    EXPECT_NE(third.ComputeDeviceId(), id);
    EXPECT_EQ(digestOfTheGuidInUse(), Md5Hex(fresh + "tarvel"));
}

TEST_F(DeviceIdentityTest, DigestOfTheCommandOutputsTheIdentifierAndTheName) {
    std::vector<std::string> asked;
    auto runner = [&](const std::string& command) -> std::string {
        asked.push_back(command);
        if (command.rfind("lsblk", 0) == 0) return "SER1\nSER2\n";  // one line per disk: the first counts
        if (command.find("board_name") != std::string::npos) return "BOARD\r\r\nX\n";
        return "UUID\n";
    };
    // A store that cannot be created (its folder would be under a file): no identifier.
    testing_support::WriteFileText(state.File("file"), "");
    CEnvOverride blocked("XDG_STATE_HOME", state.File("file"));
    DeviceIdentity identity("tarvel", runner);
    EXPECT_FALSE(platform::ReadMachineValue(DeviceIdentity::StoreKeyPath("tarvel"), DeviceIdentity::StoreValueName("tarvel")).has_value());
    // md5("SER1\nBOARDX\nUUID\ntarvel"), computed with md5sum: the install identifier adds
    // nothing, it stayed empty.
    EXPECT_EQ(identity.ComputeDeviceId(), "db819884baafa5f0e1d7e00e26293391");
    EXPECT_EQ(asked, (std::vector<std::string>{"lsblk -dno SERIAL", "cat /sys/class/dmi/id/board_name",
                                               "cat /sys/class/dmi/id/product_uuid"}));
}

TEST_F(DeviceIdentityTest, SilentCommandsStillGiveTheDigestOfTheName) {
    testing_support::WriteFileText(state.File("file"), "");
    CEnvOverride blocked("XDG_STATE_HOME", state.File("file"));
    DeviceIdentity identity("tarvel", [](const std::string&) { return std::string(); });
    EXPECT_EQ(identity.ComputeDeviceId(), "1574667833119352189921a5f7d3cc1f");  // md5("tarvel")
    DeviceIdentity nothing("", [](const std::string&) { return std::string(); });
    EXPECT_EQ(nothing.ComputeDeviceId(), "");  // empty text: the identifier stays unset
}

}  // namespace
}  // namespace tarvel::services
