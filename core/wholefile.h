#pragma once

#include <QString>
#include <QtGlobal>

// Files that arrive over the network, written whole or not at all, and always as a regular file
// at the path itself: a symbolic link under that name, dangling or not, is removed first, so that
// whoever can write into a media folder cannot make the program create or overwrite a file
// elsewhere. The link's target is never opened.
namespace WholeFile {

// False with the reason in *error when the link could not be removed or any step of the write
// failed; what was there before is then kept (the link only when it could not be removed).
bool write(const QString& path, const char* data, qint64 size, QString* error = nullptr);

}  // namespace WholeFile
