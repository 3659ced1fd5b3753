#include "broker.h"
#include "kitframes.h"
#include "outputs/hadiscovery.h"
#include "outputs/mqttpublisher.h"
#include "outputs/reportjson.h"
#include "outputs/weboutput.h"
#include "toolprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a frame the kit printed says, in the MQTT payload's terms: tag, position and ranges in
// whole cm.
QString frameText(const QByteArray &frame)
{
    const auto u8 = [&](int i) { return int(uchar(frame.at(i))); };
    const auto s16 = [&](int i) { return int(qint16(u8(i) << 8 | u8(i + 1))); };
    QStringList parts { QString::number(u8(2)), QString::number(s16(3)), QString::number(s16(5)),
                        QString::number(s16(7)) };
    for (int k = 0; k < 4; ++k)
        parts << QString::number(u8(10 + 3 * k) << 8 | u8(11 + 3 * k));
    return parts.join(QLatin1Char(' '));
}

QString payloadText(const QJsonObject &o)
{
    const auto cm = [](const QJsonValue &v) { return QString::number(qRound(v.toDouble() * 100)); };
    QStringList parts { QString::number(o.value("tag").toInt()), cm(o.value("x")), cm(o.value("y")),
                        cm(o.value("z")) };
    for (const QJsonValue &a : o.value("anchors").toArray())
        parts << cm(a.toObject().value("range"));
    return parts.join(QLatin1Char(' '));
}

void stop(ToolProcess &tool)
{
    ::kill(pid_t(tool.process().processId()), SIGTERM);
}

// The retained messages below `topic`, as a consumer that starts late gets them.
QMap<QString, QByteArray> retained(const Broker &broker, const QString &topic,
                                   const QStringList &extra = {})
{
    Subscriber late;
    late.start(broker, topic, QStringList { "--retained-only", "-W", "2" } + extra);
    late.process().waitForFinished(PatienceMs);
    QMap<QString, QByteArray> found;
    for (const auto &message : late.messages())
        found.insert(message.first, message.second);
    return found;
}

} // namespace

class MqttTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyReportOnceAndExact();
    void brokerRestarts();
    void silentKitAndTag();
    void brokerAwayAtStart_data();
    void brokerAwayAtStart();
    void credentialsAndCertificates_data();
    void credentialsAndCertificates();
    void urls_data();
    void urls();
    void reportJson_data();
    void reportJson();

private:
    QTemporaryDir m_certificates;
};

