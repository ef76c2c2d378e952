// Publication by no-replace move, and the elapsed-time helpers.
#include "engine/publication.h"

#include <string>
#include <system_error>

#include "platform/files.h"

namespace oxa {

void publishOutput(const std::filesystem::path& work, const std::filesystem::path& destination,
                   CancelFlag cancel) {
    throwIfCancelled(cancel);
    std::error_code ec;
    // The syncs before the move take a while for a large tree; the cancel
    // is honoured between them and right before the move, after which the
    // output is published and the job has finished.
    platform::publishNoReplace(work, destination, ec, cancel);
    if (ec == std::errc::operation_canceled) throw Cancelled();
    if (ec) {
        throw std::runtime_error(
            "Ziel kann nicht freigegeben werden. Es existiert bereits oder ist gesperrt. "
            "Windows-Fehler " +
            std::to_string(platform::windowsErrorCode(ec)));
    }
}

double secondsSince(SteadyTime start) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e9;
}

void reportElapsed(Progress& p, SteadyTime start, const ProgressCallback& callback) {
    p.elapsedSeconds = secondsSince(start);
    if (callback) callback(p);
}

}  // namespace oxa
