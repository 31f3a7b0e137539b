/*
 * Starts the editor application: it loads Qt translations and the shared settings, names the
 * window, and parses an optional file argument. It then opens that file, shows the window, and
 * only after that starts the environment checks before entering the event loop.
 */
#include "editorwindow.h"
#include "qttranslations.h"
#include "sharedsettings.h"

#include <translation.h>

#include <QApplication>
#include <QCommandLineParser>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    loadQtTranslations();
    useSharedSettings();
    QApplication::setApplicationDisplayName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Earlobe & Larynx Editor"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        HostKit::i18nd(TRANSLATION_DOMAIN, "A text editor with local dictation (whisper) and read-aloud (kokoro)."));
    parser.addHelpOption();
    parser.addPositionalArgument(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "file"),
                                 HostKit::i18nd(TRANSLATION_DOMAIN, "Text file to open."),
                                 HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "[file]"));
    parser.process(app);

    EditorWindow window;
    // Only the first positional argument is opened, and the result of openFile is not looked at,
    // so the window appears whether or not the file could be read.
    if (!parser.positionalArguments().isEmpty())
        window.openFile(parser.positionalArguments().constFirst());
    window.show();
    // The checks run once the window is shown, so any banner or error they produce lands in a
    // window that is already on screen.
    window.checkSetup();
    return app.exec();
}
