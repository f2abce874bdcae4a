/*
 * Decodes UTF-8 reads and cuts them at line feeds; finish hands out the rest and resets the
 * decoder for another stream.
 */
#include "agents/CodexOutputLines.h"

QStringList CodexOutputLines::feed(const QByteArray& bytes)
{
    m_partialLine += QString(m_decoder.decode(bytes));
    QStringList lines = m_partialLine.split(u'\n');
    // With "a\nb", "a" is returned and "b" waits; after "a\n" the rest is empty.
    m_partialLine = lines.takeLast();
    for (QString& line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return lines;
}

QString CodexOutputLines::finish()
{
    QString last = std::exchange(m_partialLine, QString()) + QString(m_decoder.decode(QByteArray()));
    m_decoder.resetState();
    return last;
}
