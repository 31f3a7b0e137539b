#include "translation.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <cstring>
#include <dlfcn.h>
#include <libintl.h>

namespace HostKit
{
namespace
{
// Domains bound so far, by the host (through bindTranslationDomain() or gettext's own
// bindtextdomain()) or by a first lookup; a binding made by the host must not be overwritten
// by the default one.
QMutex boundDomainsMutex;
QSet<QByteArray> boundDomains;

void bindLocked(const char *domain, const QByteArray &directory)
{
    bindtextdomain(domain, directory.constData());
    bind_textdomain_codeset(domain, "UTF-8");
    boundDomains.insert(QByteArray(domain));
}

// Where gettext looks for a domain nobody has bound.
QByteArray defaultDirectory()
{
    return QByteArray(bindtextdomain("hostkit-never-bound-domain", nullptr));
}

// The catalogues sit at a fixed place relative to this library, wherever the package was
// installed and in the build tree; the configured folder is the last resort.
QByteArray catalogueDirectory()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<const void *>(&catalogueDirectory), &info) && info.dli_fname) {
        const QString libraryFolder = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
        const QString folder = QDir::cleanPath(libraryFolder + u'/' + QStringLiteral(HOSTKIT_LOCALE_DIR_FROM_LIBRARY));
        if (QFileInfo(folder).isDir())
            return QFile::encodeName(folder);
    }
    return QByteArrayLiteral(HOSTKIT_LOCALE_DIR);
}

void ensureBound(const char *domain)
{
    QMutexLocker locker(&boundDomainsMutex);
    if (boundDomains.contains(QByteArray(domain)))
        return;
    // A host may have called bindtextdomain() itself: its folder wins over ours, and only
    // the codeset, which Qt's UTF-16 conversion needs, is set.
    const QByteArray current(bindtextdomain(domain, nullptr));
    if (current != defaultDirectory()) {
        bind_textdomain_codeset(domain, "UTF-8");
        boundDomains.insert(QByteArray(domain));
        return;
    }
    bindLocked(domain, catalogueDirectory());
}
} // namespace

void bindTranslationDomain(const char *domain, const QString &directory)
{
    if (!domain || !*domain)
        return;
    QMutexLocker locker(&boundDomainsMutex);
    bindLocked(domain, QFile::encodeName(directory));
}

namespace
{
// glibc has no pgettext(): a message with a context is stored under "context\004text".
QByteArray contextKey(const char *context, const char *text)
{
    return QByteArray(context) + '\004' + text;
}
} // namespace

QString translate(const char *domain, const char *context, const char *text)
{
    // gettext maps the empty text to the catalogue's header, which is never what a caller wants.
    if (!text || !*text)
        return {};
    if (!domain || !*domain)
        return QString::fromUtf8(text);

    ensureBound(domain);

    if (!context)
        return QString::fromUtf8(dgettext(domain, text));

    const QByteArray key = contextKey(context, text);
    const char *translated = dgettext(domain, key.constData());
    if (translated == key.constData() || std::strcmp(translated, key.constData()) == 0)
        return QString::fromUtf8(text);
    return QString::fromUtf8(translated);
}

QString translatePlural(const char *domain, const char *context, const char *singular, const char *plural, unsigned long n)
{
    if (!singular || !*singular || !plural)
        return {};
    const char *untranslated = n == 1 ? singular : plural;
    if (!domain || !*domain)
        return QString::fromUtf8(untranslated);

    ensureBound(domain);

    const QByteArray key = context ? contextKey(context, singular) : QByteArray(singular);
    const char *translated = dngettext(domain, key.constData(), plural, n);
    // Without a translation gettext hands back one of its own arguments: the key, which
    // carries the context, for the singular.
    if (translated == key.constData() || translated == plural || std::strcmp(translated, key.constData()) == 0)
        return QString::fromUtf8(untranslated);
    return QString::fromUtf8(translated);
}
} // namespace HostKit
