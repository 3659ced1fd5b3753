/*
 * Builds the tap's option table and turns a parsed command line into finished TapSettings.
 * `tapOptionTable` binds each option to a handler that writes into the settings it was given, so
 * the table is only usable while those settings live. `parseTapOptions` parses first and then
 * checks the options that depend on each other: the record and CSV files, the kit name, MQTT, and
 * the web certificate and key. Next it reads every named file as the run would and gathers every
 * failure, sorted by config line. Last, it copies the shared results into the summary, import,
 * history and discovery settings.
 */
#include "tapoptions.h"

#include "history/historydatabase.h"
#include "outputs/csvoutput.h"
#include "outputs/tlsserver.h"
#include "outputs/webaccess.h"
#include "toolsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>

namespace {

// A password file is one short line; anything longer is not one.
constexpr qint64 MaxPasswordFile = 4096;
// The kit name goes into every topic and every discovery id, the prefix into every topic: a
// broker takes topics of 64 KiB at most, and a hub shows names of a line.
constexpr int MaxKitNameBytes = 128;
constexpr int MaxPrefixBytes = 512;

// Each list is given to entries of the table below as the options that entry goes with; `check`
// gets `config` the same way.
const QStringList Kit { QStringLiteral("kit") };
const QStringList KitOrSummary { QStringLiteral("kit"), QStringLiteral("summary") };
const QStringList Mqtt { QStringLiteral("mqtt") };
const QStringList Web { QStringLiteral("web") };
const QStringList Calibrate { QStringLiteral("calibrate") };
const QStringList Rotating { QStringLiteral("record-dir"), QStringLiteral("csv-dir") };
const QStringList History { QStringLiteral("history") };
const QStringList MqttOrHistory { QStringLiteral("mqtt"), QStringLiteral("history") };
const QStringList KitOrImport { QStringLiteral("kit"), QStringLiteral("import") };
const QStringList KitSummaryOrImport { QStringLiteral("kit"), QStringLiteral("summary"),
                                       QStringLiteral("import") };

// A name that goes into topics: no level separators or wildcards.
bool isTopicName(const QString &name)
{
    // The regular expression refuses /, + and # (the topic level separator and the wildcards) and
    // NUL. For example, "hall-2" is taken and "hall/2" refused; an empty name is refused as well.
    return !name.isEmpty() && !name.contains(QRegularExpression(QStringLiteral("[/+#\\x00]")));
}

// Takes the file's first line as the password. A file with no newline is taken whole if it holds
// at most 4096 bytes. An empty file gives an empty password and still succeeds.
bool readPassword(const QString &path, QString &password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    // Reading one byte past the limit tells a file of exactly 4096 bytes, which is taken, from a
    // longer one, which is refused.
    const QByteArray head = file.read(MaxPasswordFile + 1);
    const int end = head.indexOf('\n');
    if (end < 0 && head.size() > MaxPasswordFile) {
        *error = QStringLiteral("the password file %1 holds no line of at most %2 bytes")
                     .arg(path)
                     .arg(MaxPasswordFile);
        return false;
    }
    // A trailing carriage return is dropped so a file written with CRLF line ends works;
    // "secret\r\n" gives "secret".
    password = QString::fromUtf8(end < 0 ? head : head.left(end))
                   .remove(QRegularExpression(QStringLiteral("\r$")));
    return true;
}

// The cleaned absolute paths are compared first; this also works for files that do not exist yet,
// as a --record and a --csv file usually do not before the run. Canonical paths, which resolve
// symbolic links, are only compared when the first file exists; a missing second one then has an
// empty canonical path and does not match.
bool sameFile(const QString &a, const QString &b)
{
    const QFileInfo first(a), second(b);
    return QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath())
        || (first.exists() && first.canonicalFilePath() == second.canonicalFilePath());
}