void MqttTest::initTestCase()
{
    QVERIFY2(!Broker::program("mosquitto").isEmpty(), "mosquitto is not installed");
    // A CA of the test's own, a certificate it signed for this machine and one for another host.
    QFile::setPermissions(m_certificates.path(),
                          QFile::permissions(m_certificates.path()) | QFile::ReadOther
                              | QFile::ExeOther);
    const auto openssl = [&](const QStringList &arguments) {
        QProcess process;
        process.setWorkingDirectory(m_certificates.path());
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(PatienceMs) && process.exitCode() == 0;
    };
    QVERIFY(openssl({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                      "ca.crt", "-days", "2", "-subj", "/CN=Zorvan test CA" }));
    for (const auto &[name, altName] : { std::pair { "here", "IP:127.0.0.1" },
                                         std::pair { "elsewhere", "DNS:elsewhere.invalid" } }) {
        const QString n = QLatin1String(name);
        QFile ext(m_certificates.filePath(n + ".ext"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write(QByteArray("subjectAltName=") + altName + "\n");
        ext.close();
        QVERIFY(openssl({ "req", "-newkey", "rsa:2048", "-nodes", "-keyout", n + ".key", "-out",
                          n + ".csr", "-subj", "/CN=" + n }));
        QVERIFY(openssl({ "x509", "-req", "-in", n + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                          "-CAcreateserial", "-out", n + ".crt", "-days", "2", "-extfile",
                          n + ".ext" }));
        QFile::setPermissions(m_certificates.filePath(n + ".key"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    }
}

// Kit, tap and broker with a chopped stream salted with junk and two tags: every report is
// published once, in order per tag, to the cm, and a consumer that starts late gets the
// anchors, the latest positions and the status.
void MqttTest::everyReportOnceAndExact()
{
    constexpr int Frames = 400;
    Broker broker;
    QVERIFY(broker.start());
    Subscriber subscriber;
    QVERIFY(subscriber.start(broker, "zorvan/#"));
    QTest::qWait(300);
    ToolProcess kit;
    QVERIFY(
        kit.start({ "--rate", "400", "--count", QString::number(Frames), "--tags", "2", "--chop",
                    "--garbage", "0.2", "--noise-cm", "3", "--seed", "5", "--print-frames" }));
    // A zone over the whole floor, entered at once.
    const QTemporaryDir dir;
    const QString site = dir.filePath("site.json");
    QFile siteFile(site);
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    siteFile.write(R"({"zones": [{"name": "Floor", "dwell": 0,
        "polygon": [[-10, -10], [20, -10], [20, 20], [-10, 20]]}]})");
    siteFile.close();
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--quiet",
                        "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                        "--kit-name", "test", "--ha-discovery", "--site", site }));
    QVERIFY(kit.waitForExit(PatienceMs));
    QVERIFY(
        tap.waitFor([&] { return subscriber.payloads("/position").size() >= Frames; }, PatienceMs));
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("kit link lost").isEmpty(); },
                        PatienceMs));
    QTest::qWait(300);

    QMap<int, QStringList> sent;
    for (const QString &hex : kit.frames()) {
        const QByteArray frame = QByteArray::fromHex(hex.toLatin1());
        sent[uchar(frame.at(2))] << frameText(frame);
    }
    QMap<int, QStringList> published;
    QMap<int, QList<qint64>> seqs;
    for (const QByteArray &payload : subscriber.payloads("/position")) {
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        published[o.value("tag").toInt()] << payloadText(o);
        seqs[o.value("tag").toInt()] << qint64(o.value("seq").toDouble());
        QVERIFY2(o.value("time").toString().endsWith(QLatin1Char('Z')), payload.constData());
        QVERIFY(o.value("quality").toObject().contains("gdop"));
    }
    QCOMPARE(sent.keys(), (QList<int> { 5, 6 }));
    QCOMPARE(published, sent);
    for (const QList<qint64> &s : std::as_const(seqs)) {
        for (int i = 0; i < s.size(); ++i)
            QCOMPARE(s.at(i), qint64(i + 1));
    }

    QMap<int, QString> entered;
    for (const QByteArray &payload : subscriber.payloads("/events")) {
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        entered[o.value("tag").toInt()] += o.value("zone").toString() + ' '
            + o.value("event").toString() + (o.contains("x") ? "" : " nowhere");
    }
    QCOMPARE(entered, (QMap<int, QString> { { 5, "Floor enter" }, { 6, "Floor enter" } }));

    QMap<QString, QByteArray> late = retained(broker, "zorvan/test/#");
    QCOMPARE(late.value("zorvan/test/status"), QByteArray("kit-lost"));
    QCOMPARE(QJsonDocument::fromJson(late.value("zorvan/test/anchors")).array().size(), 4);
    for (int tag : { 5, 6 }) {
        const QJsonObject last
            = QJsonDocument::fromJson(
                  late.value(QStringLiteral("zorvan/test/tag/%1/position").arg(tag)))
                  .object();
        QCOMPARE(payloadText(last), sent[tag].last());
        QCOMPARE(late.value(QStringLiteral("zorvan/test/tag/%1/zones").arg(tag)),
                 QByteArray(R"(["Floor"])"));
    }

    // Discovery: the kit's link and each tag's x, y, z, sigma and zone, with the keys the
    // discovery schema requires, reading topics the tap publishes; a tag's are available only
    // while the tap runs and the tag is heard. The zone sensor gives every zone the tag is in.
    const QMap<QString, QByteArray> configs = retained(broker, "homeassistant/#");
    QCOMPARE(configs.size(), 1 + 2 * 5);
    for (auto it = configs.cbegin(); it != configs.cend(); ++it) {
        const QJsonObject config = QJsonDocument::fromJson(*it).object();
        const QString state = config.value("state_topic").toString();
        const bool link = it.key().startsWith("homeassistant/binary_sensor/");
        const bool zone = it.key().contains("_zone/");
        QStringList available;
        for (const QJsonValue &entry : config.value("availability").toArray())
            available << entry.toObject().value("topic").toString();
        QVERIFY2(it.key().endsWith("/config") && !config.value("unique_id").toString().isEmpty()
                     && !config.value("device").toObject().value("identifiers").toArray().isEmpty()
                     && !config.contains("availability_topic") && available.size() == (link ? 1 : 2)
                     && available.first() == "zorvan/test/status"
                     && config.value("availability_mode") == "all"
                     && (link ? state == "zorvan/test/status"
                                 && config.value("device_class") == "connectivity"
                              : late.value(available.last()) == "online" && late.contains(state)
                                 && (zone || config.value("unit_of_measurement") == "m")
                                 && config.value("value_template")
                                        .toString()
                                        .contains(zone ? "join(', ')" : "value_json.track.")
                                 && (!zone || config.value("json_attributes_topic") == state)),
                 it->constData());
    }
    stop(tap);
    QVERIFY(tap.waitForExit(PatienceMs));
    QCOMPARE(retained(broker, "zorvan/test/status").value("zorvan/test/status"),
             QByteArray("offline"));

    // A run without the site and the track leaves no zone or sigma behind: neither their
    // configs nor any tag's zones.
    // At a rate of one report in ten seconds, the newest report still goes out at the stop.
    ToolProcess brief;
    QVERIFY(brief.start({ "--rate", "20", "--count", "20" }));
    ToolProcess plain("zorvan-tap");
    QVERIFY(plain.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(brief.port()), "--mqtt",
                          QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--kit-name",
                          "test", "--ha-discovery", "--filter", "off", "--mqtt-rate", "0.1" }));
    QVERIFY(plain.waitFor(
        [&] {
            const QStringList left = retained(broker, "#").keys();
            return left.filter(QRegularExpression("_(zone|sigma)/|/zones$")).isEmpty()
                && !left.filter("tag5_x/config").isEmpty();
        },
        PatienceMs));
    QVERIFY(brief.waitForExit(PatienceMs));
    stop(plain);
    QVERIFY(plain.waitForExit(PatienceMs));
    QCOMPARE(QJsonDocument::fromJson(
                 retained(broker, "zorvan/test/tag/5/position").value("zorvan/test/tag/5/position"))
                 .object()
                 .value("seq"),
             QJsonValue(20));
    ToolProcess again;
    QVERIFY(again.start({ "--rate", "10" }));
    ToolProcess clear("zorvan-tap");
    QVERIFY(clear.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(again.port()), "--mqtt",
                          QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--kit-name",
                          "test", "--ha-discovery-clear" }));
    QVERIFY(
        clear.waitFor([&] { return retained(broker, "homeassistant/#").isEmpty(); }, PatienceMs));
    stop(clear);
    QVERIFY(clear.waitForExit(PatienceMs));
}

