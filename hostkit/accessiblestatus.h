#pragma once

#include "hostkit_export.h"

class QString;
class QWidget;

namespace HostKit
{
enum class StatusUrgency {
    // Read when the reader gets to it, as any change of a description.
    Polite,
    // Read at once: something went wrong and the user has to know.
    Alert,
};

// Tells assistive technology what a widget is busy with, or how its work ended: the status
// becomes the widget's accessible description, which a reader announces as it changes.
HOSTKIT_EXPORT void setAccessibleStatus(QWidget *widget, const QString &status, StatusUrgency urgency = StatusUrgency::Polite);
} // namespace HostKit