// True when any UTF-16 unit is of category Cc, such as a tab, a newline or an escape.
bool hasControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A history that a later tap wrote is refused at the start; one that is no history is said,
// and so is a server that cannot be reached now, which the tap will try again.
bool checkHistory(const HistorySettings &history, QStringList &notes, QString *error)
{
    // The connection is opened under its own name and closed before this function returns, so the
    // check leaves nothing open for the run.
    const QString connection = QStringLiteral("history-check");
    const historydb::Location where { history.path, history.password };
    // A server URL is checked for its form first, and --history-max-mb is refused for it, before
    // any connection is tried.
    if (where.isServer()) {
        const QString wrong = historydb::checkUrl(history.path);
        if (!wrong.isEmpty()) {
            *error = QStringLiteral("--history ") + wrong;
            return false;
        }
        if (history.maxBytes > 0) {
            *error = QStringLiteral("--history-max-mb keeps a file's size; a server's is its "
                                    "administrator's to keep (--history-days still holds)");
            return false;
        }
    }
    QSqlDatabase db;
    QString why;
    bool fine = historydb::open(where, historydb::Mode::Check, connection, db, &notes, &why);
    // The handle is dropped before historydb::close runs, so this function holds no copy of the
    // connection while it is closed.
    db = QSqlDatabase();
    historydb::close(connection);
    // A server that fails for any reason other than its schema version becomes a note and passes,
    // since the tap retries. A schema mismatch, and any failure of a file history, stays an error.
    if (!fine && where.isServer() && !why.contains(QLatin1String("schema version"))) {
        notes << why + QStringLiteral("; the tap will try again");
        fine = true;
    }
    if (!fine)
        *error = why;
    return fine;
}

// The kit's name, the host's by default, as topics, discovery ids and the history's rows
// carry it.
bool finishKitName(TapSettings &settings, QString *error)
{
    // An empty name falls back to the host's name before the checks below, so a host name is held
    // to the same limits as a typed one.
    if (settings.kitName.isEmpty())
        settings.kitName = QSysInfo::machineHostName();
    // The byte limit counts UTF-8, not characters. A name of 64 two-byte letters (128 bytes) is
    // taken; 65 of them are refused.
    if (settings.kitName.toUtf8().size() > MaxKitNameBytes || hasControl(settings.kitName)) {
        *error = QStringLiteral("the kit name may be at most %1 bytes of UTF-8, without control "
                                "characters: it goes into every topic, discovery id and "
                                "history row")
                     .arg(MaxKitNameBytes);
        return false;
    }
    // The history takes the name whether or not MQTT is on, which is why this runs for every
    // parse.
    settings.outputs.history.kitName = settings.kitName;
    return true;
}

// The MQTT options that depend on each other, once all are read.
bool finishMqtt(TapSettings &settings, QString *error)
{
    MqttSettings &broker = settings.outputs.broker;
    // A password read from a file needs a user to go with it, and that user only comes from the
    // URL.
    if (!settings.passwordFile.isEmpty() && broker.user.isEmpty()) {
        *error = QStringLiteral("--mqtt-password-file needs a user in the URL: mqtt://USER@HOST");
        return false;
    }
    if (!broker.caFile.isEmpty() && !broker.tls) {
        *error = QStringLiteral("--mqtt-ca needs an mqtts:// URL");
        return false;
    }
    const QString &kitName = settings.kitName;
    // The default prefix is built before the checks, so it is checked too: kit "hall" gives
    // "zorvan/hall".
    if (broker.prefix.isEmpty())
        broker.prefix = QStringLiteral("zorvan/") + kitName;
    // The prefix may hold / as topic levels, unlike the kit name, but may not end in one;
    // "zorvan/" is refused.
    if (!isTopicName(kitName)
        || broker.prefix.contains(QRegularExpression(QStringLiteral("[+#\\x00]")))
        || broker.prefix.endsWith(QLatin1Char('/'))) {
        *error
            = QStringLiteral("the kit name and the MQTT prefix may not hold + or # (nor / in the "
                             "kit name), and the prefix may not end in /");
        return false;
    }
    if (broker.prefix.toUtf8().size() > MaxPrefixBytes || hasControl(broker.prefix)) {
        *error = QStringLiteral("the MQTT prefix may be at most %1 bytes of UTF-8, without "
                                "control characters")
                     .arg(MaxPrefixBytes);
        return false;
    }
    // Discovery only gets the name and prefix here, so it only has them when --mqtt was given.
    settings.outputs.discovery.kitName = kitName;
    settings.outputs.discovery.tapPrefix = broker.prefix;
    return true;
}

} // namespace