// The broker dies mid-run: the tap's viewers go on getting every byte, and once the broker is
// back, without the store it had, the tap is online there again, publishes, and has put back
// all it keeps retained. A broker that then refuses the reports (they are larger than it takes)
// is said to, and what it refused counts as dropped.
void MqttTest::brokerRestarts()
{
    Broker broker;
    QVERIFY(broker.start());
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "100" }));
    const QTemporaryDir dir;
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--kit-name",
                        "test", "--ha-discovery", "--record", dir.filePath("run.zvcap") }));
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, tap.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    qint64 received = 0;
    connect(&viewer, &QTcpSocket::readyRead, this, [&] { received += viewer.readAll().size(); });
    // Said as it happens, without waiting for a status line.
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("mqtt: broker reached").isEmpty(); },
                        PatienceMs));
    const auto everything = [&] {
        const QMap<QString, QByteArray> kept = retained(broker, "#");
        return kept.value("zorvan/test/status") == "online" && kept.contains("zorvan/test/anchors")
            && kept.value("zorvan/test/recording") == "recording"
            && kept.contains("zorvan/test/tag/5/position")
            && kept.keys().filter("homeassistant/").size() == 5;
    };
    QVERIFY(tap.waitFor(everything, PatienceMs));

    broker.kill();
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("mqtt: broker lost").isEmpty(); },
                        PatienceMs));
    const qint64 before = received;
    QTest::qWait(1500);
    QVERIFY2(received - before >= 50 * 52, qPrintable(QString::number(received - before)));

    QVERIFY(broker.restart());
    Subscriber subscriber;
    QVERIFY(subscriber.start(broker, "zorvan/test/#"));
    QVERIFY(tap.waitFor(
        [&] {
            return subscriber.payloads("/status").contains("online")
                && subscriber.payloads("/position").size() > 10;
        },
        PatienceMs));
    QVERIFY(tap.waitFor([&] { return tap.errorLines().filter("mqtt: broker reached").size() == 2; },
                        PatienceMs));
    QVERIFY(tap.waitFor(everything, PatienceMs));

    broker.kill();
    QVERIFY(broker.start("allow_anonymous true\nmax_packet_size 300\n"));
    QVERIFY2(tap.waitFor(
                 [&] {
                     return !tap.errorLines()
                                 .filter("closes the connection after each message")
                                 .isEmpty();
                 },
                 PatienceMs),
             qPrintable(tap.errorLines().join('\n') + broker.log()));
    stop(tap);
    QVERIFY(tap.waitForExit(PatienceMs));
    const QString last = tap.errorLines().filter("messages published").value(0);
    QVERIFY2(!last.endsWith(" 0 dropped"), qPrintable(last));
}

