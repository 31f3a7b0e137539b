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

// Whether the text holds %1 itself, not only a longer number such as %10.
inline bool hasCountPlaceholder(const QString &text)
{
    for (qsizetype at = text.indexOf(QLatin1StringView("%1")); at >= 0; at = text.indexOf(QLatin1StringView("%1"), at + 2)) {
        if (at + 2 >= text.size() || !text.at(at + 2).isDigit())
            return true;
    }
    return false;
}

// A plural text may leave the count out: English often says "voices" whatever their number
// while another language picks its form by it. Then the further arguments keep %2 on, which
// the multi-argument arg() fills from the lowest placeholder it finds.
template<typename... Args> QString substitutePlural(const QString &text, long long n, const Args &...args)
{
    if (hasCountPlaceholder(text))
        return substitute(text, n, args...);
    return substitute(text, args...);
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
// The plural lookups put the count in %1, if the text has it; further arguments fill %2 on.
template<typename... Args>
[[nodiscard]] QString i18ndp(const char *domain, const char *singular, const char *plural, long long n, const Args &...args)
{
    return Detail::substitutePlural(translatePlural(domain, nullptr, singular, plural, Detail::pluralCount(n)), n, args...);
}

template<typename... Args>
[[nodiscard]] QString i18ndcp(const char *domain, const char *context, const char *singular, const char *plural, long long n, const Args &...args)
{
    return Detail::substitutePlural(translatePlural(domain, context, singular, plural, Detail::pluralCount(n)), n, args...);
}
} // namespace HostKit
