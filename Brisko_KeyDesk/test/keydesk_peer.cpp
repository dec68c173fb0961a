// The manager application's core in a process of its own, driven by a test
// one command line at a time: it binds the module it is told, watches the
// slots with a main queue that this process's main thread drains, and runs
// the token operations. Tokens are named by their labels.
//
// Replies: "summary" lists the shown tokens as LABEL:CERTIFICATES, sorted
// by label and joined by ","; "certs LABEL" one record per certificate,
// records joined by tabs, fields by "|": key, subject, issuer, serial,
// not before, not after, key size.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "Utilities/PKCS11/vo_mgr_cpkcs11.h"
#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/main_queue.h"
#include "peer_main.h"
#include "vo_token_list.h"

namespace {

// The token list and the slot monitor are both given this queue's address, so it is a global that
// outlives them. Among the commands below, only await, drain and refresh run its steps; between
// those, queued work waits.
VOStepQueue g_queue;
// Null until the start command; Summary and TokenNamed take null as having no tokens.
std::unique_ptr<VOTokenList> g_list;
// Labels in the order the forced changes were asked for. It is not cleared, so a test sees that a
// refresh asked for nothing by getting the same reply twice.
std::vector<std::string> g_forced;
int g_browser = 0;

std::string Text(const QString& text) { return text.toStdString(); }

// Takes what is left of the line, inner blanks included, so that a label such as "Branch Key 7"
// stays whole. Gives an empty string when nothing is left.
std::string Rest(std::istringstream& args) {
  std::string rest;
  std::getline(args >> std::ws, rest);
  return rest;
}

std::string Summary() {
  std::vector<std::string> entries;
  if (g_list != nullptr) {
    for (const auto& entry : g_list->tokens()) {
      entries.push_back(Text(entry.second->getSlot().getTokenName()) + ":" +
                        std::to_string(entry.second->getCertArray().size()));
    }
  }
  // The list is not keyed by label, so sorting gives tests a fixed text to compare: Beta without
  // certificates and Alpha with one give "Alpha:1,Beta:0". No tokens give an empty text.
  std::sort(entries.begin(), entries.end());
  std::string summary;
  for (const std::string& entry : entries) summary += (summary.empty() ? "" : ",") + entry;
  return summary;
}

// Where labels are equal, the first in the list's own order is taken. The shared pointer keeps the
// token alive for the command even if the list drops it meanwhile.
std::shared_ptr<VOToken> TokenNamed(const std::string& label) {
  if (g_list == nullptr) return nullptr;
  for (const auto& entry : g_list->tokens()) {
    if (Text(entry.second->getSlot().getTokenName()) == label) return entry.second;
  }
  return nullptr;
}

// Runs the main queue until the condition holds; false when 60 seconds
// passed first.
template <typename Done>
bool Drain(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    // One step at a time, with the condition checked before each: the loop stops at the first
    // match and leaves later steps queued, so a passing state is not run past.
    if (!g_queue.runOne()) g_queue.waitForWork(50);
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  PeerCommandTable commands{
      {"bind",
       [](std::istringstream& args) {
         // The path has to be set before the instance is asked for, because that request reports
         // whether the binding worked.
         VOMgrCPKCS11::setModulePath(QString::fromStdString(Rest(args)));
         if (VOMgrCPKCS11::getVOMgrCPKCS11Inst() == nullptr)
           return "err " + Text(VOMgrCPKCS11::bindError());
         return std::string("ok");
       }},
      {"start",
       [](std::istringstream&) {
         VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
         if (loader == nullptr) return std::string("err not bound");
         g_list.reset(new VOTokenList(&g_queue, loader->tables()));
         // Both signals are connected before monitoring starts, so that requests caused by the
         // first scan are counted too.
         QObject::connect(g_list.get(), &VOTokenList::browserRequested, [] { ++g_browser; });
         QObject::connect(g_list.get(), &VOTokenList::forcedPinChangeRequested,
                          [](const QString& key) {
                            // The signal carries a key, while tests know labels. The label is
                            // looked up now because a later rename or removal would change the
                            // answer; "?" stands for a token already gone.
                            auto token = g_list->token(key);
                            g_forced.push_back(token != nullptr
                                                   ? Text(token->getSlot().getTokenName())
                                                   : "?");
                          });
         // The monitor gets a plain pointer to the list, so it must be stopped before the list is
         // destroyed. Waiting for the scan runs nothing from g_queue; tests follow with await
         // before they rely on the list.
         const bool started = VOSlotMgr::getVOSlotMgr()->startMonitor(&g_queue, g_list.get());
         if (!started || !VOSlotMgr::getVOSlotMgr()->waitUntilScanned(60000))
           return std::string("err start");
         return std::string("ok");
       }},
      {"await",
       [](std::istringstream& args) {
         const std::string wanted = Rest(args);
         const bool reached = Drain([&] { return Summary() == wanted; });
         // The summary is taken afresh, so after a timeout the reply shows the state that was
         // reached instead of the wanted one.
         return (reached ? "ok " : "err ") + Summary();
       }},
      {"summary", [](std::istringstream&) { return "ok " + Summary(); }},
      {"drain",
       [](std::istringstream&) { return "ok " + std::to_string(g_queue.runAll()); }},
      {"refresh",
       [](std::istringstream&) {
         g_list->refresh();
         // Runs what the refresh may have queued, so that the summary reflects it.
         g_queue.runAll();
         return "ok " + Summary();
       }},
      {"certs",
       [](std::istringstream& args) {
         auto token = TokenNamed(Rest(args));
         if (token == nullptr) return std::string("err no token");
         std::string reply = "ok";
         for (const VOTokenCert& entry : token->getCertArray()) {
           const VOCertInfo& cert = *entry.cert;
           // The reply is still the bare "ok" only before the first record, which therefore
           // follows a space and later ones a tab. A token without certificates answers just "ok".
           reply += (reply == "ok" ? " " : "\t") + Text(entry.key) + "|" +
                    Text(cert.getSubjectName()) + "|" + Text(cert.getIssureName()) + "|" +
                    Text(cert.getSerialNumber()) + "|" + Text(cert.getNotBefore()) + "|" +
                    Text(cert.getNotAfter()) + "|" + Text(cert.getCertModule());
         }
         return reply;
       }},
      {"needchange",
       [](std::istringstream& args) {
         auto token = TokenNamed(Rest(args));
         if (token == nullptr) return std::string("err no token");
         return std::string(token->getSlot().isNeedChangePassword() ? "ok 1" : "ok 0");
       }},
      {"forced",
       [](std::istringstream&) {
         std::string reply = "ok";
         for (const std::string& label : g_forced) reply += " " + label;
         return reply;
       }},
      {"browser", [](std::istringstream&) { return "ok " + std::to_string(g_browser); }},
      {"retries",
       [](std::istringstream& args) {
         auto token = TokenNamed(Rest(args));
         if (token == nullptr) return std::string("err no token");
         return "ok " + std::to_string(token->getRetryTimes());
       }},
      // changepin LABEL OLD NEW: the result code and what the module said.
      {"changepin",
       [](std::istringstream& args) {
         std::string label, oldPin, newPin;
         // Split at blanks, so unlike in the commands that use Rest, the label must be a single
         // word here.
         args >> label >> oldPin >> newPin;
         auto token = TokenNamed(label);
         if (token == nullptr) return std::string("err no token");
         const int code = token->changePassword(QString::fromStdString(oldPin),
                                                QString::fromStdString(newPin));
         // The last result is read after the change has returned. A wrong old PIN gives "ok 32769
         // 160" (0x8001 and CKR_PIN_INCORRECT), a success "ok 32768 0"; "ok" itself only means
         // that the command ran.
         return "ok " + std::to_string(code) + " " + std::to_string(token->getLastResult());
       }},
      // rename LABEL NAME...
      {"rename",
       [](std::istringstream& args) {
         std::string label;
         args >> label;
         auto token = TokenNamed(label);
         if (token == nullptr) return std::string("err no token");
         // The first word named the token and the rest is the new name: "Before Branch Key 7"
         // turns Before into "Branch Key 7".
         return "ok " + std::to_string(token->changeTokenName(QString::fromStdString(Rest(args))));
       }},
      // The session the token works on.
      {"session",
       [](std::istringstream& args) {
         auto token = TokenNamed(Rest(args));
         if (token == nullptr) return std::string("err no token");
         CK_SESSION_HANDLE session = 0;
         const CK_RV rv = token->getSlot().getSessionHandle(&session);
         return "ok " + std::to_string(rv) + " " + std::to_string(session);
       }},
      // Whether the module still knows a session: its C_GetSessionInfo.
      {"sessioninfo",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
         if (loader == nullptr) return std::string("err not bound");
         CK_SESSION_INFO info;
         memset(&info, 0, sizeof info);
         // Asks the module directly, not through the token list, so a handle whose token was
         // already replaced can still be checked; the module then answers
         // CKR_SESSION_HANDLE_INVALID.
         return "ok " + std::to_string(loader->GetP11Func()->C_GetSessionInfo(session, &info));
       }},
      {"stop",
       [](std::istringstream&) {
         VOSlotMgr* manager = VOSlotMgr::getVOSlotMgr();
         manager->stopMonitor();
         return std::string(manager->isMonitorRunning() ? "ok running" : "ok ended");
       }},
  };
  const int status = RunPeer(commands);
  // The monitor thread ends before the process does.
  VOSlotMgr::getVOSlotMgr()->stopMonitor();
  // Destroyed here, once the monitor no longer uses it and while the QCoreApplication still
  // exists; as a global it would otherwise outlive the application object.
  g_list.reset();
  return status;
}
