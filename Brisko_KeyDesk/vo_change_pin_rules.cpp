/*
 * Answers the questions of a PIN change from its arguments alone, keeping no state between calls.
 * Before the token is asked, okEnabled looks at lengths, precheck at strength and repetition, and
 * oldPinForAttempt picks the old PIN. Afterwards getChangeErr gives the message and whether the
 * sheet closes, and kindOf gives the icon. Those two need the same code, tries and module result,
 * or the icon would not fit the text.
 */
#include "vo_change_pin_rules.h"

#include "Utilities/PKCS11/vo_p11_tables.h"
#include "Utilities/PKCS11/vo_token.h"
#include "Utilities/check_password.h"

const char VOChangePinRules::kInitialUserPin[] = "46190735";

bool VOChangePinRules::okEnabled(const VOPasswordFormatter& formatter, const QString* oldPin,
                                 const QString& newPin, const QString& reNewPin) {
  if (oldPin != nullptr && !formatter.isLengthMet(*oldPin)) return false;
  return formatter.isLengthMet(newPin) && formatter.isLengthMet(reNewPin);
}

QString VOChangePinRules::oldPinForAttempt(bool hasOldField, const QString& oldPin) {
  return hasOldField ? oldPin : QString::fromLatin1(kInitialUserPin);
}

QString VOChangePinRules::precheck(const QString& newPin, const QString& reNewPin) {
  // Kept in a named variable because constData points into it for the length of the check, which
  // counts UTF-8 bytes rather than characters.
  const QByteArray bytes = newPin.toUtf8();
  if (IntensityCheck(bytes.constData(), static_cast<size_t>(bytes.size())) != kPinAcceptable)
    return tr("New password is not secure, please enter again.");
  // Reached only by a PIN that passed the strength check, so a weak PIN repeated wrongly is
  // reported as weak.
  if (newPin != reNewPin) return tr("Please ensure the new USB Key password is consistent!");
  return QString();
}

namespace {

// Shared by kindOf and getChangeErr, so that a general failure caused by the new PIN itself gets
// both the weak-PIN text and the milder icon.
bool RefusesTheNewPin(CK_RV moduleResult) {
  return moduleResult == CKR_PIN_INVALID || moduleResult == CKR_PIN_LEN_RANGE;
}

}  // namespace

VOAlertKind VOChangePinRules::kindOf(int code, int64_t retries, CK_RV moduleResult) {
  switch (code) {
    case kResultSuccess:
    case kResultCancelled:
      return VOAlertKind::kInformation;
    case kResultPinIncorrect:
      // No tries left is as serious as kResultPinLocked and gets the same icon; 1 or more is still
      // a warning.
      return retries == 0 ? VOAlertKind::kCritical : VOAlertKind::kWarning;
    case kResultFailed:
      return RefusesTheNewPin(moduleResult) ? VOAlertKind::kWarning : VOAlertKind::kCritical;
    case kResultPinLocked:
    case kResultDeviceError:
      return VOAlertKind::kCritical;
    default:
      return VOAlertKind::kWarning;
  }
}

bool VOChangePinRules::getChangeErr(int code, int64_t retries, CK_RV moduleResult,
                                    bool reachedToken, QString* message, QString* details) {
  // Cleared first so that a text from an earlier call does not survive the branches that set no
  // details.
  if (details != nullptr) details->clear();
  // Only a token that answers nothing more is perhaps unplugged; one that
  // answered, with an error, is there, and plugging it in is no help.
  const auto unreachable = [] {
    return tr("The USB Key could not be reached. Check that it is plugged in, then try again.");
  };
  switch (code) {
    case kResultSuccess:
      *message = tr("Change USB Key password successfully!");
      return true;
    case kResultPinIncorrect:
      // The attempt that used up the last try reads and closes like an already locked PIN, since
      // another try in this sheet could not succeed.
      if (retries == 0) {
        *message = tr("USB Key password locked.");
        return true;
      }
      if (retries == 1) {
        *message = tr("Incorrect password. \r\nNow is't the last chance to try.\r\n"
                      "If the password is still incorrect, the token will be blocked.");
        return false;
      }
      *message = tr("USB Key password is wrong, you can try %ld times.")
                     .replace(QLatin1String("%ld"), QString::number(retries));
      // The number goes in after the lookup, so a translation has to keep the characters %ld. With
      // 4 tries left the English text says "you can try 4 times".
      return false;
    case kResultFailed:
      if (RefusesTheNewPin(moduleResult)) {
        *message = tr("Password is too weak! Click \"OK\" to  re-enter new password.");
        return false;
      }
      *message = reachedToken ? tr("The USB Key did not change the password.") : unreachable();
      if (details != nullptr) *details = VOResultName(moduleResult);
      return false;
    case kResultBadArgument:
      *message = tr("Input password has something error!");
      return false;
    case kResultCancelled:
      *message = QString("");
      // The empty message together with true is how a cancel closes the sheet with no alert.
      return true;
    case kResultPinLocked:
      *message = tr("USB Key password locked.");
      return true;
    case kResultTimeOut:
      *message = tr("change password time out, please re-enter your password");
      return false;
    case kResultDeviceError:
      *message = reachedToken
                     ? tr("The USB Key answered with an error and did not change the password.")
                     : unreachable();
      if (details != nullptr) *details = VOResultName(moduleResult);
      // False keeps the sheet open, so the change can be tried again once the token answers.
      return false;
    default:
      // *message stays as the caller passed it.
      return false;
  }
}