// A kit whose link stays open with nothing on it is said to be silent, and a tag not heard
// leaves its zones, its position marked stale and its sensors unavailable; both come back with
// the next frames, the tag through the dwell.
void MqttTest::silentKitAndTag()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber subscriber;
    QVERIFY(subscriber.start(broker, "zorvan/quiet/#"));
    QTcpServer kit;
    QVERIFY(kit.listen(QHostAddress::LocalHost, 0));
    QTcpSocket *link = nullptr;
    connect(&kit, &QTcpServer::newConnection, this, [&] { link = kit.nextPendingConnection(); });
    QTimer frames;
    connect(&frames, &QTimer::timeout, this, [&] {
        if (link)
            link->write(testsupport::exactFrame(5, 250, 200, 120));
    });
    const QTemporaryDir dir;
    QFile site(dir.filePath("site.json"));
    QVERIFY(site.open(QIODevice::WriteOnly));
    site.write(R"({"zones": [{"name": "Floor", "dwell": 0.2,
        "polygon": [[-10, -10], [20, -10], [20, 20], [-10, 20]]}]})");
    site.close();
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.serverPort()), "--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--kit-name",
                        "quiet", "--ha-discovery", "--site", site.fileName(), "--kit-silence", "1",
                        "--tag-timeout", "2" }));
    for (int round = 1; round <= 2; ++round) {
        frames.start(50);
        QVERIFY(tap.waitFor(
            [&] { return tap.errorLines().filter("tag 5 entered Floor").size() == round; },
            PatienceMs));
        QVERIFY(tap.waitFor(
            [&] { return subscriber.payloads("tag/5/availability").endsWith("online"); },
            PatienceMs));
        frames.stop();
        QVERIFY(tap.waitFor(
            [&] {
                return tap.errorLines().filter("kit silent for 1 s").size() == round
                    && subscriber.payloads("/status").endsWith("silent");
            },
            PatienceMs));
        QVERIFY(tap.waitFor(
            [&] {
                return tap.errorLines()
                           .filter("left Floor at (2.50, 2.00) m: not heard for 2 s")
                           .size()
                    == round
                    && subscriber.payloads("tag/5/availability").endsWith("offline")
                    && subscriber.payloads("tag/5/zones").endsWith("[]");
            },
            PatienceMs));
        const QJsonObject position
            = QJsonDocument::fromJson(subscriber.payloads("tag/5/position").last()).object();
        QVERIFY(position.value("stale").toBool() && !position.contains("zones"));
        const QJsonObject left
            = QJsonDocument::fromJson(subscriber.payloads("/events").last()).object();
        QCOMPARE(left.value("why").toString(), QStringLiteral("not heard for 2 s"));
    }
    QCOMPARE(tap.errorLines().filter("kit heard again").size(), 1);
    QCOMPARE(subscriber.payloads("/status").count("online"), 2);
}

