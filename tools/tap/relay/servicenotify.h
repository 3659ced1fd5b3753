#ifndef SERVICENOTIFY_H
#define SERVICENOTIFY_H

#include <QObject>
#include <QTimer>

// Under a service manager that asks for it: says when the tap is ready and when it stops, and
// pets the watchdog from the event loop, so that a tap whose loop hangs is restarted. Elsewhere
// it does nothing.
class ServiceNotify : public QObject
{
public:
    explicit ServiceNotify(QObject *parent = nullptr);

    // The kit, viewer and web listeners are set up.
    void ready();
    void stopping();

private:
    QTimer m_watchdog;
};

#endif // SERVICENOTIFY_H
