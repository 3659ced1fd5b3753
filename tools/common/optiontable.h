#ifndef OPTIONTABLE_H
#define OPTIONTABLE_H

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tools {

// One command-line option, declared once: its help, its default, which options it needs, and
// how its value is taken. Help, parsing and the checks all come from the declaration.
struct Option
{
    QString name; // without the dashes
    QString value; // what its value is called in the help; empty for a flag
    QString help;
    QString defaultValue; // shown in the help as "(default ...)"; empty when there is none
    // One of these must be given too.
    QStringList needs = {};
    // One mode option must be given, and only one.
    bool mode = false;
    // Takes the value (empty for a flag) into the settings, once for each time the option is
    // given; returns what is wrong, or nothing.
    std::function<QString(const QString &value)> take = {};
    // Its value names a file of further options: `name = value` lines, `#` comments, a flag as
    // `name` or `name = true`. Options on the command line override the file's.
    bool configFile = false;
    // The words after the options are more of its values, so that a shell's wildcard can
    // give them.
    bool gathersArguments = false;
    // May be given more than once, each time adding a value; a config file may then name it on
    // several lines.
    bool repeatable = false;

    // Its value is a path: FILE, DIR, CAPTURE, RECORDING or FILE|URL in the help. In a config
    // file a relative one is taken from the file's folder, as a site file's image is; a URL
    // is kept as it is.
    bool takesPath() const;
};

class Wrongs;

class OptionTable
{
public:
    OptionTable(QString description, QList<Option> options);

    const QList<Option> &options() const { return m_options; }
    QString helpText() const;

    // Error: an option is wrong, wherever it was given, and --help tells the right ones.
    // FileError: a file an option names cannot be read, or is not what it should be.
    enum class Outcome { Run, Help, Error, FileError };
    // Parses `arguments` (the program's name first) into the settings the options take. Every
    // wrong option is told, a line each, those of a config file in its order. `origins`, when
    // given, takes "FILE:LINE: " for each option that came from the config file.
    Outcome parse(const QStringList &arguments, QString *error,
                  QHash<QString, QString> *origins = nullptr) const;

private:
    // The options of the file that `configFile` names, as arguments, with the line of each;
    // what is wrong with a line goes into `wrongs`. False, with `error`, when it cannot be read.
    bool readConfig(const QString &path, const QStringList &given, QStringList &arguments,
                    QHash<QString, int> &lines, Wrongs &wrongs, QString *error) const;

    QString m_description;
    QList<Option> m_options;
};

// Takes that the option was given, or its value as it is, into `target`.
std::function<QString(const QString &value)> takeFlag(bool &target);
std::function<QString(const QString &value)> takeText(QString &target);
// Adds each value to `target`.
std::function<QString(const QString &value)> takeEach(QStringList &target);
// Takes HOST:PORT with a numeric address into `host` and `port`.
std::function<QString(const QString &value)> takeAddress(QHostAddress &host, quint16 &port);

// Takes a number from `low` to `high` into `target`; what is wrong, or nothing.
QString takeNumber(const QString &value, double low, double high, double &target);
// A size in MB, from `low` up, as bytes.
QString takeMegabytes(const QString &value, double low, qint64 &bytes);
QString takeWhole(const QString &value, qint64 low, qint64 high, qint64 &target);
QString takeWhole(const QString &value, int low, int high, int &target);

} // namespace tools

#endif // OPTIONTABLE_H
