#include "webaccess.h"

#include <QFile>
#include <QFileInfo>

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

// A password file is a few lines; anything far larger is not one.
constexpr qint64 MaxBytes = 1 << 20;

bool matches(const QByteArray &password, const QByteArray &hash)
{
    auto data = std::make_unique<crypt_data>();
    const char *result = crypt_rn(password.constData(), hash.constData(), data.get(), sizeof *data);
    if (!result || result[0] == '*')
        return false;
    // Compared whole, whatever differs first.
    const QByteArray computed(result);
    unsigned char differ = computed.size() != hash.size();
    for (int i = 0; i < std::min(computed.size(), hash.size()); ++i)
        differ |= uchar(computed[i]) ^ uchar(hash[i]);
    return differ == 0;
}

// Whether a crypt hash is whole: its last part as long as its method makes it, in crypt's
// alphabet. A hash cut short or mistyped would leave a name that no password opens.
bool whole(const QByteArray &hash)
{
    static const QList<QPair<QByteArray, int>> lengths {
        { "$2a$", 53 }, { "$2b$", 53 }, { "$2y$", 53 }, { "$y$", 43 }, { "$gy$", 43 },
        { "$7$", 43 },  { "$6$", 86 },  { "$5$", 43 },  { "$1$", 22 },
    };
    const QByteArray last = hash.mid(hash.lastIndexOf('$') + 1);
    for (const auto &[prefix, length] : lengths) {
        if (hash.startsWith(prefix) && last.size() != length)
            return false;
    }
    return !last.isEmpty() && std::all_of(last.cbegin(), last.cend(), [](char c) {
        return std::isalnum(uchar(c)) || c == '.' || c == '/';
    });
}

} // namespace

WebAccess::WebAccess()
{
    m_clock.start();
    m_checker = new QObject;
    m_checker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_checker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("passwords"));
    m_thread.start();
}

WebAccess::~WebAccess()
{
    m_thread.quit();
    m_thread.wait();
}

bool WebAccess::load(const QString &path, QStringList *notes, QString *error)
{
    QFile file(path);
    const bool regular = !QFileInfo::exists(path) || QFileInfo(path).isFile();
    if (!regular || !file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the password file %1: %2")
                  .arg(path, regular ? file.errorString() : QStringLiteral("not a regular file"));
        return false;
    }
    const QByteArray text = file.read(MaxBytes + 1);
    if (text.size() > MaxBytes) {
        *error = QStringLiteral("the password file %1 is over 1 MiB").arg(path);
        return false;
    }
    QHash<QByteArray, QByteArray> hashes;
    QHash<QByteArray, int> lines; // each name's line
    int number = 0;
    // An editor's byte order mark would otherwise become part of the first name.
    for (QByteArray line : (text.startsWith("\xEF\xBB\xBF") ? text.mid(3) : text).split('\n')) {
        ++number;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon), hash = line.mid(colon + 1);
        // Only the hashes of a modern crypt: $2y$ (bcrypt), $y$ (yescrypt), $6$ and the like,
        // whole, so that no name is left that no password opens.
        if (colon <= 0 || !hash.startsWith('$') || hash.count('$') < 3 || !whole(hash)) {
            *error = QStringLiteral("%1:%2: takes NAME:HASH, the hash whole as htpasswd -B or "
                                    "mkpasswd -m yescrypt prints it")
                         .arg(path)
                         .arg(number);
            return false;
        }
        if (lines.contains(name)) {
            *error = QStringLiteral("%1:%2: %3 is on line %4 already")
                         .arg(path)
                         .arg(number)
                         .arg(QString::fromUtf8(name))
                         .arg(lines.value(name));
            return false;
        }
        lines.insert(name, number);
        hashes.insert(name, hash);
    }
    if (hashes.isEmpty()) {
        *error = QStringLiteral("the password file %1 holds no NAME:HASH line").arg(path);
        return false;
    }
    if (notes && (QFileInfo(path).permissions() & QFileDevice::ReadOther))
        *notes << QStringLiteral("warning: anyone on this machine may read the password file %1; "
                                 "chmod o-r it")
                      .arg(path);
    m_path = path;
    m_hashes = hashes;
    m_good.clear();
    return true;
}

WebAccess::Verdict WebAccess::check(quint64 id, const QHostAddress &address,
                                    const QByteArray &authorization)
{
    const qint64 now = m_clock.elapsed();
    const auto failures = m_failures.constFind(address);
    if (failures != m_failures.constEnd() && failures->waitUntil > now)
        return Verdict::TooMany;
    if (m_good.contains(authorization))
        return Verdict::Allowed;
    const QByteArray scheme = authorization.left(6);
    if (scheme.compare("Basic ", Qt::CaseInsensitive) != 0) {
        // A browser asks first without; that is no failure.
        return Verdict::Refused;
    }
    if (m_checking >= MaxChecks)
        return Verdict::Busy;
    const QByteArray pair = QByteArray::fromBase64(authorization.mid(6).trimmed());
    const int colon = pair.indexOf(':');
    const QByteArray name = pair.left(colon),
                     password = colon < 0 ? QByteArray() : pair.mid(colon + 1);
    // A name the file does not hold is checked against another's hash, so that it takes as
    // long as a wrong password and tells nothing.
    const QByteArray hash = m_hashes.value(name, m_hashes.cbegin().value());
    const bool known = m_hashes.contains(name) && colon > 0;
    ++m_checking;
    QMetaObject::invokeMethod(
        m_checker,
        [this, id, address, authorization, password, hash, known] {
            const bool allowed = matches(password, hash) && known;
            QMetaObject::invokeMethod(
                this, [=] { checkedOnThread(id, address, authorization, allowed); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return Verdict::Checking;
}

void WebAccess::checkedOnThread(quint64 id, const QHostAddress &address,
                                const QByteArray &authorization, bool allowed)
{
    --m_checking;
    if (allowed) {
        if (m_good.size() >= MaxRemembered)
            m_good.clear();
        m_good.insert(authorization, true);
    } else {
        failed(address);
    }
    emit checked(id, allowed);
}

void WebAccess::failed(const QHostAddress &address)
{
    const qint64 now = m_clock.elapsed();
    if (!m_failures.contains(address) && m_failures.size() >= MaxAddresses) {
        // The longest quiet goes.
        auto oldest = m_failures.begin();
        for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
            if (it->at.value(it->at.size() - 1, 0) < oldest->at.value(oldest->at.size() - 1, 0))
                oldest = it;
        }
        m_failures.erase(oldest);
    }
    Failures &f = m_failures[address];
    f.at << now;
    while (!f.at.isEmpty() && f.at.first() <= now - FailureWindowMs)
        f.at.removeFirst();
    if (f.at.size() >= MaxFailures) {
        f.waitUntil = now + WaitMs;
        f.at.clear();
    }
}