// Each handler captures `s` by reference and writes straight into it. The defaults shown in the
// help are taken from `s` as it is when the table is built.
tools::OptionTable tapOptionTable(TapSettings &s)
{
    using Mode = TapSettings::Mode;
    // Makes a handler for an option that sets the run's mode and keeps its one path.
    const auto mode = [&s](Mode mode, QString &file) {
        return [&s, mode, &file](const QString &value) {
            s.mode = mode;
            file = value;
            return QString();
        };
    };
    // Makes a handler like the one above but appends, so each time the option is given adds a
    // capture to the same list.
    const auto recording = [&s](Mode mode, QStringList &files) {
        return [&s, mode, &files](const QString &value) {
            s.mode = mode;
            files << value;
            return QString();
        };
    };
    return tools::OptionTable(
        QStringLiteral(
            "Sits between a positioning kit and its viewers. Relays every byte both ways "
            "unchanged to any number of viewers on a local TCP port, records both directions, "
            "exports the frames as CSV, and checks every frame by solving the tag's position "
            "itself from its four ranges and anchors. A status line goes to stderr every second. "
            "It can also publish to MQTT and serve a live plan to browsers.\n"
            "With --summary it reads a recorded capture instead, and with --calibrate it "
            "estimates from one where the anchors really stand."),
        {
            { "kit",
              "PATH|HOST:PORT",
              "The kit: a serial device (115200 8N1), or HOST:PORT of its network module.",
              {},
              {},
              true,
              mode(Mode::Relay, s.relay.kit) },
            { "config",
              "FILE",
              "Read further options from FILE: one 'name = value' a line, as the long options "
              "are named, '#' comments, a flag as 'name = true'. Options on the command line "
              "override the file's.",
              {},
              {},
              false,
              tools::takeText(s.configFile),
              true },
            { "check",
              {},
              "Check the options of --config FILE and the files they name, say so and exit.",
              {},
              { QStringLiteral("config") },
              false,
              tools::takeFlag(s.check) },
            { "listen", "HOST:PORT",
              "Serve viewers on HOST:PORT; port 0 picks a free one. Any other address than "
              "loopback lets anyone who reaches it reconfigure the kit.",
              QStringLiteral("%1:%2").arg(s.relay.listenHost.toString()).arg(s.relay.listenPort),
              Kit, false, tools::takeAddress(s.relay.listenHost, s.relay.listenPort) },
            { "read-only",
              {},
              "Relay nothing from viewers to the kit; count and drop their bytes.",
              {},
              Kit,
              false,
              tools::takeFlag(s.relay.readOnly) },
            { "record",
              "FILE",
              "Record both directions into FILE, synced every second.",
              {},
              Kit,
              false,
              tools::takeText(s.outputs.record) },
            { "record-dir",
              "DIR",
              "Record into DIR instead, a new capture every --rotate-every seconds, named by "
              "the UTC time it starts; the oldest go first past --keep-days or --max-disk.",
              {},
              Kit,
              false,
              tools::takeText(s.outputs.recordDir) },
            { "csv-dir",
              "DIR",
              "Write the CSV into DIR the same way, a file every interval.",
              {},
              Kit,
              false,
              tools::takeText(s.outputs.csvDir) },
            { "rotate-every", "SECONDS",
              "Start a new file in --record-dir and --csv-dir this often.",
              QString::number(s.outputs.rotation.everySeconds), Rotating, false,
              [&s](const QString &value) {
                  // From one second to one week (604800 s).
                  return tools::takeWhole(value, qint64(1), qint64(86400 * 7),
                                          s.outputs.rotation.everySeconds);
              } },
            { "keep-days", "N",
              "Delete recordings in --record-dir and --csv-dir older than N days.", "keep them",
              Rotating, false,
              [&s](const QString &value) {
                  // From 1 to 36500 days.
                  return tools::takeWhole(value, 1, 36500, s.outputs.rotation.keepDays);
              } },
            { "max-disk", "MB",
              "Keep the recordings in --record-dir and --csv-dir within MB together, the oldest "
              "deleted first.",
              "no limit", Rotating, false,
              [&s](const QString &value) {
                  // At least 0.01 MB.
                  return tools::takeMegabytes(value, 0.01, s.outputs.rotation.maxBytes);
              } },
            { "csv",
              "FILE",
              "Write one row per frame into FILE: time, tag and each anchor entry in cm with its "
              "residual, then the tap's own fit, its RMS misfit, GDOP and its distance from the "
              "kit's position.",
              {},
              KitOrSummary,
              false,
              [&s](const QString &value) {
                  // One value serves both the live tap and --summary, since --csv goes with
                  // either.
                  s.outputs.csv = s.summary.csv = value;
                  return QString();
              } },
            { "force",
              {},
              "Overwrite the --record and --csv files if they exist.",
              {},
              KitOrSummary,
              false,
              [&s](const QString &) {
                  // Set for both the live tap and --summary, as --csv is.
                  s.outputs.force = s.summary.force = true;
                  return QString();
              } },
            { "max-residual", "CM",
              "Count a frame as inconsistent when the RMS misfit of its four ranges at the tap's "
              "own fit passes CM.",
              QString::number(s.relay.analysis.maxRmsCm), KitSummaryOrImport, false,
              [&s](const QString &value) {
                  // From 0 to 100000 cm.
                  return tools::takeWhole(value, 0, 100000, s.relay.analysis.maxRmsCm);
              } },
            { "calibration",
              "FILE",
              "Correct every range by its anchor's and its tag's offsets and the ranges' scale, "
              "and fit and track with the anchors where they stand, as FILE from --calibrate "
              "--json says.",
              {},
              KitSummaryOrImport,
              false,
              tools::takeText(s.calibrationFile) },
            { "site",
              "FILE",
              "The building around the kit, from the JSON site file FILE: its floor plan, drawn "
              "under the live page's plan, and zones, whose entering and leaving by each tag "
              "is told on the status line, over MQTT and in the CSV (see docs/site.md).",
              {},
              KitSummaryOrImport,
              false,
              tools::takeText(s.siteFile) },
            { "filter", "on|off",
              "Track each tag with a Kalman filter and publish its track beside the kit's fix; "
              "off publishes the kit's fix alone.",
              "on", KitSummaryOrImport, false,
              [&s](const QString &value) {
                  // Only the exact words are taken; "yes" or "On" is refused.
                  if (value != QLatin1String("on") && value != QLatin1String("off"))
                      return QStringLiteral("takes on or off, not '%1'").arg(value);
                  s.relay.analysis.track = value == QLatin1String("on");
                  return QString();
              } },
            { "track-accel", "M/S2",
              "How hard a tracked tag may speed up, turn or stop (1 sigma): about 0.5 for a person "
              "walking, 3 for a running one or a forklift, 10 for a robot or a car.",
              QString::number(s.relay.analysis.tracking.accel / 100), KitSummaryOrImport, false,
              [&s](const QString &value) {
                  // The option is in m/s² but the setting is in cm/s²: 0.5 is stored as 50, and
                  // the shown default is divided back by 100. The value is stored even when
                  // takeNumber refuses it, and the refusal is still returned.
                  double accel = 0;
                  const QString wrong = tools::takeNumber(value, 0.01, 1000, accel);
                  s.relay.analysis.tracking.accel = accel * 100;
                  return wrong;
              } },
            { "height-band", "LOW:HIGH",
              "Keep the tap's own fit of each tag between these heights (cm).", "any height",
              KitSummaryOrImport, false,
              [&s](const QString &value) {
                  // "-20:250" gives a lowest of -20 cm and a highest of 250 cm. "-20" alone is one
                  // part, leaves both flags false and is refused.
                  const QStringList parts = value.split(QLatin1Char(':'));
                  bool low = false, high = false;
                  StreamAnalysis::Settings &a = s.relay.analysis;
                  if (parts.size() == 2) {
                      a.lowestCm = parts[0].toDouble(&low);
                      a.highestCm = parts[1].toDouble(&high);
                  }
                  // Written as !(low <= high) so that a NaN, for which every comparison is false,
                  // is refused too.
                  if (!low || !high || !(a.lowestCm <= a.highestCm))
                      return QStringLiteral("takes LOW:HIGH in cm, LOW not above HIGH, not '%1'")
                          .arg(value);
                  return QString();
              } },
            { "quiet", {}, "No status line.", {}, Kit, false, tools::takeFlag(s.outputs.quiet) },
            { "status-every", "SECONDS",
              "Print the status line every SECONDS, counts summed and the worst fit kept. "
              "Events (kit, broker, recording, floods) come as they happen.",
              "1 on a terminal, else 60", Kit, false,
              [&s](const QString &value) {
                  // From 1 s to a day.
                  return tools::takeWhole(value, 1, 86400, s.outputs.statusEvery);
              } },
            { "no-retry",
              {},
              "Exit with status 1 when the kit link is lost, instead of trying again every "
              "second.",
              {},
              Kit,
              false,
              [&s](const QString &) {
                  // Clearing the retry makes a lost kit link end the run instead of reopening it.
                  s.relay.retry = false;
                  return QString();
              } },
            { "wait-for-kit",
              {},
              "When the kit cannot be opened at the start, wait for it as for one lost later, "
              "instead of exiting with status 2. For a service started before its kit.",
              {},
              Kit,
              false,
              tools::takeFlag(s.relay.waitForKit) },
            { "kit-silence", "SECONDS",
              "Say the kit is silent when its link stays open this long without a frame, and "
              "that it is back at the next one.",
              QString::number(s.relay.kitSilenceSeconds), Kit, false,
              [&s](const QString &value) {
                  // From 1 s to a day.
                  return tools::takeWhole(value, 1, 86400, s.relay.kitSilenceSeconds);
              } },
            { "tag-timeout", "SECONDS",
              "A tag not heard this long has gone: it leaves its zones, its last position is "
              "marked stale, and a hub shows it unavailable until it is heard again.",
              QString::number(s.relay.analysis.tagTimeoutSeconds), KitSummaryOrImport, false,
              [&s](const QString &value) {
                  // From 1 s to a year of 365 days.
                  return tools::takeNumber(value, 1, 86400 * 365,
                                           s.relay.analysis.tagTimeoutSeconds);
              } },
            { "summary",
              "CAPTURE",
              "Summarise a recording: duration, frames, rate, junk, commands and how well each "
              "tag's frames fit. CAPTURE is a capture file or a folder of them; captures named "
              "after it, or by --summary again, are read with it as one recording. With --csv, "
              "also export it.",
              {},
              {},
              true,
              recording(Mode::Summary, s.summary.captures),
              false,
              true },
            { "history",
              "FILE|URL",
              "Keep a history in the SQLite file FILE (made when missing), or in the PostgreSQL "
              "database postgresql://USER@HOST[:PORT]/DB that many taps share: each tag's track at "
              "up to --history-rate, zone events, the kit's link and the recording's state, the "
              "calibration in use; written in batches off the relay, the oldest deleted past "
              "--history-days or --history-max-mb. With --web, the page and /api/history/ ask it "
              "(see docs/history.md).",
              {},
              KitOrImport,
              false,
              [&s](const QString &value) {
                  // Only the path is kept here; it is checked, together with its password, after
                  // all options are read.
                  s.outputs.history.path = value;
                  return QString();
              } },
            { "history-password-file",
              "FILE",
              "Read the password of a postgresql:// --history from the first line of FILE, so "
              "that it does not show on the command line.",
              {},
              History,
              false,
              tools::takeText(s.historyPasswordFile) },
            { "history-buffer", "SECONDS",
              "Keep this many seconds of rows while the history cannot be written (a full "
              "disk, a server away); older ones are dropped, counted and said.",
              QString::number(s.outputs.history.bufferSeconds), History, false,
              [&s](const QString &value) {
                  // From 10 s to a day.
                  return tools::takeWhole(value, 10, 86400, s.outputs.history.bufferSeconds);
              } },
            { "history-rate", "HZ", "Keep each tag's track at most HZ times a second.",
              QString::number(s.outputs.history.rateHz), History, false,
              [&s](const QString &value) {
                  // From 0.01 Hz (one row every 100 s) to 1000 Hz.
                  return tools::takeNumber(value, 0.01, 1000, s.outputs.history.rateHz);
              } },
            { "history-days", "N", "Delete history older than N days.",
              QString::number(s.outputs.history.days), History, false,
              [&s](const QString &value) {
                  // From 1 to 36500 days.
                  return tools::takeWhole(value, 1, 36500, s.outputs.history.days);
              } },
            { "history-max-mb", "MB", "Keep the history within MB, the oldest deleted first.",
              "no limit", History, false,
              [&s](const QString &value) {
                  // At least 1 MB, unlike --max-disk's 0.01.
                  return tools::takeMegabytes(value, 1, s.outputs.history.maxBytes);
              } },
            { "import",
              "RECORDING",
              "Fill --history from a recording, as the tap would have kept it live: a capture "
              "file or a folder of them, read as --summary reads them. What a history holds "
              "already is not added again.",
              {},
              {},
              true,
              [&s](const QString &value) {
                  // Sets the import mode and appends, so that several recordings fill the history
                  // in turn.
                  s.mode = Mode::Import;
                  s.import.captures << value;
                  return QString();
              },
              false,
              true },
            { "web",
              "[HOST:]PORT",
              "Serve a live plan of every tag to browsers at http://HOST:PORT/ (a port alone "
              "serves this machine only; port 0 picks a free one and prints 'web: URL'). "
              "Read-only: nothing from a browser reaches the kit.",
              {},
              Kit,
              false,
              [&s](const QString &value) {
                  // A port alone serves this machine only.
                  const QString address = value.contains(QLatin1Char(':'))
                      ? value
                      : QStringLiteral("127.0.0.1:") + value;
                  s.outputs.web = true;
                  return tools::parseListenAddress(address, s.outputs.page.host,
                                                   s.outputs.page.port)
                      ? QString()
                      : QStringLiteral("takes [HOST:]PORT with a numeric address, not '%1'")
                            .arg(value);
              } },
            { "web-host",
              "NAME",
              "Serve the page also to browsers that reach it by the host name NAME; by default "
              "only by its address, or localhost on this machine. May be given again.",
              {},
              Web,
              false,
              [&s](const QString &value) {
                  // Only letters, digits, dots and hyphens are allowed, so "plan.local" is taken
                  // while "plan.local:80" or "plan_1" is refused; each taken name is appended.
                  static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9.-]+$"));
                  if (!name.match(value).hasMatch())
                      return QStringLiteral("takes a host name, not '%1'").arg(value);
                  s.outputs.page.names << value;
                  return QString();
              },
              false,
              false,
              true },
            { "web-password-file",
              "FILE",
              "Serve the page, its stream and the history only to those who give a name and "
              "password of FILE: lines of NAME:HASH, the hash as htpasswd -B or mkpasswd -m "
              "yescrypt prints it. Read again on SIGHUP. An address that fails ten times in a "
              "minute waits a minute.",
              {},
              Web,
              false,
              tools::takeText(s.outputs.page.passwordFile) },
            { "web-cert",
              "FILE",
              "Serve the page, its stream and the history over TLS with the PEM certificate "
              "(chain) FILE; with --web-key.",
              {},
              Web,
              false,
              tools::takeText(s.outputs.page.certificate) },
            { "web-key",
              "FILE",
              "The PEM private key of --web-cert, without a passphrase.",
              {},
              Web,
              false,
              tools::takeText(s.outputs.page.key) },
            { "mqtt",
              "URL",
              "Publish every report, the anchors, relayed commands and the tap's status to the "
              "MQTT broker at URL: mqtt://[USER[:PASSWORD]@]HOST[:PORT], or mqtts:// for TLS, "
              "which verifies the broker's certificate and host name. Relaying goes on while the "
              "broker is away.",
              {},
              Kit,
              false,
              [&s](const QString &value) {
                  // `mqtt` is set before the URL is parsed; parseMqttUrl fills the broker settings
                  // and gives the reason when it refuses.
                  s.outputs.mqtt = true;
                  QString wrong;
                  return parseMqttUrl(value, s.outputs.broker, &wrong) ? QString() : wrong;
              } },
            { "mqtt-password-file",
              "FILE",
              "Read the MQTT password from the first line of FILE, so that it does not show on "
              "the command line.",
              {},
              Mqtt,
              false,
              tools::takeText(s.passwordFile) },
            { "mqtt-ca",
              "FILE",
              "The CA certificate that signs the broker's, for mqtts://.",
              {},
              Mqtt,
              false,
              tools::takeText(s.outputs.broker.caFile) },
            { "mqtt-prefix", "PREFIX", "Publish below PREFIX.", "zorvan/KIT-NAME", Mqtt, false,
              [&s](const QString &value) {
                  // An empty prefix is stored and then refused; the default is only filled in
                  // later, by finishMqtt.
                  s.outputs.broker.prefix = value;
                  return value.isEmpty() ? QStringLiteral("takes a topic prefix") : QString();
              } },
            { "kit-name", "NAME",
              "This kit's name in the topics, discovery ids and history: at most 128 bytes of "
              "UTF-8.",
              "the host name", MqttOrHistory, false, tools::takeText(s.kitName) },
            { "mqtt-qos", "0|1", "QoS of every message; the last will is QoS 1.",
              QString::number(s.outputs.broker.qos), Mqtt, false,
              [&s](const QString &value) {
                  // QoS 2 is not offered: only 0 or 1.
                  return tools::takeWhole(value, 0, 1, s.outputs.broker.qos);
              } },
            { "mqtt-rate", "HZ",
              "Publish at most HZ reports a second per tag, the newest of each interval.",
              "every report", Mqtt, false,
              [&s](const QString &value) {
                  // From 0.01 Hz to 1000 Hz per tag.
                  return tools::takeNumber(value, 0.01, 1000, s.outputs.mqttRate);
              } },
            { "ha-discovery",
              {},
              "Publish retained discovery configs for a home-automation hub: the kit as a "
              "device with its link's connectivity, and each tag's x, y and z in metres (the "
              "track's when tracking) and sigma, from when the tag is first seen.",
              {},
              Mqtt,
              false,
              tools::takeFlag(s.outputs.discovery.enabled) },
            { "ha-discovery-prefix", "PREFIX", "The hub's discovery prefix.",
              s.outputs.discovery.prefix, Mqtt, false,
              [&s](const QString &value) {
                  // The value is stored before it is checked; isTopicName also refuses an empty
                  // prefix.
                  s.outputs.discovery.prefix = value;
                  return isTopicName(value) ? QString() : QStringLiteral("may not hold /, + or #");
              } },
            { "ha-discovery-clear",
              {},
              "Clear every discovery config this kit published, for any tag, at the start.",
              {},
              Mqtt,
              false,
              tools::takeFlag(s.outputs.discovery.clear) },
            { "calibrate",
              "CAPTURE",
              "Estimate where the anchors stand from the ranges in a recording and the "
              "configured layout, and say which anchor is misplaced, how sure that is, and what "
              "to type under Setting. CAPTURE is read as --summary reads it. Exits 3 when the "
              "tag did not move about enough to tell, or the fit does not converge.",
              {},
              {},
              true,
              recording(Mode::Calibrate, s.calibration.captures),
              false,
              true },
            { "free-heights",
              {},
              "With --calibrate, estimate the anchors' heights too, instead of taking them as "
              "configured.",
              {},
              Calibrate,
              false,
              tools::takeFlag(s.calibration.freeHeights) },
            { "layout-sigma", "CM",
              "With --calibrate, how far a typed coordinate may be from where the anchor stands, "
              "as the tape measure goes (1 sigma).",
              QString::number(s.calibration.layoutSigma), Calibrate, false,
              [&s](const QString &value) {
                  // From 0.1 cm to 1000 cm.
                  return tools::takeNumber(value, 0.1, 1000, s.calibration.layoutSigma);
              } },
            { "json",
              {},
              "With --calibrate, print one JSON object instead.",
              {},
              Calibrate,
              false,
              tools::takeFlag(s.calibration.json) },
            { "tag", "ID", "With --calibrate, use only the frames of tag ID.", "every tag",
              Calibrate, false,
              [&s](const QString &value) {
                  // Tag ids from 0 to 255.
                  return tools::takeWhole(value, 0, 255, s.calibration.tag);
              } },
        });
}

