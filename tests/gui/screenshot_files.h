// What the screenshot tools share: the output folder named by their only
// argument, and saving a widget as a PNG file in it.
#pragma once

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdio>
#include <optional>

namespace oxa::gui::testing {

// The folder given as the only argument, created when missing; nothing (after
// a usage line on stderr) when the arguments are wrong or it cannot be made.
inline std::optional<QDir> screenshotFolder(int argc, char** argv, const char* tool) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", tool);
        return std::nullopt;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) return std::nullopt;
    return folder;
}

// Renders widget after the pending events into folder/name.png and prints the path.
inline bool saveScreenshot(QWidget& widget, const QDir& folder, const QString& name) {
    QApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace oxa::gui::testing
