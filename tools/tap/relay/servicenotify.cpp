/*
 * Tells a service manager when the tap is ready and when it stops. When the manager asks for a
 * watchdog, a timer on the event loop pets it.
 */
#include "servicenotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

ServiceNotify::ServiceNotify(QObject *parent)
    : QObject(parent)
{
    uint64_t micros = 0;
    if (sd_watchdog_enabled(0, &micros) > 0 && micros > 0) {
        // Twice within the manager's interval, as it advises.
        m_watchdog.setInterval(int(std::max<uint64_t>(1, micros / 2000)));
        connect(&m_watchdog, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
    }
}

void ServiceNotify::ready()
{
    sd_notify(0, "READY=1");
    // The interval stays 0 unless a watchdog was asked for, so without one the timer never starts.
    if (m_watchdog.interval() > 0)
        m_watchdog.start();
}

void ServiceNotify::stopping()
{
    m_watchdog.stop();
    sd_notify(0, "STOPPING=1");
}
