#include "vo_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

const char kTranslations[] = ":/i18n";
const char kBaseName[] = "Brisko_KeyDesk";
// Qt's own texts (the alerts' "Show Details..." and the like).
const char kQtBaseName[] = "qtbase";

}  // namespace

bool InstallKeyDeskTranslator(QCoreApplication* app, const QLocale& locale) {
  auto* translator = new QTranslator(app);
  if (!translator->load(locale, QString::fromLatin1(kBaseName), QStringLiteral("_"),
                        QString::fromLatin1(kTranslations)) &&
      !translator->load(QLocale(QLocale::English), QString::fromLatin1(kBaseName),
                        QStringLiteral("_"), QString::fromLatin1(kTranslations))) {
    delete translator;
    return false;
  }
  // Qt's texts in the language the application's own are in: none for
  // English, which they are written in, nor for a language the application
  // falls back to English for. Where Qt's translations are not installed
  // its texts stay English.
  const QLocale language(translator->language());
  if (language.language() != QLocale::English && language.language() != QLocale::C) {
    auto* qt = new QTranslator(app);
    if (qt->load(language, QString::fromLatin1(kQtBaseName), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(qt);
    else
      delete qt;
  }
  return QCoreApplication::installTranslator(translator);
}
