/*
 * Tests HostKit's gettext-based helpers: translate() with an optional context, i18nd/i18ndc with
 * %N placeholders, the plural forms i18ndp/i18ndcp, and how text domains are bound. initTestCase()
 * compiles the German catalogue below with msgfmt into de/LC_MESSAGES under a temporary folder and
 * binds the test domain to it. main() sets LANGUAGE and LC_ALL before QCoreApplication exists so
 * that lookups use that catalogue. The same executable also serves as a child process: when the
 * lookup variable is set, main() makes one lookup through a copied library and prints the results
 * instead of running the tests.
 */
#include "translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <libintl.h>

using namespace Qt::StringLiterals;

namespace
{
// The test domain; it also names the compiled .mo file.
constexpr const char *domain = "hostkit-test";
// Set only in the child started by relocatedLibrary(); its value is the domain the child looks up.
constexpr const char *childLookupVariable = "HOSTKIT_TEST_CHILD_LOOKUP";

// Each entry serves a case below: translations that swap placeholders, a text translated only
// under a context, plural entries whose texts hold no %1 or only %2, and one whose singular spells
// the count out. The header's rule (n != 1) picks the singular only for 1; 0 takes the plural.
constexpr auto catalogue = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "Open"
msgstr "Offen"

msgctxt "verb"
msgid "Open"
msgstr "Öffnen"

msgctxt "menu"
msgid "File"
msgstr "Datei"

msgid "Close"
msgstr "Schließen"

msgid "%1 of %2"
msgstr "%2 von %1"

msgctxt "progress"
msgid "Step %1 of %2"
msgstr "Schritt %1 von %2"

msgid "Greeting for %1"
msgstr "Grüße für %1"

msgid "%1 file"
msgid_plural "%1 files"
msgstr[0] "%1 Datei"
msgstr[1] "%1 Dateien"

msgctxt "in folder"
msgid "%1 file in %2"
msgid_plural "%1 files in %2"
msgstr[0] "%1 Datei in %2"
msgstr[1] "%1 Dateien in %2"

msgid "Voices downloaded."
msgid_plural "Voices downloaded."
msgstr[0] "Stimme heruntergeladen."
msgstr[1] "Stimmen heruntergeladen."

msgid "Missing: %2"
msgid_plural "Missing: %2"
msgstr[0] "Es fehlt: %2"
msgstr[1] "Es fehlen: %2"

msgid "%1 day left in %2"
msgid_plural "%1 days left in %2"
msgstr[0] "Noch ein Tag in %2"
msgstr[1] "Noch %1 Tage in %2"
)";

const char *contextOrNull(const QByteArray &context)
{
    // A default-constructed QByteArray in the data rows means no context, and it becomes nullptr
    // here.
    return context.isNull() ? nullptr : context.constData();
}

// Calls the variadic lookups with as many arguments as the table row holds.
QString lookUp(const QByteArray &context, const QByteArray &text, const QStringList &args)
{
    const char *ctx = contextOrNull(context);
    // Each argument count needs its own call because the arguments are passed as separate
    // parameters. qFatal ends the whole run, so a row with four arguments stops every test, not
    // just that row.
    switch (args.size()) {
    case 0:
        return ctx ? HostKit::i18ndc(domain, ctx, text.constData()) : HostKit::i18nd(domain, text.constData());
    case 1:
        return ctx ? HostKit::i18ndc(domain, ctx, text.constData(), args[0]) : HostKit::i18nd(domain, text.constData(), args[0]);
    case 2:
        return ctx ? HostKit::i18ndc(domain, ctx, text.constData(), args[0], args[1])
                   : HostKit::i18nd(domain, text.constData(), args[0], args[1]);
    case 3:
        return ctx ? HostKit::i18ndc(domain, ctx, text.constData(), args[0], args[1], args[2])
                   : HostKit::i18nd(domain, text.constData(), args[0], args[1], args[2]);
    }
    qFatal("lookUp: too many arguments in the table");
}
} // namespace

class TestTranslation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void translate_data();
    void translate();
    void substitution_data();
    void substitution();
    void numberArguments();
    void plural_data();
    void plural();
    void pluralWithoutCount_data();
    void pluralWithoutCount();
    void domainBinding();
    void relocatedLibrary_data();
    void relocatedLibrary();

