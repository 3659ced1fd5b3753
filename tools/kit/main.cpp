/*
 * Reads the command line into `KitOptions`, then runs the simulated kit until it finishes or a
 * signal quits it. It exits with 0 after help or a finished run, and with 2 on bad options or a
 * failed start.
 */
#include "kitoptions.h"
#include "toolsupport.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    KitOptions options;
    const tools::OptionTable table = kitOptionTable(options);
    QString error;
    const auto outcome = table.parse(app.arguments(), &error);
    switch (outcome) {
    case tools::OptionTable::Outcome::Help: {
        // The defaults, whatever else was given.
        KitOptions defaults;
        out << kitOptionTable(defaults).helpText();
        return 0;
    }
    case tools::OptionTable::Outcome::Error:
    case tools::OptionTable::Outcome::FileError:
        // The last argument is true only for a plain option error, not for a file error.
        tools::sayErrors(err, QStringLiteral("zorvan-kit"), error,
                         outcome == tools::OptionTable::Outcome::Error);
        return 2;
    case tools::OptionTable::Outcome::Run:
        break;
    }

    KitSimulator kit(options, out);
    if (!kit.start(&error)) {
        err << "zorvan-kit: " << error << '\n';
        return 2;
    }
    // A finished run, e.g. once the count has drained, ends the event loop with 0.
    QObject::connect(&kit, &KitSimulator::finished, &app, [&app] { app.exit(0); });
    tools::quitOnSignals(app);
    return app.exec();
}
