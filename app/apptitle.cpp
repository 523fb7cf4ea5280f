/*
 * Drops the title's last blank-separated word, then more while it is over 40 characters: "Add Zip
 * Files" gives "Add Zip".
 */
#include "app/apptitle.h"

QString SetApplicationTitle(const QString &productTitle)
{
    QString title = productTitle;
    if (!title.contains(' '))
        return title;
    do {
        title.truncate(title.lastIndexOf(' '));
    } while (title.size() > 40 && title.contains(' '));
    return title;
}