private:
    QTemporaryDir mHome;
    // A non-ASCII folder name shows the catalogue path reaches gettext in the file-name encoding.
    QTemporaryDir mCatalogueDir{QDir::tempPath() + u"/hostkit-übersetzung-XXXXXX"_s};
};

void TestTranslation::initTestCase()
{
    QVERIFY(mHome.isValid());
    // HOME and XDG_CONFIG_HOME are pointed away from the real user folders for the whole run.
    qputenv("HOME", QFile::encodeName(mHome.path()));
    qunsetenv("XDG_CONFIG_HOME");

    const QString msgfmt = QStandardPaths::findExecutable(u"msgfmt"_s);
    // Skipping in initTestCase() skips every test in this class.
    if (msgfmt.isEmpty())
        QSKIP("msgfmt (gettext) is not installed");

    QVERIFY(mCatalogueDir.isValid());
    const QString poPath = mCatalogueDir.filePath(u"catalogue.po"_s);
    QFile po(poPath);
    QVERIFY(po.open(QIODevice::WriteOnly));
    po.write(catalogue);
    po.close();

    const QString messagesDir = mCatalogueDir.filePath(u"de/LC_MESSAGES"_s);
    QVERIFY(QDir().mkpath(messagesDir));
    // domain.mo under de/LC_MESSAGES is where gettext looks for German messages once the domain is
    // bound to the folder.
    const QString moPath = messagesDir + u'/' + QString::fromLatin1(domain) + u".mo"_s;

    QProcess process;
    process.start(msgfmt, {u"-o"_s, moPath, poPath});
    QVERIFY(process.waitForFinished(30000));
    // On failure, msgfmt's error output becomes the test message.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, process.readAllStandardError().constData());
    QVERIFY(QFile::exists(moPath));

    // domainBinding() later reads this binding back to check that no lookup replaced it.
    HostKit::bindTranslationDomain(domain, mCatalogueDir.path());
}

void TestTranslation::translate_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("without context") << QByteArray() << "Open"_ba << u"Offen"_s;
    // The same msgid gives another translation under a context; a context the catalogue lacks
    // falls back to the source text, not to the translation without a context.
    QTest::newRow("with context") << "verb"_ba
                                  << "Open"_ba << u"Öffnen"_s;
    QTest::newRow("context the catalogue lacks") << "noun"_ba
                                                 << "Open"_ba << u"Open"_s;
    // "File" is translated only under "menu", so without a context it stays as it is.
    QTest::newRow("text only translated with a context") << QByteArray() << "File"_ba << u"File"_s;
    QTest::newRow("unknown text") << QByteArray() << "Not in the catalogue"_ba << u"Not in the catalogue"_s;
    QTest::newRow("unknown text with context") << "menu"_ba
                                               << "Not in the catalogue"_ba << u"Not in the catalogue"_s;
    QTest::newRow("non-ASCII translation") << QByteArray() << "Close"_ba << u"Schließen"_s;
    QTest::newRow("non-ASCII source text") << QByteArray() << "Grüß Gott"_ba << u"Grüß Gott"_s;
    // gettext keeps the catalogue header under the empty msgid; the expected result here is an
    // empty string instead.
    QTest::newRow("empty text is not the catalogue header") << QByteArray() << ""_ba << QString();
}

void TestTranslation::translate()
{
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);

    QCOMPARE(HostKit::translate(domain, contextOrNull(context), text.constData()), expected);
}

