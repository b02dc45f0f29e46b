// The service's own texts in the user's language (Chinese or English, by the
// locale), beside Qt's own translations for its standard dialogs and buttons.
// Texts that other programs look for (the window and dialog titles, the
// button texts, the fixed messages) are not translated.
#pragma once

#include <QString>

class QCoreApplication;

namespace uitext {

// Loads Qt's translations for the user's interface language into `app` and
// settles the language of the texts below. Call once, after the application
// object exists; without it the texts follow the locale all the same.
void install(QCoreApplication* app);

// True when the service speaks Chinese.
bool chinese();

// The text in the service's language.
QString pick(const char* english, const char* chinese);

// The product's name wherever no fixed text names it (tray menu, desktop
// entries, command line).
constexpr char kProductName[] = "VELTRUM";

}  // namespace uitext