void MqttTest::brokerAwayAtStart_data()
{
    // SILENT: a server that takes the connection, then says nothing; FULL: a listener whose
    // backlog is full, where a connection is never even taken.
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("brokerAfterMs"); // when the broker starts; negative: never
    QTest::newRow("down at start, up 5 s later") << "127.0.0.1" << 5000;
    QTest::newRow("a name that does not resolve") << "broker.invalid" << -1;
    QTest::newRow("a broker that never answers") << "SILENT" << -1;
    QTest::newRow("a broker that takes no connection") << "FULL" << -1;
}

// As at boot: the tap starts without its broker, relays at once, and tries again in the
// background until the broker answers; then it publishes.
void MqttTest::brokerAwayAtStart()
{
    QFETCH(QString, host);
    QFETCH(int, brokerAfterMs);
    Broker broker;
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    // A listener that never accepts, its one-place backlog taken.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto closeFull = qScopeGuard([full] { ::close(full); });
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(full, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::listen(full, 0) == 0
            && ::getsockname(full, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    QTcpSocket fillers[2];
    for (QTcpSocket &filler : fillers)
        filler.connectToHost(QHostAddress::LocalHost, ntohs(address.sin_port));
    QTest::qWait(100);
    const QString url = host == QLatin1String("SILENT")
        ? QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort())
        : host == QLatin1String("FULL")
        ? QStringLiteral("mqtt://127.0.0.1:%1").arg(ntohs(address.sin_port))
        : QStringLiteral("mqtt://%1:%2").arg(host).arg(broker.port());
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "50" }));
    ToolProcess tap("zorvan-tap");
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--mqtt", url,
                        "--kit-name", "late" }));
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, tap.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    QVERIFY(viewer.waitForReadyRead(PatienceMs));
    // It waited 0.7 s for the broker at most, not a TCP timeout: about 0.8 s here, unloaded.
    qInfo("first frame to a viewer %lld ms after the tap's start", sinceStart.elapsed());
    QVERIFY2(sinceStart.elapsed() < 3000, qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY(!tap.errorLines().filter("does not answer").isEmpty());
    if (brokerAfterMs < 0)
        return;
    QTest::qWait(brokerAfterMs);
    QVERIFY(broker.start());
    QElapsedTimer sinceBroker;
    sinceBroker.start();
    Subscriber subscriber;
    QVERIFY(subscriber.start(broker, "zorvan/late/#"));
    QVERIFY(tap.waitFor([&] { return !subscriber.payloads("/position").isEmpty(); }, PatienceMs));
    qInfo("first report %lld ms after the broker started", sinceBroker.elapsed());
    QVERIFY(subscriber.payloads("/status").contains("online"));
    // Its client identifier has a random part, so that no other client takes it by guessing.
    const QString log = broker.log();
    QVERIFY2(
        log.contains(QRegularExpression(
            QStringLiteral(" as zorvan-tap-\\S+-%1-[0-9a-f]{8} ").arg(tap.process().processId()))),
        qPrintable(log));
}