void TestTranslation::substitution_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");

    // With no arguments the placeholders are kept, though in the translation's order.
    QTest::newRow("no arguments leave the placeholders") << QByteArray() << "%1 of %2"_ba << QStringList() << u"%2 von %1"_s;
    QTest::newRow("translation reorders placeholders") << QByteArray() << "%1 of %2"_ba << QStringList{u"3"_s, u"5"_s} << u"5 von 3"_s;
    // Substitution takes one pass: the "%2" put in by the first argument is not replaced again,
    // giving "%2 and x" rather than "x and x".
    QTest::newRow("first argument holds %2") << QByteArray() << "%1 and %2"_ba << QStringList{u"%2"_s, u"x"_s} << u"%2 and x"_s;
    QTest::newRow("three arguments holding placeholders")
        << QByteArray() << "%1, %2, %3"_ba << QStringList{u"%3"_s, u"%1"_s, u"c"_s} << u"%3, %1, c"_s;
    QTest::newRow("single argument holds %1") << QByteArray() << "Greeting for %1"_ba << QStringList{u"%1"_s} << u"Grüße für %1"_s;
    QTest::newRow("non-ASCII argument") << QByteArray() << "Greeting for %1"_ba << QStringList{u"Jürgen"_s} << u"Grüße für Jürgen"_s;
    // A placeholder without an argument is left as it is.
    QTest::newRow("missing argument") << QByteArray() << "%1 and %2"_ba << QStringList{u"a"_s} << u"a and %2"_s;
    QTest::newRow("with context") << "progress"_ba
                                  << "Step %1 of %2"_ba << QStringList{u"1"_s, u"3"_s} << u"Schritt 1 von 3"_s;
    // Without a catalogue entry for the context, the source text is used and still filled in,
    // again in one pass.
    QTest::newRow("untranslated with context") << "other"_ba
                                               << "Step %1 of %2"_ba << QStringList{u"%2"_s, u"3"_s} << u"Step %2 of 3"_s;
}

void TestTranslation::substitution()
{
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, args);
    QFETCH(QString, expected);

    QCOMPARE(lookUp(context, text, args), expected);
}

void TestTranslation::numberArguments()
{
    // Numbers are written as decimals, and number and string arguments may be mixed in one call.
    QCOMPARE(HostKit::i18nd(domain, "%1 of %2", 3, 5), u"5 von 3"_s);
    QCOMPARE(HostKit::i18nd(domain, "%1 and %2", u"%2"_s, 7), u"%2 and 7"_s);
    QCOMPARE(HostKit::i18nd(domain, "Greeting for %1", 42), u"Grüße für 42"_s);
}

void TestTranslation::plural_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("singular");
    QTest::addColumn<QByteArray>("pluralText");
    QTest::addColumn<qlonglong>("count");
    QTest::addColumn<QString>("expected");

    // The count fills %1.
    QTest::newRow("one") << QByteArray() << "%1 file"_ba << "%1 files"_ba << 1LL << u"1 Datei"_s;
    QTest::newRow("none takes the plural") << QByteArray() << "%1 file"_ba << "%1 files"_ba << 0LL << u"0 Dateien"_s;
    QTest::newRow("many") << QByteArray() << "%1 file"_ba << "%1 files"_ba << 12LL << u"12 Dateien"_s;
    // The expected result is the singular form for -1, though the header's rule would give the
    // plural for n = -1.
    QTest::newRow("negative one") << QByteArray() << "%1 file"_ba << "%1 files"_ba << -1LL << u"-1 Datei"_s;
    QTest::newRow("with context") << "in folder"_ba
                                  << "%1 file in %2"_ba << "%1 files in %2"_ba << 2LL << u"2 Dateien in Briefe"_s;
    // With no entry for the context, the English singular is used for 1 and the English plural for
    // other counts.
    QTest::newRow("context the catalogue lacks, one") << "elsewhere"_ba
                                                       << "%1 file in %2"_ba << "%1 files in %2"_ba << 1LL << u"1 file in Briefe"_s;
    QTest::newRow("context the catalogue lacks, many") << "elsewhere"_ba
                                                        << "%1 file in %2"_ba << "%1 files in %2"_ba << 3LL << u"3 files in Briefe"_s;
    QTest::newRow("untranslated, one") << QByteArray() << "%1 voice"_ba << "%1 voices"_ba << 1LL << u"1 voice"_s;
    QTest::newRow("untranslated, many") << QByteArray() << "%1 voice"_ba << "%1 voices"_ba << 4LL << u"4 voices"_s;
}

void TestTranslation::plural()
{
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, singular);
    QFETCH(QByteArray, pluralText);
    QFETCH(qlonglong, count);
    QFETCH(QString, expected);

    // The count fills %1 and a further argument %2 (the texts with a context have one).
    const QString result = context.isNull()
        ? HostKit::i18ndp(domain, singular.constData(), pluralText.constData(), count)
        : HostKit::i18ndcp(domain, context.constData(), singular.constData(), pluralText.constData(), count, u"Briefe"_s);
    QCOMPARE(result, expected);
}

