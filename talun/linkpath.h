// Finding the folder that really holds a named file, following symbolic links only where that is
// safe: a link is followed when it belongs to the caller or to the owner of what it points to,
// in every folder. A user who can write to a folder could otherwise plant there a link to a file
// of the caller's that the caller never meant to touch.
#pragma once

#include <QByteArray>
#include <QString>

namespace talun {

struct RealPlace {
    int folder = -1; // an O_PATH descriptor of the folder, owned by the caller of locate()
    QByteArray name; // the name in it; not a symbolic link when locate() returned
};

// Why a name could not be followed to its file.
struct LocateError {
    int error = 0;   // an errno, when the system refused a step
    QString refusal; // else the sentence that names the link that was not followed
};

// Finds the file that `path` names, following its links under the rule above. On success the
// returned folder descriptor is the caller's to close; on failure `*error` says why and no
// descriptor is left open.
bool locate(const QByteArray& path, RealPlace* place, LocateError* error);

// Follows the name `place->name` in `place->folder` where it is a symbolic link, as locate()
// does; `place->folder` is replaced (and the old one closed) when the link leads elsewhere.
bool followLast(RealPlace* place, const QByteArray& shownAs, LocateError* error);

} // namespace talun
