#ifndef CLIENTFRAMES_H
#define CLIENTFRAMES_H

#include <QByteArray>

// Follows the WebSocket frames in what a browser sends, to see that each is masked, as the
// standard asks of every client; the WebSocket library itself does not check.
class ClientFrames
{
public:
    // Reads on through `bytes`; false once a frame came unmasked.
    bool feed(const QByteArray &bytes);

private:
    QByteArray m_head; // of the frame being read, up to its payload
    quint64 m_skip = 0; // payload bytes still to pass
};

#endif // CLIENTFRAMES_H
