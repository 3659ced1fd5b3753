/*
 * Turns a table of options into a command-line parser that can also take options from a config
 * file. parse reads the command line once to catch help, syntax errors and stray arguments. It
 * then turns each named config file into extra arguments, placed before the command line's, and
 * parses the merged list again. The merged result is checked for exactly one mode, for each
 * option's needs, and by each option's take function. Every complaint goes into Wrongs and is
 * reported at once in config-line order. The take helpers at the end build those functions, which
 * write into variables held by reference.
 */
#include "optiontable.h"

#include "toolsupport.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace tools {

namespace {

// Declared on every parser as -h and --help, and checked before any other outcome.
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
    // Reads as "--a or --b", for messages where any one of several options will do.
    return dashedNames.join(QStringLiteral(" or "));
}

// A parser that knows every option of `options`, and -h/--help.
void declare(QCommandLineParser &parser, const QList<Option> &options)
{
    parser.addOption(
        { { QStringLiteral("h"), HelpName }, QStringLiteral("Show this help and exit.") });
    for (const Option &option : options) {
        QString help = option.help;
        // An option with a default gets it added to its help, as in " Default: 10."
        if (!option.defaultValue.isEmpty())
            help += QStringLiteral(" Default: %1.").arg(option.defaultValue);
        parser.addOption({ option.name, help, option.value });
    }
}

QString outOfRange(const QString &value, const QString &low, const QString &high, bool whole)
{
    // `whole` picks "whole number" over "number"; the bounds arrive already formatted by the
    // caller.
    return QStringLiteral("takes a %1 from %2 to %3, not '%4'")
        .arg(whole ? QStringLiteral("whole number") : QStringLiteral("number"), low, high, value);
}

// Where a comment starts in a config line: a `#` at its start or after white space, so that
// a value such as `run#1.zvcap` or a password keeps its `#`.
int commentStart(const QString &line)
{
    for (int i = 0; i < line.size(); ++i) {
        // In "capture = run#1.zvcap # daily" the first '#' follows 'n' and is kept; the second
        // follows a space and starts the comment.
        if (line[i] == QLatin1Char('#') && (i == 0 || line[i - 1].isSpace()))
            return i;
    }
    // No comment: the whole line is kept.
    return line.size();
}

} // namespace

bool Option::takesPath() const
{
    // Options whose value placeholder names a path or a URL; readConfig resolves their relative
    // values against the config file's folder.
    return value == QLatin1String("FILE") || value == QLatin1String("DIR")
        || value == QLatin1String("CAPTURE") || value == QLatin1String("RECORDING")
        || value == QLatin1String("FILE|URL");
}

OptionTable::OptionTable(QString description, QList<Option> options)
    : m_description(std::move(description))
    , m_options(std::move(options))
{ }

QString OptionTable::helpText() const
{
    // A fresh parser each time, declared but never parsed, just to format the help.
    QCommandLineParser parser;
    parser.setApplicationDescription(m_description);
    declare(parser, m_options);
    return parser.helpText();
}

// What is wrong, each with the line of the config file it came from (0 for the command line),
// told together in that order.
class Wrongs
{
public:
    void add(int line, const QString &text) { m_list << qMakePair(line, text); }
    bool isEmpty() const { return m_list.isEmpty(); }
    QString joined() const
    {
        QList<QPair<int, QString>> sorted = m_list;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList texts;
        for (const auto &wrong : sorted)
            texts << wrong.second;
        return texts.join(QLatin1Char('\n'));
    }

private:
    QList<QPair<int, QString>> m_list;
};

