// The update window on Qt's offscreen platform, running real updates from the simulated service.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>

#include "api/transport.h"
#include "toolkit/toolkit_test_util.h"
#include "ui/update_dlg.h"
#include "update/update_fixtures.h"
#include "update_site_fixture.h"

namespace tarvel::ui {
namespace {

using testing::Md5Of;

class UpdateDialogTest : public testing::CUpdateSiteFixture {
protected:
    void SetUp() override {
        CUpdateSiteFixture::SetUp();
        testing::WriteFile(dir_.Path() + "tarvel", "program 1.0.0.5", 0755);
        testing::WriteFile(dir_.Path() + "res/notes.txt", "notes of 1.0.0.5");
        dialog_ = std::make_unique<CUpdateDlg>(dir_.Path());
        dialog_->SetOwnerCallback([this](int value) { owner_.push_back(value); });
        ASSERT_TRUE(dialog_->Create());
    }
    void TearDown() override {
        // The update thread must be done before the window goes.
        EXPECT_TRUE(dialog_->Presenter().WaitUntilFinished(std::chrono::seconds(60)));
        QCoreApplication::processEvents();
        dialog_.reset();
    }

    // Publishes version 1.0.0.6 of both files (notes with the given content) and returns the
    // manifest as fetched over HTTPS.
    std::string Publish(const std::string& notes) {
        testing::MakeZip(site_ + "tarvel.zip", {{"tarvel", "program 1.0.0.6", true}});
        testing::MakeZip(site_ + "res/notes.txt.zip", {{"res/notes.txt", notes}});
        testing::WriteFile(site_ + "manifest.xml",
                           "<update><url>" + ApiUrl("/update/") + "</url>"
                           "<file md5=\"" + Md5Of("program 1.0.0.6") + "\" path=\"tarvel.zip\"/>"
                           "<file md5=\"" + Md5Of("notes of 1.0.0.6") + "\" path=\"res\\notes.txt.zip\"/>"
                           "<text version_name=\"V1.0.0.6\"/><text version_name=\"\\u4fee\\u590d\"/>"
                           "<text version_name=\"Faster start\"/></update>");
        const api::TransportResult fetched = api::PostForm(ApiUrl("/update/manifest.xml"), std::string());
        EXPECT_TRUE(fetched.ok) << fetched.text;
        return fetched.text;
    }
    QString Text(const char* name) const {
        toolkit::CControl* control = dialog_->FindChildByName(QString::fromLatin1(name));
        return control ? control->GetText() : QStringLiteral("<no control>");
    }
    int Progress() const {
        toolkit::CControl* control = dialog_->FindChildByName(QStringLiteral("autodown_process"));
        return control ? control->Value() : -1;
    }
    // Runs the UI thread until the update thread is done and its last message handled.
    void RunUntilFinished() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return dialog_->Presenter().WaitUntilFinished(std::chrono::milliseconds(0)); },
                                    60000));
        QCoreApplication::processEvents();
    }

    testing::CTempFolder dir_;
    std::unique_ptr<CUpdateDlg> dialog_;
    std::vector<int> owner_;
};

TEST_F(UpdateDialogTest, InstallShowsTextsStatusAndProgressThenTellsTheOwner) {
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(Text("txt_login_infro"), "Downloading...");
    EXPECT_EQ(Progress(), 0);
    dialog_->StartUpdate(Publish("notes of 1.0.0.6"));
    RunUntilFinished();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerInstalled});
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(Text("name_update_version"), "V1.0.0.6");
    EXPECT_EQ(Text("name_text1"), QString::fromUtf8("修复"));
    EXPECT_EQ(Text("name_text2"), "Faster start");
    EXPECT_EQ(Text("txt_login_infro"), "Verifying file...");
    EXPECT_EQ(Progress(), 100);
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "tarvel"), "program 1.0.0.6");
}

// The update reports in English; the Chinese window shows its steps and failures in Chinese,
// with the file name or number they name: the last step of an update that went through, and a
// file that failed its check.
TEST_F(UpdateDialogTest, TheUpdatesStepsShowInTheWindowsLanguage) {
    const toolkit::testing::CLanguageScope chinese(toolkit::ELanguage::Chinese);
    dialog_->StartUpdate(Publish("notes of 1.0.0.6"));
    RunUntilFinished();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerInstalled});
    EXPECT_EQ(Text("txt_login_infro"), QString::fromUtf8("正在校验文件..."));
}