// First parses, then finishes the options that depend on each other, then reads the files they
// name, and last spreads the shared results. Any error stops it before the settings are finished.
tools::OptionTable::Outcome parseTapOptions(const QStringList &arguments, TapSettings &settings,
                                            QString *error)
{
    using Outcome = tools::OptionTable::Outcome;
    // Maps each option name to where its value came from, which labels the file errors below.
    QHash<QString, QString> origins;
    const auto outcome = tapOptionTable(settings).parse(arguments, error, &origins);
    // Any outcome other than Run, help or an error for example, is returned without checking
    // further.
    if (outcome != Outcome::Run)
        return outcome;
    const OutputOptions &outputs = settings.outputs;
    // --record is a single file, and --csv must not name the same one, or both outputs would write
    // into it.
    if (!outputs.record.isEmpty() && sameFile(outputs.record, outputs.csv)) {
        *error = QStringLiteral("--record and --csv name one file");
        return Outcome::Error;
    }
    // The kit name is finished for every run because the history carries it; MQTT is only finished
    // when --mqtt was given.
    if (!finishKitName(settings, error) || (outputs.mqtt && !finishMqtt(settings, error)))
        return Outcome::Error;
    // A certificate needs its key and a key its certificate: either both are given or neither.
    if (outputs.page.certificate.isEmpty() != outputs.page.key.isEmpty()) {
        *error = QStringLiteral("--web-cert and --web-key go together");
        return Outcome::Error;
    }

    // The files the options name, read as the run will read them. Every one that is wrong is
    // told, named by the config line that named it, in the file's order.
    QList<QPair<int, QString>> wrongs;
    // Runs one file's reader and keeps any failure instead of returning it, so every bad file is
    // told at once.
    const auto read = [&](const QString &option, const auto &reader) {
        QString why;
        if (reader(&why))
            return;
        const QString origin = origins.value(option);
        // The field between the origin's last two colons is read as its config line. An origin
        // that is empty or not numbered there counts as 0, and stable_sort keeps such lines in the
        // order they were read.
        wrongs << qMakePair(origin.section(QLatin1Char(':'), -2, -2).toInt(), origin + why);
    };
    StreamAnalysis::Settings &analysis = settings.relay.analysis;
    if (!settings.passwordFile.isEmpty())
        read(QStringLiteral("mqtt-password-file"), [&](QString *why) {
            return readPassword(settings.passwordFile, settings.outputs.broker.password, why);
        });
    if (!settings.calibrationFile.isEmpty())
        read(QStringLiteral("calibration"), [&](QString *why) {
            // The correction is read first and decides success; the raw file is then read a second
            // time only to be kept.
            if (!RangeCorrection::read(settings.calibrationFile, analysis.correction, why))
                return false;
            // Kept with the history as it was read.
            QFile file(settings.calibrationFile);
            // At most 1 MiB of the file is kept with the history. If this second open fails,
            // nothing is kept, but the correction already read still counts.
            if (file.open(QIODevice::ReadOnly))
                settings.outputs.history.calibration = file.read(1 << 20);
            return true;
        });
    if (!settings.siteFile.isEmpty())
        read(QStringLiteral("site"), [&](QString *why) {
            return Site::read(settings.siteFile, settings.outputs.site, why);
        });
    if (!settings.outputs.page.passwordFile.isEmpty())
        read(QStringLiteral("web-password-file"), [&](QString *why) {
            // A throwaway WebAccess loads the file only to check it; its notes go to the settings'
            // notes.
            return WebAccess().load(settings.outputs.page.passwordFile, &settings.notes, why);
        });
    if (!settings.outputs.page.certificate.isEmpty())
        read(QStringLiteral("web-cert"), [&](QString *why) {
            // A throwaway TlsServer loads the certificate and key only to check them together.
            return TlsServer().load(settings.outputs.page.certificate, settings.outputs.page.key,
                                    why, true);
        });
    // The history password is read before the history is checked, because checkHistory connects
    // with it.
    if (!settings.historyPasswordFile.isEmpty())
        read(QStringLiteral("history-password-file"), [&](QString *why) {
            return readPassword(settings.historyPasswordFile, settings.outputs.history.password,
                                why);
        });
    if (!settings.outputs.history.path.isEmpty())
        read(QStringLiteral("history"), [&](QString *why) {
            return checkHistory(settings.outputs.history, settings.notes, why);
        });
    if (!wrongs.isEmpty()) {
        // Sorting by config line makes the errors come in the file's order rather than the order
        // of the reads above.
        std::stable_sort(wrongs.begin(), wrongs.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList lines;
        for (const auto &wrong : std::as_const(wrongs))
            lines << wrong.second;
        *error = lines.join(QLatin1Char('\n'));
        // A FileError, distinct from Error, tells that the options parsed but a file they name is
        // wrong.
        return Outcome::FileError;
    }
    // A calibration that measured the range noise sets the tracker's range sigma; a noise of 0 or
    // less leaves the tracker's own setting.
    if (analysis.correction.noise > 0)
        analysis.tracking.rangeSigma = analysis.correction.noise;
    // The site's repair notes join the others only after every file has passed.
    settings.notes << settings.outputs.site.notes;
    // A shared folder is allowed and only noted, since the captures and the CSV files are told
    // apart by their extensions.
    if (!outputs.recordDir.isEmpty() && sameFile(outputs.recordDir, outputs.csvDir))
        settings.notes << QStringLiteral("--record-dir and --csv-dir share %1: the captures are "
                                         "its *.%2 files and the CSV its *.%3 files, counted "
                                         "once against --max-disk")
                              .arg(outputs.recordDir, capture::Extension, CsvOutput::Extension);
    analysis.zones = settings.outputs.site.zones;
    // Discovery is told whether there are zones at all, from the site's list.
    settings.outputs.discovery.zones = !analysis.zones.isEmpty();
    // The summary and the import copy the finished analysis, so every change to it above
    // (correction, range sigma, zones) must come before this line.
    settings.summary.analysis = settings.import.analysis = analysis;
    // An import keeps its history as the live tap would.
    settings.import.history = settings.outputs.history;
    // Discovery learns whether tracking is on, as it publishes the track's position when it is.
    settings.outputs.discovery.tracking = analysis.track;
    return outcome;
}
