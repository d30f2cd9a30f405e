#pragma once

// The start-up benchmark's probe (bench/client.sh), shared by the client
// program and the bare window it is measured against, so that both are
// measured alike. With QUILLO_STARTUP_PROBE set, watchFirstPaint() makes the
// program print, when `window` is first painted,
//   painted MICROSECONDS LIBRARIES
// (the monotonic clock, and how many shared objects the process has loaded
// by then, itself included), and end there.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <link.h>

#include <chrono>
#include <cstdio>

namespace quillo {

class StartupProbe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        int libraries = 0;
        dl_iterate_phdr([](dl_phdr_info *, size_t, void *count) { return ++*static_cast<int *>(count), 0; },
                        &libraries);
        std::printf("painted %lld %d\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                    libraries);
        std::fflush(stdout);
        watched->removeEventFilter(this);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        return false;
    }
};

// Installs the probe on `window` when QUILLO_STARTUP_PROBE is set; returns
// whether it did.
inline bool watchFirstPaint(QWidget *window)
{
    if (!qEnvironmentVariableIsSet("QUILLO_STARTUP_PROBE"))
        return false;
    window->installEventFilter(new StartupProbe(window));
    return true;
}

} // namespace quillo
