#pragma once

#include "hostkit_export.h"

#include <QString>

#include <type_traits>

// Message lookup in gettext catalogues. A domain is a catalogue name; each lookup takes an
// optional disambiguating context and the source text, and returns the source text itself
// when the catalogue has no translation for it.
namespace HostKit
{
HOSTKIT_EXPORT void bindTranslationDomain(const char *domain, const QString &directory);
[[nodiscard]] HOSTKIT_EXPORT QString translate(const char *domain, const char *context, const char *text);
// The form of a message for the count n: the catalogue's plural rule picks it, and without a
// translation the singular stands for n == 1 and the plural for any other count.
[[nodiscard]] HOSTKIT_EXPORT QString translatePlural(const char *domain, const char *context, const char *singular, const char *plural, unsigned long n);

namespace Detail
{
// Numbers are accepted for convenience; everything else goes to QString::arg() as given.
template<typename T> decltype(auto) substitutionArgument(const T &value)
{
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
        return QString::number(value);
    else
        return (value);
}

// gettext counts with an unsigned long; a negative count takes the form of its magnitude.
inline unsigned long pluralCount(long long n)
{
    return static_cast<unsigned long>(n < 0 ? -(n + 1) + 1ULL : static_cast<unsigned long long>(n));
}

template<typename... Args> QString substitute(const QString &text, const Args &...args)
{
    if constexpr (sizeof...(Args) == 0)
        return text;
    else
        // The multi-argument arg() replaces all placeholders in one pass, so a "%2" that comes in
        // with the first argument is left alone.
        return text.arg(substitutionArgument(args)...);
}
} // namespace Detail

template<typename... Args> [[nodiscard]] QString i18nd(const char *domain, const char *text, const Args &...args)
{
    return Detail::substitute(translate(domain, nullptr, text), args...);
}

template<typename... Args> [[nodiscard]] QString i18ndc(const char *domain, const char *context, const char *text, const Args &...args)
{
    return Detail::substitute(translate(domain, context, text), args...);
}
// The plural lookups put the count in %1; further arguments fill %2 on.
template<typename... Args>
[[nodiscard]] QString i18ndp(const char *domain, const char *singular, const char *plural, long long n, const Args &...args)
{
    return Detail::substitute(translatePlural(domain, nullptr, singular, plural, Detail::pluralCount(n)), n, args...);
}

template<typename... Args>
[[nodiscard]] QString i18ndcp(const char *domain, const char *context, const char *singular, const char *plural, long long n, const Args &...args)
{
    return Detail::substitute(translatePlural(domain, context, singular, plural, Detail::pluralCount(n)), n, args...);
}
} // namespace HostKit
