// The registration every sheet of the application follows: the caller
// hands an end function and a context; an opening is accepted only while
// no registration is pending; the end clears the registration and reports
// once, with the completion code and the context.
#ifndef BRISKO_KEYDESK_VO_SHEET_REGISTRATION_H
#define BRISKO_KEYDESK_VO_SHEET_REGISTRATION_H

#include <functional>
#include <utility>

#include <QString>

// What kind of news an alert brings, shown by its icon.
enum class VOAlertKind { kInformation, kWarning, kCritical };

// An alert's words: a title that names the action, the message in plain
// words, and the module's own result folded away in the details.
struct VOAlertText {
  QString title;
  QString message;
  VOAlertKind kind = VOAlertKind::kInformation;
  QString details;
};

class VOSheetRegistration {
 public:
  using EndFunction = std::function<void(int returnCode, const QString& context)>;

  // False, changing nothing, without an end function or while one is pending.
  bool begin(EndFunction end, const QString& context) {
    if (!end || isPending()) return false;
    m_end = std::move(end);
    m_context = context;
    return true;
  }
  bool isPending() const { return static_cast<bool>(m_end); }
  // Clears the registration, then reports; false when none was pending.
  bool end(int returnCode) {
    if (!isPending()) return false;
    EndFunction end = std::move(m_end);
    m_end = nullptr;
    const QString context = std::move(m_context);
    end(returnCode, context);
    return true;
  }

 private:
  EndFunction m_end;
  QString m_context;
};

#endif