OptionTable::Outcome OptionTable::parse(const QStringList &arguments, QString *error,
                                        QHash<QString, QString> *origins) const
{
    QCommandLineParser parser;
    declare(parser, m_options);
    // This first parse is of the command line alone; the config file is not read yet.
    const bool parsed = parser.parse(arguments);
    // Help is given whatever else is wrong.
    if (parser.isSet(HelpName))
        return Outcome::Help;
    if (!parsed) {
        *error = parser.errorText();
        return Outcome::Error;
    }
    // Positional arguments are allowed only when an option that gathers them was given.
    const bool gathered = std::any_of(m_options.cbegin(), m_options.cend(), [&](const Option &o) {
        return o.gathersArguments && parser.isSet(o.name);
    });
    if (!parser.positionalArguments().isEmpty() && !gathered) {
        *error
            = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return Outcome::Error;
    }

    // A config file's options go before the command line's, unless the command line gives them.
    QStringList merged = arguments.mid(0, 1);
    QHash<QString, int> lines; // "name=value" of each option from the file, and its line
    QString config;
    Wrongs wrongs;
    for (const Option &option : m_options) {
        if (option.configFile && parser.isSet(option.name)) {
            config = parser.value(option.name);
            // optionNames lists what the command line gave, which readConfig skips so that the
            // command line wins.
            if (!readConfig(config, parser.optionNames(), merged, lines, wrongs, error))
                return Outcome::FileError;
        }
    }
    QCommandLineParser withFile;
    declare(withFile, m_options);
    // The second parse takes the config and command-line arguments together, and the checks below
    // use only its result.
    if (!withFile.parse(merged << arguments.mid(1))) {
        wrongs.add(0, withFile.errorText());
        *error = wrongs.joined();
        return Outcome::Error;
    }
    // What is wrong with an option from the file names the file and the line.
    const auto line = [&](const QString &name, const QString &value) {
        // Finds the config line a value came from by its "name=value"; 0 when it did not come from
        // the file.
        return lines.value(name + '=' + value);
    };
    const auto from = [&](int at) {
        // Empty for the command line, "path:line: " for a config line.
        return at == 0 ? QString() : QStringLiteral("%1:%2: ").arg(config).arg(at);
    };
    if (origins) {
        // Each option taken from the file maps to its "path:line: " prefix, so the caller can say
        // where a value came from.
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            origins->insert(it.key().section(QLatin1Char('='), 0, 0), from(*it));
    }

    QStringList modes;
    int modesSet = 0;
    for (const Option &option : m_options) {
        if (option.mode) {
            // Listed as "--name VALUE" in the message, or just "--name" for a flag.
            modes << dashed(option.name)
                    + (option.value.isEmpty() ? QString() : ' ' + option.value);
            // Counts set modes; exactly one is allowed.
            modesSet += withFile.isSet(option.name);
        }
    }
    // A mode missing because its config line was wrong is that line's error alone.
    if (!modes.isEmpty() && modesSet != 1 && wrongs.isEmpty())
        wrongs.add(0, QStringLiteral("give one of %1").arg(modes.join(QStringLiteral(", "))));
    for (const Option &option : m_options) {
        // An option with needs is met when any one of them is also set.
        if (!withFile.isSet(option.name) || option.needs.isEmpty())
            continue;
        const bool met = std::any_of(option.needs.cbegin(), option.needs.cend(),
                                     [&](const QString &name) { return withFile.isSet(name); });
        const int at = line(option.name, withFile.value(option.name));
        if (!met)
            wrongs.add(
                at,
                from(at)
                    + QStringLiteral("%1 needs %2").arg(dashed(option.name), anyOf(option.needs)));
    }
    for (const Option &option : m_options) {
        if (!withFile.isSet(option.name) || !option.take)
            continue;
        // Each time it is given: an option may gather several values.
        QStringList values
            = option.value.isEmpty() ? QStringList { QString() } : withFile.values(option.name);
        // A flag yields one empty string, so its take function still runs once; a gathering option
        // also takes every positional argument, which has no config line and so no prefix.
        if (option.gathersArguments)
            values << withFile.positionalArguments();
        for (const QString &value : values) {
            const QString wrong = option.take(value);
            const int at = line(option.name, value);
            if (!wrong.isEmpty())
                wrongs.add(at, from(at) + dashed(option.name) + ' ' + wrong);
        }
    }
    if (!wrongs.isEmpty()) {
        *error = wrongs.joined();
        return Outcome::Error;
    }
    return Outcome::Run;
}

