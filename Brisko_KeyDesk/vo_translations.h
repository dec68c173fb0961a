// The application's texts in the user's language: the compiled Chinese and
// English translations are built into the program; a language without its
// own translation shows English. Qt's own translations (of the standard
// buttons of its dialogs) from the system's Qt come with them.
#ifndef BRISKO_KEYDESK_VO_TRANSLATIONS_H
#define BRISKO_KEYDESK_VO_TRANSLATIONS_H

#include <QLocale>

class QCoreApplication;

// Installs the translation for the locale into the application (which owns
// it); false when none could be loaded, and every key then shows itself.
bool InstallKeyDeskTranslator(QCoreApplication* app, const QLocale& locale = QLocale());

#endif