TEST_F(UpdateDialogTest, TheUpdatesFailuresShowInTheWindowsLanguage) {
    const toolkit::testing::CLanguageScope chinese(toolkit::ELanguage::Chinese);
    dialog_->StartUpdate(Publish("tampered notes"));
    RunUntilFinished();
    EXPECT_EQ(Text("txt_login_infro"), QString::fromUtf8("res\\notes.txt MD5 文件校验错误"));
}

TEST_F(UpdateDialogTest, VerificationFailureStaysOnScreenUntilClosed) {
    dialog_->StartUpdate(Publish("tampered notes"));
    RunUntilFinished();
    EXPECT_TRUE(owner_.empty());
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(Text("txt_login_infro"), "res\\notes.txt Md5 file verification error");
    EXPECT_EQ(Progress(), 100);  // the bar keeps the last value: the check of the second file
    dialog_->FindChildByName(QStringLiteral("name_update_close"))->Click();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerClosed});
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "res/notes.txt"), "notes of 1.0.0.5");
}

TEST_F(UpdateDialogTest, AManifestThatCannotBeReadOrIsRefusedTellsTheOwnerTheCheckFailed) {
    const std::string refused = "<update><url>" + ApiUrl("/update/") + "</url><file md5=\"" +
                                Md5Of("x") + "\" path=\"../outside.zip\"/></update>";
    for (const std::string& manifest : {std::string("<html>not a manifest"), refused}) {
        SCOPED_TRACE(manifest);
        owner_.clear();
        dialog_->StartUpdate(manifest);
        RunUntilFinished();
        EXPECT_EQ(owner_, std::vector<int>{CUpdateDlg::kResultCheckFailed});
        EXPECT_FALSE(dialog_->isVisible());
    }
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "tarvel"), "program 1.0.0.5");
}

TEST_F(UpdateDialogTest, NothingToUpdateNeverShowsTheWindow) {
    testing::WriteFile(dir_.Path() + "tarvel", "program 1.0.0.6");
    testing::WriteFile(dir_.Path() + "res/notes.txt", "notes of 1.0.0.6");
    dialog_->StartUpdate(Publish("notes of 1.0.0.6"));
    RunUntilFinished();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerNothingToUpdate});
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(Text("name_update_version"), "V1.0.0.6");
}

// "Later" beside installing: the window goes, the owner hears that the update was put off (sign-in
// follows), nothing is installed, and the stopped update tells the owner nothing more.
TEST_F(UpdateDialogTest, LaterClosesTheWindowAndInstallsNothing) {
    dialog_->StartUpdate(Publish("tampered notes"));
    RunUntilFinished();
    ASSERT_TRUE(dialog_->isVisible());
    toolkit::CControl* later = dialog_->FindChildByName(QStringLiteral("name_update_later"));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->GetText(), "Later");
    EXPECT_TRUE(later->isVisible());
    later->Click();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerLater});
    EXPECT_EQ(CUpdateDlg::ResultOf(owner_.front()), core::UpdateResult::kLater);
    EXPECT_FALSE(dialog_->isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(owner_.size(), 1u);
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "tarvel"), "program 1.0.0.5");
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "res/notes.txt"), "notes of 1.0.0.5");
}

// "Later" while the files are still on their way (the service holds the first archive back): the
// download stops, nothing is installed, and the owner hears Later once.
TEST_F(UpdateDialogTest, LaterDuringTheDownloadStopsItBeforeAnythingIsInstalled) {
    const std::string manifest = Publish("notes of 1.0.0.6");
    Json::Value slow;
    slow["path"] = "/update/tarvel.zip";
    slow["delay_ms"] = 30000;
    Next(slow);
    dialog_->StartUpdate(manifest);
    ASSERT_TRUE(QTest::qWaitFor([this] { return dialog_->isVisible(); }, 30000)) << "the update window did not show";
    dialog_->FindChildByName(QStringLiteral("name_update_later"))->Click();
    EXPECT_EQ(owner_, std::vector<int>{update::kOwnerLater});
    // Later returns once the update thread has ended: the download was stopped, not waited for.
    EXPECT_TRUE(dialog_->Presenter().WaitUntilFinished(std::chrono::milliseconds(0))) << "the update still runs";
    EXPECT_FALSE(dialog_->isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(owner_.size(), 1u);
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "tarvel"), "program 1.0.0.5");
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "res/notes.txt"), "notes of 1.0.0.5");
}

}  // namespace
}  // namespace tarvel::ui