bool OptionTable::readConfig(const QString &path, const QStringList &given, QStringList &arguments,
                             QHash<QString, int> &lines, Wrongs &wrongs, QString *error) const
{
    QFile file(path);
    // A missing path counts as regular here, so that the open below fails and gives the error; an
    // existing folder or other non-file is refused by name.
    const bool regular = !QFileInfo::exists(path) || QFileInfo(path).isFile();
    if (!regular || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error
            = QStringLiteral("cannot read %1: %2")
                  .arg(path, regular ? file.errorString() : QStringLiteral("not a regular file"));
        return false;
    }
    // The folder that relative paths in the file are taken from.
    const QDir folder = QFileInfo(path).absoluteDir();
    QHash<QString, int> named; // the line each option was named on
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString text = QString::fromUtf8(file.readLine());
        // The comment is cut before trimming, so the '#' rule is judged on the raw line.
        const QString line = text.left(commentStart(text)).trimmed();
        if (line.isEmpty())
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        // Only the first '=' splits, so a value may itself hold '='; a line with none is a bare
        // name.
        const QString name = (equals < 0 ? line : line.left(equals)).trimmed();
        QString value = equals < 0 ? QString() : line.mid(equals + 1).trimmed();
        const auto wrong = [&](const QString &what) {
            wrongs.add(number, QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(what));
        };
        const auto option = std::find_if(m_options.cbegin(), m_options.cend(),
                                         [&](const Option &o) { return o.name == name; });
        // A config file can name neither an unknown option nor another config-file option.
        if (option == m_options.cend() || option->configFile) {
            wrong(QStringLiteral("unknown option '%1'").arg(name));
            continue;
        }
        if (named.contains(name) && !option->repeatable && !option->gathersArguments) {
            wrong(QStringLiteral("%1 is given twice, on lines %2 and %3")
                      .arg(name)
                      .arg(named.value(name))
                      .arg(number));
            continue;
        }
        // Recorded before the value checks, so a second line for a name is a duplicate even if the
        // first line's value was wrong.
        named.insert(name, number);
        if (option->value.isEmpty()) {
            // Flags take nothing, "true" or "false"; "false" drops the line, and "true" becomes a
            // bare --name.
            if (!value.isEmpty() && value != QLatin1String("true")
                && value != QLatin1String("false")) {
                wrong(QStringLiteral("%1 is true or false, not '%2'").arg(name, value));
                continue;
            }
            if (value == QLatin1String("false"))
                continue;
            value.clear();
        } else if (equals < 0 || value.isEmpty()) {
            wrong(QStringLiteral("%1 needs a value: %1 = %2").arg(name, option->value));
            continue;
        } else if (value.size() > 1 && (value.front() == '"' || value.front() == '\'')
                   && value.back() == value.front()) {
            // Quotes would be taken as part of the value, as a shell would not.
            wrong(QStringLiteral("%1 takes its value without quotes: %1 = %2")
                      .arg(name, value.mid(1, value.size() - 2)));
            continue;
        }
        // Checked after the line is judged, so a wrong line is still reported when the command
        // line gives the same option.
        if (given.contains(name))
            continue;
        // With the file in /etc/app, "capture = runs/a.zvcap" becomes /etc/app/runs/a.zvcap; a
        // value holding "://" is left as a URL.
        if (option->takesPath() && QDir::isRelativePath(value)
            && !value.contains(QLatin1String("://")))
            value = QDir::cleanPath(folder.absoluteFilePath(value));
        arguments << (value.isEmpty() ? dashed(name) : dashed(name) + '=' + value);
        // Flags are keyed "name=", matching the empty value the parser reports for them.
        lines.insert(name + '=' + value, number);
    }
    return true;
}

std::function<QString(const QString &)> takeFlag(bool &target)
{
    // Sets the target whatever the value; like every take helper here, it holds a reference, so
    // the target must outlive the table that uses it.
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

std::function<QString(const QString &)> takeEach(QStringList &target)
{
    return [&target](const QString &value) {
        target << value;
        return QString();
    };
}

std::function<QString(const QString &)> takeAddress(QHostAddress &host, quint16 &port)
{
    return [&host, &port](const QString &value) {
        // The error text when parseListenAddress refuses the value.
        return parseListenAddress(value, host, port)
            ? QString()
            : QStringLiteral("takes HOST:PORT with a numeric address, not '%1'").arg(value);
    };
}

QString takeNumber(const QString &value, double low, double high, double &target)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    // The negated test also refuses NaN, which fails every comparison; both bounds are inclusive.
    if (!ok || !(number >= low && number <= high))
        return outOfRange(value, QString::number(low, 'g', 12), QString::number(high, 'g', 12),
                          false);
    target = number;
    return {};
}

QString takeMegabytes(const QString &value, double low, qint64 &bytes)
{
    double megabytes = 0;
    const QString wrong = takeNumber(value, low, 1e9, megabytes);
    if (wrong.isEmpty())
        bytes = qint64(megabytes * 1e6);
    return wrong;
}

QString takeWhole(const QString &value, qint64 low, qint64 high, qint64 &target)
{
    bool ok = false;
    // toLongLong refuses text that is not a whole number, such as "3.5".
    const qint64 number = value.toLongLong(&ok);
    if (!ok || number < low || number > high)
        return outOfRange(value, QString::number(low), QString::number(high), true);
    target = number;
    return {};
}

QString takeWhole(const QString &value, int low, int high, int &target)
{
    qint64 number = 0;
    // Checked in 64 bits first, so a value past the int range is refused instead of wrapped.
    const QString wrong = takeWhole(value, qint64(low), qint64(high), number);
    if (wrong.isEmpty())
        target = int(number);
    return wrong;
}

} // namespace tools
