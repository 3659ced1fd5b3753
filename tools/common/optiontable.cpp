#include "optiontable.h"

#include "toolsupport.h"

#include <QCommandLineParser>

#include <algorithm>

namespace tools {

namespace {

const QString HelpName = QStringLiteral("help");

QString dashed(const QString &name)
{
    return QStringLiteral("--") + name;
}

QString anyOf(const QStringList &names)
{
    QStringList dashedNames;
    for (const QString &name : names)
        dashedNames << dashed(name);
    return dashedNames.join(QStringLiteral(" or "));
}

// A parser that knows every option of `options`, and -h/--help.
void declare(QCommandLineParser &parser, const QList<Option> &options)
{
    parser.addOption(
        { { QStringLiteral("h"), HelpName }, QStringLiteral("Show this help and exit.") });
    for (const Option &option : options) {
        QString help = option.help;
        if (!option.defaultValue.isEmpty())
            help += QStringLiteral(" Default: %1.").arg(option.defaultValue);
        parser.addOption({ option.name, help, option.value });
    }
}

QString outOfRange(const QString &value, const QString &low, const QString &high, bool whole)
{
    return QStringLiteral("takes a %1 from %2 to %3, not '%4'")
        .arg(whole ? QStringLiteral("whole number") : QStringLiteral("number"), low, high, value);
}

} // namespace

OptionTable::OptionTable(QString description, QList<Option> options)
    : m_description(std::move(description))
    , m_options(std::move(options))
{ }

QString OptionTable::helpText() const
{
    QCommandLineParser parser;
    parser.setApplicationDescription(m_description);
    declare(parser, m_options);
    return parser.helpText();
}

OptionTable::Outcome OptionTable::parse(const QStringList &arguments, QString *error) const
{
    QCommandLineParser parser;
    declare(parser, m_options);
    const bool parsed = parser.parse(arguments);
    // Help is given whatever else is wrong.
    if (parser.isSet(HelpName))
        return Outcome::Help;
    if (!parsed) {
        *error = parser.errorText();
        return Outcome::Error;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error
            = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return Outcome::Error;
    }
    QStringList modes;
    int modesSet = 0;
    for (const Option &option : m_options) {
        if (option.mode) {
            modes << dashed(option.name)
                    + (option.value.isEmpty() ? QString() : ' ' + option.value);
            modesSet += parser.isSet(option.name);
        }
    }
    if (!modes.isEmpty() && modesSet != 1) {
        *error = QStringLiteral("give one of %1").arg(modes.join(QStringLiteral(", ")));
        return Outcome::Error;
    }
    for (const Option &option : m_options) {
        if (!parser.isSet(option.name) || option.needs.isEmpty())
            continue;
        const bool met = std::any_of(option.needs.cbegin(), option.needs.cend(),
                                     [&](const QString &name) { return parser.isSet(name); });
        if (!met) {
            *error = QStringLiteral("%1 needs %2").arg(dashed(option.name), anyOf(option.needs));
            return Outcome::Error;
        }
    }
    for (const Option &option : m_options) {
        if (!parser.isSet(option.name) || !option.take)
            continue;
        // Each time it is given: an option may gather several values.
        const QStringList values
            = option.value.isEmpty() ? QStringList { QString() } : parser.values(option.name);
        for (const QString &value : values) {
            const QString wrong = option.take(value);
            if (!wrong.isEmpty()) {
                *error = dashed(option.name) + ' ' + wrong;
                return Outcome::Error;
            }
        }
    }
    return Outcome::Run;
}

std::function<QString(const QString &)> takeFlag(bool &target)
{
    return [&target](const QString &) {
        target = true;
        return QString();
    };
}

std::function<QString(const QString &)> takeText(QString &target)
{
    return [&target](const QString &value) {
        target = value;
        return QString();
    };
}

std::function<QString(const QString &)> takeAddress(QHostAddress &host, quint16 &port)
{
    return [&host, &port](const QString &value) {
        return parseListenAddress(value, host, port)
            ? QString()
            : QStringLiteral("takes HOST:PORT with a numeric address, not '%1'").arg(value);
    };
}

QString takeNumber(const QString &value, double low, double high, double &target)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !(number >= low && number <= high))
        return outOfRange(value, QString::number(low, 'g', 12), QString::number(high, 'g', 12),
                          false);
    target = number;
    return {};
}

QString takeWhole(const QString &value, qint64 low, qint64 high, qint64 &target)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (!ok || number < low || number > high)
        return outOfRange(value, QString::number(low), QString::number(high), true);
    target = number;
    return {};
}

QString takeWhole(const QString &value, int low, int high, int &target)
{
    qint64 number = 0;
    const QString wrong = takeWhole(value, qint64(low), qint64(high), number);
    if (wrong.isEmpty())
        target = int(number);
    return wrong;
}

} // namespace tools
