// Parent, name and join rules for path texts, and the free output name search.
#include "gui/path_text.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/file_system_error.h"

namespace oxa::gui {
namespace {

// The only separator; a backslash is an ordinary name character.
constexpr QChar kSeparator = u'/';

// Length of the root at the start of the text: 1 for an absolute path.
qsizetype rootLength(const QString& path) { return path.startsWith(kSeparator) ? 1 : 0; }

// Reports whether anything occupies the name. symlink_status does not follow links, so a dangling
// link still counts as taken. Not-found answers (missing entry, a non-folder in the path, too
// long, a loop or an invalid name) mean free; any other query error throws instead of guessing.
bool entryExists(const QString& candidate) {
    const std::filesystem::path path(candidate.toStdString());
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) {
        const int code = error.value();
        if (error.category() == std::generic_category() || error.category() == std::system_category()) {
            if (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP || code == EINVAL)
                return false;
        }
        throw fileSystemError(path.string(), error);
    }
    return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// Traces: "/a.oxa" gives "/", "a//b" gives "a", "a" gives "" and "//a" gives "/". The loop strips
// a run of separators before the name but never eats into the root.
QString parentPathText(const QString& path) {
    const qsizetype root = rootLength(path);
    qsizetype end = path.lastIndexOf(kSeparator);
    if (end < root) return path.left(root);
    while (end > root && path[end - 1] == kSeparator) --end;
    return path.left(end < root ? root : end);
}

QString fileNameText(const QString& path) {
    const qsizetype last = path.lastIndexOf(kSeparator);
    return last < 0 ? path : path.mid(last + 1);
}

QString joinPathText(const QString& folder, const QString& name) {
    if (folder.isEmpty() || folder.endsWith(kSeparator)) return folder + name;
    return folder + kSeparator + name;
}

QString freeOutputPath(const QString& folder, const QString& name, const QString& extension) {
    QString candidate = joinPathText(folder, name + extension);
    // Suffixes start at 2, so the plain name is tried first, then name_2 and so on; the check
    // fires once n passes the limit, so name_99999 is the last one tried.
    for (int n = 2; entryExists(candidate); ++n) {
        if (n > kMaxOutputNameSuffix) throw std::runtime_error("Kein freier Zielname gefunden.");
        candidate = joinPathText(folder, name + u'_' + QString::number(n) + extension);
    }
    return candidate;
}

}  // namespace oxa::gui
