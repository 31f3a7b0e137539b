#pragma once

// Qt's own texts (the standard buttons of QDialogButtonBox, the command-line parser's help)
// come from Qt's catalogue, which only the application can load: call this once the
// application object exists.
void loadQtTranslations();
