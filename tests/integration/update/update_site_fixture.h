// The simulated service with an update site: a folder of the test whose files the simulator
// serves under "/update/" over HTTPS and plain HTTP. One per test suite.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim_fixture.h"
#include "update/update_fixtures.h"

namespace tarvel::testing {

class CUpdateSiteFixture : public CSimFixture {
public:
    static void SetUpTestSuite() {
        siteFolder_ = new CTempFolder;
        site_ = siteFolder_->Path();
        ASSERT_FALSE(site_.empty());
        StartSim({"--update-dir", site_});
    }
    static void TearDownTestSuite() {
        CSimFixture::TearDownTestSuite();
        delete siteFolder_;
        siteFolder_ = nullptr;
    }

protected:
    // Publishes version 1.0.0.6 of two files: "tarvel" (newProgram) and "res\\notes.txt" (notes),
    // each in a ZIP package, the manifest that lists them over HTTPS and the version answer that
    // offers the update.
    static void PublishTwoFileUpdate(const std::string& newProgram, const std::string& notes) {
        MakeZip(site_ + "pkg/tarvel.zip", {{"tarvel", newProgram, true}});
        MakeZip(site_ + "pkg/res/notes.txt.zip", {{"res/notes.txt", notes}});
        const std::string base = "https://" + Sim().Api() + "/update/pkg/";
        WriteFile(site_ + "manifest.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<update><url>" + base + "</url>"
                  "<file md5=\"" + Md5Of(newProgram) + "\" path=\"tarvel.zip\" zip=\"1\"/>"
                  "<file md5=\"" + Md5Of(notes) + "\" path=\"res\\notes.txt.zip\" zip=\"1\"/>"
                  "<text version_name=\"V1.0.0.6\"/><text version_name=\"Two files\"/></update>");
        Json::Value update;
        update["update"]["update_type"] = "1";
        update["update"]["download_url"] = "https://" + Sim().Api() + "/update/manifest.xml";
        update["update"]["version"] = "1.0.0.6";
        Set(update);
    }
    // The move.xml that installing PublishTwoFileUpdate's files writes.
    static std::string TwoFileMoveRecord(const std::string& newProgram, const std::string& notes) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<update>\r\n"
               "\t<file md5=\"" + Md5Of(newProgram) + "\" zip=\"1\" path=\"tarvel\" />\r\n"
               "\t<file md5=\"" + Md5Of(notes) + "\" zip=\"1\" path=\"res\\notes.txt\" />\r\n"
               "</update>\r\n";
    }

    static inline CTempFolder* siteFolder_ = nullptr;
    static inline std::string site_;  // the folder's path, ending in "/"
};

}  // namespace tarvel::testing