void TestTranslation::pluralWithoutCount_data()
{
    QTest::addColumn<QByteArray>("singular");
    QTest::addColumn<QByteArray>("pluralText");
    QTest::addColumn<qlonglong>("count");
    QTest::addColumn<QString>("expected");

    // Only the catalogue's form tells the counts apart.
    QTest::newRow("no placeholder, one") << "Voices downloaded."_ba << "Voices downloaded."_ba << 1LL << u"Stimme heruntergeladen."_s;
    QTest::newRow("no placeholder, many") << "Voices downloaded."_ba << "Voices downloaded."_ba << 3LL << u"Stimmen heruntergeladen."_s;
    // The further argument goes to %2, not the count to the lowest placeholder in the text.
    QTest::newRow("only %2, one") << "Missing: %2"_ba << "Missing: %2"_ba << 1LL << u"Es fehlt: Briefe"_s;
    QTest::newRow("only %2, many") << "Missing: %2"_ba << "Missing: %2"_ba << 2LL << u"Es fehlen: Briefe"_s;
    QTest::newRow("only %2, untranslated") << "Absent: %2"_ba << "Absent: %2"_ba << 2LL << u"Absent: Briefe"_s;
    // A translation may spell the count out in one form and keep %1 in the other.
    QTest::newRow("translation drops %1") << "%1 day left in %2"_ba << "%1 days left in %2"_ba << 1LL << u"Noch ein Tag in Briefe"_s;
    QTest::newRow("translation keeps %1") << "%1 day left in %2"_ba << "%1 days left in %2"_ba << 5LL << u"Noch 5 Tage in Briefe"_s;
    QTest::newRow("untranslated keeps %1") << "%1 hour left in %2"_ba << "%1 hours left in %2"_ba << 1LL << u"1 hour left in Briefe"_s;
    QTest::newRow("%10 is not the count") << "Item %10 of %2"_ba << "Items %10 of %2"_ba << 1LL << u"Item %10 of Briefe"_s;
}

void TestTranslation::pluralWithoutCount()
{
    QFETCH(QByteArray, singular);
    QFETCH(QByteArray, pluralText);
    QFETCH(qlonglong, count);
    QFETCH(QString, expected);

    // Texts with a placeholder get "Briefe" as the further argument; texts without one get only
    // the count.
    const QString result = singular.contains('%')
        ? HostKit::i18ndp(domain, singular.constData(), pluralText.constData(), count, u"Briefe"_s)
        : HostKit::i18ndp(domain, singular.constData(), pluralText.constData(), count);
    QCOMPARE(result, expected);
}

void TestTranslation::domainBinding()
{
    // A domain the host never bound is looked for next to the library: in the build tree,
    // where the project's catalogues are compiled to.
    const char *unbound = "hostkit-test-never-bound";
    // An unbound domain finds no German entry, so the source text comes back.
    QCOMPARE(HostKit::translate(unbound, nullptr, "Open"), u"Open"_s);
    // A null directory only asks gettext for the current binding, so these calls leave it
    // unchanged.
    QCOMPARE(QByteArray(bindtextdomain(unbound, nullptr)), QByteArray(HOSTKIT_BUILD_LOCALE_DIR));
    QCOMPARE(QByteArray(bind_textdomain_codeset(unbound, nullptr)), "UTF-8"_ba);

    // The lookups above did not replace the host's own binding.
    QCOMPARE(QFile::decodeName(bindtextdomain(domain, nullptr)), mCatalogueDir.path());
    QCOMPARE(QByteArray(bind_textdomain_codeset(domain, nullptr)), "UTF-8"_ba);

    // Nor does the first lookup replace one the host made with gettext itself: its catalogue
    // is the one read, in UTF-8.
    const QByteArray directory = QFile::encodeName(mCatalogueDir.path());
    // The compiled catalogue is copied under a second domain name, which is then bound with
    // gettext directly, as a host could do.
    QVERIFY(QFile::copy(mCatalogueDir.filePath(u"de/LC_MESSAGES/"_s + QString::fromLatin1(domain) + u".mo"_s),
                        mCatalogueDir.filePath(u"de/LC_MESSAGES/hostkit-test-host-bound.mo"_s)));
    const char *hostBound = "hostkit-test-host-bound";
    bindtextdomain(hostBound, directory.constData());
    QCOMPARE(HostKit::translate(hostBound, nullptr, "Open"), u"Offen"_s);
    // The lookup must leave the host's directory in place.
    QCOMPARE(QByteArray(bindtextdomain(hostBound, nullptr)), directory);
}

