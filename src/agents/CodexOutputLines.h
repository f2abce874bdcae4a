#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

/// Splits a child's output, read in pieces of any size, into whole lines of text. A character
/// or a line cut at the end of one read is kept for the next, never dropped with the read.
class CodexOutputLines {
public:
    /// The lines completed by `bytes`, without their line feeds.
    [[nodiscard]] QStringList feed(const QByteArray& bytes);
    /// The last line when the output ended without a line feed.
    [[nodiscard]] QString finish();

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_partialLine;
};
