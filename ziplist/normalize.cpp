#include "ziplist/normalize.h"

namespace {
QString collapsePairs(QStringView text, QChar sep)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == sep && i + 1 < text.size() && text[i + 1] == sep)
            ++i;
    }
    return out;
}
} // namespace

QString NormalizeBackslashes(const QString &path, QChar separator)
{
    if (path.isEmpty() || path[0] != separator)
        return collapsePairs(path, separator);
    qsizetype p = 1;
    while (p < path.size() && path[p] == separator)
        ++p;
    // Two leading backslashes begin a network path; a leading "/" is the root, nothing more.
    const int lead = separator == QLatin1Char('\\') ? 2 : 1;
    return QString(lead, separator) + collapsePairs(QStringView(path).mid(p), separator);
}
