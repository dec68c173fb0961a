// The sheets' registration, and the certificate-details sheet without its
// window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QLocale>

#include "Utilities/main_queue.h"
#include "cert_maker.h"
#include "vo_cert_info_controller.h"
#include "vo_translations.h"

namespace {

// Checks the registration that a sheet reports its end to, then the certificate sheet's controller
// built on it. The controller reaches its view through a step queue that the test runs by hand, so
// a view call appears as a recorded string once runAll has taken its step. Closing the sheet calls
// the end function given with the request, which notes the result code and the request's context.
// The last test leaves out queue and view and asks the controller for its texts directly.
class RecordingView : public VOCertInfoView {
 public:
  void beginSheet(const VOCertInfoTexts& texts) override {
    calls.push_back("sheet " + texts.serialNumber.toStdString() + "|" +
                    texts.subjectName.toStdString() + "|" + texts.usefulLife.toStdString());
    shown = texts;
  }
  void showAlert(const VOAlertText& text, const QString& button) override {
    calls.push_back("alert " + text.message.toStdString() + "|" + button.toStdString());
    alertKind = text.kind;
    alertTitle = text.title;
  }
  void endSheet() override { calls.push_back("end"); }
  void setMainWindowTitle(const QString& title) override {
    calls.push_back("title " + title.toStdString());
  }
  std::vector<std::string> calls;
  VOCertInfoTexts shown;
  VOAlertKind alertKind = VOAlertKind::kInformation;
  QString alertTitle;
};

struct Ends {
  // The returned function holds this object's address, so the Ends must be alive whenever it is
  // called.
  VOSheetRegistration::EndFunction function() {
    return [this](int code, const QString& context) {
      reports.push_back(std::to_string(code) + "@" + context.toStdString());
    };
  }
  std::vector<std::string> reports;
};

std::shared_ptr<VOCertInfo> Certificate() {
  CertSpec spec;
  spec.subject = {{"CN", "Alice"}};
  spec.serial = {0x0A};
  spec.notBefore = "200101000000Z";
  // The year 2050 takes the four-digit form: in a certificate, a two-digit 50 is read as 1950.
  spec.notAfter = "20501231000000Z";
  const Bytes der = MakeCertificate(spec);
  auto info = std::make_shared<VOCertInfo>();
  // QByteArray copies the bytes, so der may go when the function returns.
  info->init(QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<int>(der.size())),
             "sig", 1);
  return info;
}

TEST(SheetRegistrationTest, OneRegistrationAtATimeAndOneReportEach) {
  VOSheetRegistration registration;
  Ends ends;
  EXPECT_FALSE(registration.begin(nullptr, "1"));
  EXPECT_FALSE(registration.end(0));
  ASSERT_TRUE(registration.begin(ends.function(), "1"));
  Ends other;
  // The refusal must leave the first registration in place: the end below is reported to ends, and
  // other stays empty.
  EXPECT_FALSE(registration.begin(other.function(), "2"));
  EXPECT_TRUE(registration.end(0x8000001));
  EXPECT_FALSE(registration.end(0));
  // The code is written in decimal, so 0x8000001 with context "1" becomes "134217729@1".
  EXPECT_EQ(std::vector<std::string>{std::to_string(0x8000001) + "@1"}, ends.reports);
  EXPECT_TRUE(other.reports.empty());
  EXPECT_TRUE(registration.begin(other.function(), "2"));
}

TEST(CertInfoControllerTest, TheSheetShowsTheCertificateAndReportsItsEndOnce) {
  VOStepQueue queue;
  RecordingView view;
  VOCertInfoController controller(&queue, &view);
  Ends ends;
  ASSERT_TRUE(controller.showCertificate(Certificate(), ends.function(), "3"));
  // Shown from the main queue, not at once.
  EXPECT_TRUE(view.calls.empty());
  // A second request while registered is refused; its certificate is
  // shown all the same.
  Ends second;
  EXPECT_FALSE(controller.showCertificate(Certificate(), second.function(), "4"));
  // One step per request, the refused one included; each makes two calls, a sheet and a title,
  // hence the four below.
  EXPECT_EQ(2u, queue.runAll());
  // No translator is installed here, so the source texts come out as they are, and "show useful"
  // has no place for the dates.
  const std::vector<std::string> shown = {"sheet 0A|Alice|show useful", "title Show Cert Title"};
  ASSERT_EQ(4u, view.calls.size());
  EXPECT_EQ(shown[0], view.calls[0]);
  EXPECT_EQ(shown[1], view.calls[1]);
  EXPECT_EQ(QStringLiteral("Show Certificate Infomation"), view.shown.box);
  EXPECT_EQ(QStringLiteral("Useful life"), view.shown.usefulLifeLabel);
  EXPECT_EQ(QStringLiteral("Close"), view.shown.closeButton);

  view.calls.clear();
  controller.closeWindow();
  EXPECT_EQ((std::vector<std::string>{"title App Title", "end"}), view.calls);
  EXPECT_EQ(std::vector<std::string>{"0@3"}, ends.reports);
  controller.stop();
  controller.closeWindow();
  EXPECT_EQ(1u, ends.reports.size());
  EXPECT_TRUE(second.reports.empty());
  EXPECT_FALSE(controller.isRegistered());
}

TEST(CertInfoControllerTest, WithoutACertificateAnAlertSaysSoAndItsButtonEndsTheSheet) {
  VOStepQueue queue;
  RecordingView view;
  VOCertInfoController controller(&queue, &view);
  Ends ends;
  ASSERT_TRUE(controller.showCertificate(nullptr, ends.function(), "5"));
  queue.runAll();
  EXPECT_EQ(std::vector<std::string>{"alert There was not cert!|OK"}, view.calls);
  // A code other than the first button's leaves the registration open, so the button can still
  // report the end.
  controller.methodDidEnd(1001);
  EXPECT_TRUE(ends.reports.empty());
  controller.methodDidEnd(VOCertInfoController::kFirstButton);
  EXPECT_EQ(std::vector<std::string>{"0@5"}, ends.reports);
}

TEST(CertInfoControllerTest, TheValidityIsFilledIntoTheUsersLanguage) {
  int argc = 1;
  char name[] = "sheet_support_test";
  char* argv[] = {name, nullptr};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"zh_CN", "2020-1-1 \xE8\x87\xB3 2050-12-31"},
      {"en_US", "2020-1-1 to 2050-12-31"},
  };
  for (const auto& c : cases) {
    // A new application object per language: the translator installed on it goes with it and
    // cannot reach the next case.
    QCoreApplication app(argc, argv);
    ASSERT_TRUE(InstallKeyDeskTranslator(&app, QLocale(c.first)));
    const VOCertInfoTexts texts = VOCertInfoController::textsFor(*Certificate());
    // Month and day lose their leading zeros: 200101000000Z becomes 2020-1-1.
    EXPECT_EQ(QString::fromUtf8(c.second), texts.usefulLife) << c.first;
    EXPECT_EQ(QStringLiteral("0A"), texts.serialNumber);
  }
}

}  // namespace
