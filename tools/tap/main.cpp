/*
 * Starts the tap: parses its options, then prints help, reports an option error, confirms a
 * checked configuration, runs one of the offline modes, or runs the live tap. The live tap runs in
 * the event loop until a failure of the tap or a handled signal ends it.
 */
#include "relay/servicenotify.h"
#include "tapoptions.h"
#include "toolsupport.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// Installing a null handler puts back Qt's default and returns the one it replaced, kept so that
// quieterQt can pass on whatever it does not drop.
const QtMessageHandler QtsOwn = qInstallMessageHandler(nullptr);

// Qt's PostgreSQL driver warns of every prepared statement it cannot free on a connection that
// is gone; the tap says once that the history stopped, which is what matters.
void quieterQt(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only warnings that begin with this text are dropped.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("Unable to free statement")))
        return;
    QtsOwn(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(quieterQt);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    TapSettings settings;
    QString error;
    const auto outcome = parseTapOptions(app.arguments(), settings, &error);
    switch (outcome) {
    case tools::OptionTable::Outcome::Help: {
        // The defaults, whatever else was given.
        TapSettings defaults;
        out << tapOptionTable(defaults).helpText();
        return 0;
    }
    case tools::OptionTable::Outcome::Error:
    case tools::OptionTable::Outcome::FileError:
        // The last argument tells an error in the options from an error in a file.
        tools::sayErrors(err, QStringLiteral("zorvan-tap"), error,
                         outcome == tools::OptionTable::Outcome::Error);
        // Exit status 2 for a bad option or file, as when the tap cannot start.
        return 2;
    case tools::OptionTable::Outcome::Run:
        break;
    }
    for (const QString &note : std::as_const(settings.notes))
        (settings.check ? out : err) << "zorvan-tap: " << note << Qt::endl;
    if (settings.check) {
        out << settings.configFile << ": options fine" << Qt::endl;
        return 0;
    }
    // The offline modes return before the live tap is built, so the service is never told it is
    // ready for them.
    if (settings.mode == TapSettings::Mode::Summary)
        return summarize(settings.summary, out, err);
    if (settings.mode == TapSettings::Mode::Calibrate)
        return calibrateCapture(settings.calibration, out, err);
    if (settings.mode == TapSettings::Mode::Import)
        return importHistory(settings.import, out, err);

    Tap tap(settings.relay, makeOutputs(settings.outputs, out), out, err);
    if (!tap.start(&error)) {
        err << "zorvan-tap: " << error << Qt::endl;
        return 2;
    }
    ServiceNotify service;
    // Readiness is said only after the tap started.
    service.ready();
    // A failure's status becomes the value app.exec() returns.
    QObject::connect(&tap, &Tap::failed, &app, [&app](int status) { app.exit(status); });
    tools::quitOnSignals(
        app,
        [&tap, &service] {
            // The service hears of the stop before the tap finishes.
            service.stopping();
            tap.finish();
        },
        [&tap] { tap.reload(); });
    return app.exec();
}