void MqttTest::credentialsAndCertificates_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("tapExtra");
    QTest::addColumn<QStringList>("subscriberExtra");
    QTest::addColumn<QString>("refusal"); // empty when the tap must publish

    const QString ca = m_certificates.filePath("ca.crt");
    const QByteArray passwords = "allow_anonymous false\npassword_file %DIR%/passwords\n";
    const auto tls = [&](const char *name) {
        return QByteArray("allow_anonymous true\ncafile ") + ca.toUtf8() + "\ncertfile "
            + m_certificates.filePath(QLatin1String(name) + ".crt").toUtf8() + "\nkeyfile "
            + m_certificates.filePath(QLatin1String(name) + ".key").toUtf8() + "\n";
    };
    QTest::newRow("the right password, from a file")
        << passwords << "mqtt://alice@127.0.0.1:%PORT%"
        << QStringList { "--mqtt-password-file", "%DIR%/right" }
        << QStringList { "-u", "alice", "-P", "s3cret" } << "";
    QTest::newRow("a wrong password")
        << passwords << "mqtt://alice@127.0.0.1:%PORT%"
        << QStringList { "--mqtt-password-file", "%DIR%/wrong" } << QStringList {}
        << "refused the connection: Connection Refused: not authorised";
    QTest::newRow("TLS with the broker's CA")
        << tls("here") << "mqtts://127.0.0.1:%PORT%" << QStringList { "--mqtt-ca", ca }
        << QStringList { "--cafile", ca } << "";
    QTest::newRow("TLS to a port without it")
        << QByteArray("allow_anonymous true\n") << "mqtts://127.0.0.1:%PORT%"
        << QStringList { "--mqtt-ca", ca } << QStringList {} << "does not speak TLS there";
    QTest::newRow("TLS, a certificate for another host")
        << tls("elsewhere") << "mqtts://127.0.0.1:%PORT%" << QStringList { "--mqtt-ca", ca }
        << QStringList {} << "did not prove who it is";
}

// A wrong password or a certificate that does not verify is one line and status 2 at start;
// the right ones publish.
void MqttTest::credentialsAndCertificates()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, url);
    QFETCH(QStringList, tapExtra);
    QFETCH(QStringList, subscriberExtra);
    QFETCH(QString, refusal);
    Broker broker;
    broker.write("right", "s3cret\n");
    broker.write("wrong", "guess\n");
    QProcess passwd;
    passwd.start(Broker::program("mosquitto_passwd"),
                 { "-c", "-b", broker.path("passwords"), "alice", "s3cret" });
    QVERIFY(passwd.waitForFinished(PatienceMs) && passwd.exitCode() == 0);
    QFile::setPermissions(broker.path("passwords"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString dir = broker.dir();
    QVERIFY2(broker.start(config.replace("%DIR%", dir.toUtf8())), qPrintable(broker.log()));
    for (QString &argument : tapExtra)
        argument.replace("%DIR%", dir);

    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "50" }));
    Subscriber subscriber;
    if (refusal.isEmpty()) {
        QVERIFY(subscriber.start(broker, "zorvan/#", subscriberExtra));
        QTest::qWait(300);
    }
    QProcess tap;
    tap.start(ToolProcess::program("zorvan-tap"),
              QStringList { "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--listen",
                            "127.0.0.1:0", "--quiet", "--mqtt",
                            url.replace("%PORT%", QString::number(broker.port())) }
                  + tapExtra);
    if (!refusal.isEmpty()) {
        QVERIFY(tap.waitForFinished(PatienceMs));
        QCOMPARE(tap.exitCode(), 2);
        const QString errors = QString::fromUtf8(tap.readAllStandardError());
        QVERIFY2(errors.contains(refusal) && errors.count('\n') == 1, qPrintable(errors));
        return;
    }
    QVERIFY(kit.waitFor([&] { return subscriber.payloads("/position").size() > 5; }, PatienceMs));
    QCOMPARE(tap.state(), QProcess::Running);
    tap.terminate();
    QVERIFY(tap.waitForFinished(PatienceMs));
}