void TestTranslation::relocatedLibrary_data()
{
    QTest::addColumn<bool>("withCatalogues");
    QTest::newRow("catalogues beside the library") << true;
    QTest::newRow("no catalogues beside it") << false;
}

// A package installed under another prefix than the one it was built for: a copy of the
// library in a folder of its own finds the catalogues relative to itself, and the configured
// folder only when there are none. The copy is loaded by a child process, in place of the
// library this test links, so that one process never holds two instances of it.
void TestTranslation::relocatedLibrary()
{
    QFETCH(bool, withCatalogues);

    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QString libraryDir = prefix.filePath(u"lib"_s);
    // The locale folder is placed relative to the copied library, as the package layout puts it.
    const QString localeDir = QDir::cleanPath(libraryDir + u"/"_s + QStringLiteral(HOSTKIT_LOCALE_DIR_FROM_LIBRARY));
    QVERIFY(QDir().mkpath(libraryDir));
    // The copy takes the soname's file name, the name the dynamic loader looks for.
    const QString library = libraryDir + u'/' + QFileInfo(QStringLiteral(HOSTKIT_LIBRARY_SONAME_FILE)).fileName();
    QVERIFY(QFile::copy(QStringLiteral(HOSTKIT_LIBRARY_FILE), library));

    const QByteArray relocated = "hostkit-test-relocated"_ba;
    if (withCatalogues) {
        QVERIFY(QDir().mkpath(localeDir + u"/de/LC_MESSAGES"_s));
        QVERIFY(QFile::copy(mCatalogueDir.filePath(u"de/LC_MESSAGES/"_s + QString::fromLatin1(domain) + u".mo"_s),
                            localeDir + u"/de/LC_MESSAGES/"_s + QString::fromLatin1(relocated) + u".mo"_s));
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Searched before the test's own RUNPATH: the child loads the copy.
    environment.insert(u"LD_LIBRARY_PATH"_s, libraryDir);
    environment.insert(QString::fromLatin1(childLookupVariable), QString::fromLatin1(relocated));
    child.setProcessEnvironment(environment);
    // The child is this same executable; main() sees the lookup variable and calls lookUpInChild()
    // instead of running the tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAllStandardError().constData());
    // Three lines, each ending in a newline, split into four parts, the last one empty.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n');
    QCOMPARE(lines.size(), 4);

    // Canonical paths are compared so that symlinks or ".." in either path do not matter.
    QCOMPARE(QFileInfo(lines[0]).canonicalFilePath(), QFileInfo(library).canonicalFilePath());
    QCOMPARE(lines[1], withCatalogues ? u"Offen"_s : u"Open"_s);
    // Without catalogues beside the copy, the domain is bound to the configured locale folder.
    QCOMPARE(lines[2], withCatalogues ? localeDir : QStringLiteral(HOSTKIT_LOCALE_DIR));
}

namespace
{
// The child's side of relocatedLibrary(): which hostkit it runs, the lookup and the folder bound.
int lookUpInChild(const char *lookupDomain)
{
    Dl_info info;
    // dladdr names the shared object that holds HostKit::translate, which shows whether the copy
    // was loaded. Returning 1 makes the parent's exit-code check fail.
    if (!dladdr(reinterpret_cast<const void *>(&HostKit::translate), &info) || !info.dli_fname)
        return 1;
    const QString text = HostKit::translate(lookupDomain, nullptr, "Open");
    // Prints the library file, the looked-up text in UTF-8, and the folder gettext now has bound
    // for the domain.
    std::printf("%s\n%s\n%s\n", info.dli_fname, text.toUtf8().constData(), bindtextdomain(lookupDomain, nullptr));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    // The language must be in place before QCoreApplication sets up the C locale.
    qputenv("LANGUAGE", "de");
    // Like LANGUAGE, this must be set before QCoreApplication is created, both in the test and in
    // the child, which inherits both.
    qputenv("LC_ALL", "C.UTF-8");
    QCoreApplication app(argc, argv);
    // Child mode: a single lookup, and its exit code becomes the process result.
    if (const char *lookupDomain = std::getenv(childLookupVariable))
        return lookUpInChild(lookupDomain);
    TestTranslation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translation.moc"
