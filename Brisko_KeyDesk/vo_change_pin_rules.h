// What the change-PIN sheet decides without drawing: when OK may be
// pressed, which old PIN an attempt presents, the checks before the token
// is asked, and the message for each result code.
#ifndef BRISKO_KEYDESK_VO_CHANGE_PIN_RULES_H
#define BRISKO_KEYDESK_VO_CHANGE_PIN_RULES_H

#include <cstdint>

#include <QCoreApplication>
#include <QString>

#include "vo_aux.h"
#include "vo_password_formatter.h"
#include "vo_sheet_registration.h"

class VOChangePinRules {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  // The user PIN a token has until its owner changes it.
  static const char kInitialUserPin[];

  // OK may be pressed exactly when every field the sheet has holds a PIN
  // of an accepted length; the forced sheet has no old-PIN field (null).
  // Computed from the fields' whole texts after every edit.
  static bool okEnabled(const VOPasswordFormatter& formatter, const QString* oldPin,
                        const QString& newPin, const QString& reNewPin);
  // The old PIN an attempt presents: the forced sheet's initial PIN, or
  // what the normal sheet's own field holds, never replaced.
  static QString oldPinForAttempt(bool hasOldField, const QString& oldPin);
  // The strength rules, then the repetition: the message that refuses the
  // new PIN, or an empty text when the token may be asked.
  static QString precheck(const QString& newPin, const QString& reNewPin);
  // The message for a result code; true for success, a locked PIN and a
  // cancel (the sheet then closes with the alert). retries: the tries
  // left, asked for 0x8001 only; moduleResult: what the token answered,
  // named in the messages of a refusal and of a device error;
  // reachedToken: false for a failure of a token that could not be
  // reached, which alone is told to check that it is plugged in.
  // A refusal of the new PIN itself reads as a weak PIN; any other fault
  // in plain words, the module's result named in *details.
  static bool getChangeErr(int code, int64_t retries, CK_RV moduleResult, bool reachedToken,
                           QString* message, QString* details = nullptr);
  // The icon of a result's alert.
  static VOAlertKind kindOf(int code, int64_t retries, CK_RV moduleResult);
};

#endif