void MqttTest::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("parsed"); // tls host port user password, or empty when refused
    QTest::newRow("host alone") << "mqtt://broker"
                                << "0 broker 1883  ";
    QTest::newRow("TLS takes its own port") << "mqtts://broker"
                                            << "1 broker 8883  ";
    QTest::newRow("everything") << "mqtt://alice:s%3Acret@10.0.0.2:1884/"
                                << "0 10.0.0.2 1884 alice s:cret";
    QTest::newRow("IPv6") << "mqtt://[::1]:1885"
                          << "0 ::1 1885  ";
    QTest::newRow("another scheme") << "http://broker"
                                    << "";
    QTest::newRow("no host") << "mqtt://:1883"
                             << "";
    QTest::newRow("a path") << "mqtt://broker/topic"
                            << "";
    QTest::newRow("a query") << "mqtt://broker?x=1"
                             << "";
    QTest::newRow("not a URL") << "broker:1883"
                               << "";
}

void MqttTest::urls()
{
    QFETCH(QString, url);
    QFETCH(QString, parsed);
    MqttSettings settings;
    QString error;
    const bool ok = parseMqttUrl(url, settings, &error);
    QCOMPARE(ok, !parsed.isEmpty());
    if (ok)
        QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(int(settings.tls))
                     .arg(settings.host)
                     .arg(settings.port)
                     .arg(settings.user, settings.password),
                 parsed);
    else
        QVERIFY2(error.contains(url), qPrintable(error));
}

