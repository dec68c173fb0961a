#include "vo_translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace {

const char kTranslations[] = ":/i18n";
const char kBaseName[] = "Brisko_KeyDesk";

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
  return QCoreApplication::installTranslator(translator);
}
