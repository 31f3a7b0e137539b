/*
 * Stores a status as a widget's accessible description and, only for alerts while assistive
 * technology is active, also sends an Alert event so it is read at once.
 */
#include "accessiblestatus.h"

#include <QAccessible>
#include <QWidget>

namespace HostKit
{
void setAccessibleStatus(QWidget *widget, const QString &status, StatusUrgency urgency)
{
    widget->setAccessibleDescription(status);
    if (urgency != StatusUrgency::Alert || !QAccessible::isActive())
        return;
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}
} // namespace HostKit