void MqttTest::reportJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("path"); // object keys and array indices, separated by /
    QTest::addColumn<QVariant>("value");

    // Tag 5 at (2.5, 2, 1.2) m, its range to anchor 1 read 7 cm long.
    StreamAnalysis analysis;
    StreamAnalysis::Frame frame;
    analysis.onFrame = [&](const StreamAnalysis::Frame &f) { frame = f; };
    analysis.fromKit(1500, testsupport::exactFrame(5, 250, 200, 120, { 0, 7, 0, 0 }));
    const QDateTime start(QDate(2026, 12, 10), QTime(15, 44, 56, 462), Qt::UTC);
    const QByteArray position = reportjson::position(frame, start.addMSecs(12));
    QTest::newRow("time, UTC to the ms")
        << position << "time" << QVariant("2026-12-10T15:44:56.474Z");
    QTest::newRow("the tag's first report") << position << "seq" << QVariant(1);
    QTest::newRow("position in metres") << position << "x" << QVariant(2.5);
    QTest::newRow("a range in metres") << position << "anchors/1/range" << QVariant(3.53);
    QTest::newRow("its residual: reported distance minus range")
        << position << "anchors/1/residual" << QVariant(-0.07);
    QTest::newRow("an anchor's height") << position << "anchors/2/z" << QVariant(2.5);
    QTest::newRow("anchors alone") << reportjson::anchors(frame) << "3/y" << QVariant(4);

    // The same tag with exact ranges, tracked and not.
    const auto exact = [](bool track) {
        StreamAnalysis::Settings settings;
        settings.track = track;
        StreamAnalysis analysis(settings);
        StreamAnalysis::Frame frame;
        analysis.onFrame = [&](const StreamAnalysis::Frame &f) { frame = f; };
        analysis.fromKit(1500, testsupport::exactFrame(5, 250, 200, 120, { 0, 0, 0, 0 }));
        return reportjson::position(frame, QDateTime());
    };
    QTest::newRow("the track in metres") << exact(true) << "track/y" << QVariant(2);
    QTest::newRow("the track's speed") << exact(true) << "track/vx" << QVariant(0);
    QTest::newRow("no track with the filter off") << exact(false) << "track" << QVariant();
    // Without a range measured there is no fit of the tap's own to judge.
    StreamAnalysis::Frame unmeasured;
    analysis.onFrame = [&](const StreamAnalysis::Frame &f) { unmeasured = f; };
    analysis.fromKit(2500, encodePositionReport(testsupport::fieldsAmongAnchors(6, 250, 200, 120)));
    QTest::newRow("no quality without a range")
        << reportjson::position(unmeasured, QDateTime()) << "quality" << QVariant();
    QTest::newRow("no track for a tag never heard with a range")
        << reportjson::position(unmeasured, QDateTime()) << "track" << QVariant();

    AnchorConfigCommand::Decoded command;
    command.tagId = 9;
    command.rows = { 0, 1, 2, 3 };
    command.centimetres
        = { { { 0, 0, 250 }, { 500, 0, 250 }, { 500, 400, 250 }, { -5, 400, 250 } } };
    const QByteArray relayed = reportjson::command(command, start);
    QTest::newRow("a command's tag") << relayed << "tag" << QVariant(9);
    QTest::newRow("a command's anchor") << relayed << "anchors/3/x" << QVariant(-0.05);

    ZoneWatch::Event left;
    left.tag = 5;
    left.zone = QStringLiteral("West bay");
    left.enter = false;
    left.at = { 2.50436, -0.1 };
    const QByteArray event = reportjson::zoneEvent(left, start);
    QTest::newRow("an event's zone") << event << "zone" << QVariant("West bay");
    QTest::newRow("leaving") << event << "event" << QVariant("leave");
    QTest::newRow("where it left, to a tenth of a mm") << event << "x" << QVariant(2.5044);
    frame.zones = QStringList { "West bay", "Dock" };
    QTest::newRow("a tag's zones") << reportjson::zones(frame.zones) << "1" << QVariant("Dock");
    QTest::newRow("a frame's zones")
        << reportjson::position(frame, start) << "zones/0" << QVariant("West bay");

    // Discovery ids keep different kit names apart, and plain names as they were.
    for (const auto &[name, id] : { std::pair { "hall", "zorvan_hall_kit_link" },
                                    std::pair { "Склад", "zorvan___fd207fae5b49_kit_link" },
                                    std::pair { "Кухня", "zorvan___535971f5724e_kit_link" } }) {
        hadiscovery::Settings discovery;
        discovery.kitName = QString::fromUtf8(name);
        QTest::newRow(
            qPrintable(QStringLiteral("the discovery id of kit %1").arg(discovery.kitName)))
            << hadiscovery::kitConfigs(discovery).first().payload << "unique_id" << QVariant(id);
    }

    Second second;
    second.tags[5].verdict = Verdict::Inconsistent;
    second.tags[6].verdict = Verdict::NoRanges;
    second.state.recordingStopped = true;
    const QByteArray status = WebOutput::statusJson(second, false);
    QTest::newRow("the page's verdict") << status << "status/tags/5/consistent" << QVariant(false);
    QTest::newRow("the page's recording") << status << "status/recordingStopped" << QVariant(true);
    QTest::newRow("the page's tag without ranges")
        << status << "status/tags/6/measured" << QVariant(false);
}

// The JSON other software reads: metres without binary noise, times in UTC, and fields, not
// sentences.
void MqttTest::reportJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, path);
    QFETCH(QVariant, value);
    const QJsonDocument document = QJsonDocument::fromJson(json);
    QJsonValue at
        = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    for (const QString &key : path.split(QLatin1Char('/')))
        at = at.isArray() ? at.toArray().at(key.toInt()) : at.toObject().value(key);
    if (!value.isValid()) // the key is absent
        QVERIFY(at.isUndefined());
    else
        QCOMPARE(at.toVariant(), QJsonValue::fromVariant(value).toVariant());
}

QTEST_GUILESS_MAIN(MqttTest)
#include "tst_mqtt.moc"
